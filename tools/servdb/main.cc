// servdb: compile the services file into a database and look services up.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cdbw.h"
#include "compile.h"
#include "escape.h"
#include "json.h"
#include "net/servdb_internal.h"
#include "netdb.h"
#include "options.h"
#include "status.h"
#include "stdin_copy.h"
#include "verify.h"

namespace {

using servdb::CommandLine;
using servdb::escape;
using servdb::kHelpOption;
using servdb::kJsonOption;
using servdb::kVersionOption;
using servdb::usage_error;

constexpr int kOk = 0, kFailure = 1, kNotFound = 2;

// The file being worked on, named when memory runs out (std::bad_alloc):
// a copy, since the exception unwinds what held the name.
char current_file[4096];
void work_on(const char *file) {
  snprintf(current_file, sizeof current_file, "%s", file);
}

// The help texts; servdb(1) and the README say the same. servdb's own help
// lists the commands from their table (kCommands), between these two.
const char kUsageHead[] =
    "usage: servdb COMMAND [OPTION]... [ARGUMENT]...\n"
    "\n"
    "Looks network services up and compiles the services file into a\n"
    "database that answers each lookup with one probe.\n"
    "\n";
const char kUsageTail[] =
    "\n"
    "  -h, --help     print this and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Defaults: SOURCE " SERVDB_SERVICES_PATH ", OUTPUT " SERVDB_DATABASE_PATH
    ".\n"
    "Run 'servdb help COMMAND' for a command's options.\n";

const char kLookupUsage[] =
    "usage: servdb lookup [--json] [-d DATABASE] [SERVICE[/PROTOCOL]]...\n"
    "\n"
    "Prints the entry of each SERVICE (with PROTOCOL, or the first of any\n"
    "protocol) as getent services does: the name, port/protocol, aliases.\n"
    "The first '/' ends SERVICE, as getent reads it. A SERVICE of digits\n"
    "alone is a port number, 0 to 65535. Without a SERVICE, prints every\n"
    "entry. On a terminal, bytes that could change its state are escaped.\n"
    "\n"
    "  -d, --database=DATABASE  look up in DATABASE, a services file or a\n"
    "                           compiled database ('-' for standard input);\n"
    "                           by default the database\n"
    "                           at " SERVDB_DATABASE_PATH
    "\n"
    "                           when it is current, else\n"
    "                           " SERVDB_SERVICES_PATH
    "\n"
    "      --json               print a JSON array instead: the entry of each\n"
    "                           SERVICE, or null when it is not found (see\n"
    "                           servdb(1))\n"
    "\n"
    "Exit status: 0 every SERVICE found, 2 some not found, 1 usage error or\n"
    "a database that cannot be opened or read.\n";

const char kBuildUsage[] =
    "usage: servdb build [-q] [-v] [--strict] [--force] [--until-current]\n"
    "                    [-o OUTPUT] [SOURCE]\n"
    "\n"
    "Compiles the services file SOURCE (default " SERVDB_SERVICES_PATH
    ",\n"
    "'-' for standard input) into the database OUTPUT "
    "(default\n" SERVDB_DATABASE_PATH
    "), replacing it atomically. Errors (malformed\n"
    "lines, names too long for the database) are printed; notes (a name an\n"
    "earlier line took) only with --verbose.\n"
    "\n"
    "  -o, --output=OUTPUT  the database to write; never SOURCE itself, nor\n"
    "                       '-' (standard output)\n"
    "  -q, --quiet          print nothing but errors\n"
    "  -v, --verbose        print the notes too\n"
    "      --strict         write nothing and exit 1 when SOURCE has errors\n"
    "      --force          replace OUTPUT even when it is not a servdb\n"
    "                       database (an empty OUTPUT is replaced without)\n"
    "      --until-current  build until OUTPUT is current for SOURCE: not\n"
    "                       when it is, nor while SOURCE is missing; again\n"
    "                       when SOURCE changed during or after a build\n"
    "\n"
    "Exit status: 0 written (or, with --until-current, nothing to write),\n"
    "1 usage error, unreadable SOURCE, a failed write, or errors with\n"
    "--strict.\n";

const char kCheckUsage[] =
    "usage: servdb check [-q | --json] [SOURCE]\n"
    "       servdb check [-q | --json] -d DATABASE\n"
    "\n"
    "Reports, as 'servdb: FILE:LINE: message', what in the services file\n"
    "SOURCE (default " SERVDB_SERVICES_PATH
    ", '-' for standard input)\n"
    "is an error: a malformed line or a name too long for the database; and,\n"
    "as 'servdb: FILE:LINE: note: message', a name that an earlier line\n"
    "took, legal but found only by the earlier entry. Writes nothing.\n"
    "\n"
    "  -d, --database=DATABASE  check the compiled database DATABASE ('-'\n"
    "                           for standard input) instead, whole: its\n"
    "                           layout and every block's check; a damaged\n"
    "                           block is named, and the record it holds\n"
    "  -q, --quiet              print nothing: the exit status tells\n"
    "      --json               print the counts and each error and note, or\n"
    "                           the database's state, as a JSON object (see\n"
    "                           servdb(1))\n"
    "\n"
    "Exit status: 0 no errors (notes allowed) or a whole database, 1 errors,\n"
    "a damaged database, usage error, or an unreadable file.\n";

const char kDumpUsage[] =
    "usage: servdb dump [--json] [-d DATABASE]\n"
    "\n"
    "Prints every entry in database order, in services-file syntax (on a\n"
    "terminal, with the bytes that could change its state escaped).\n"
    "\n"
    "  -d, --database=DATABASE  a services file or a compiled database ('-'\n"
    "                           for standard input); by default the one\n"
    "                           lookups use\n"
    "      --json               print a JSON array of the entries (see\n"
    "                           servdb(1))\n"
    "\n"
    "Exit status: 0 done, 1 usage error, or a database that cannot be opened\n"
    "or read to its end.\n";

const char kStatusUsage[] =
    "usage: servdb status [-q | --json] [-d DATABASE] [SOURCE]\n"
    "\n"
    "Says in one line which form a fresh lookup uses now, and why. The\n"
    "database DATABASE answers when it is valid and was built from the\n"
    "services file SOURCE as that is now, or when SOURCE is missing; else\n"
    "the text of SOURCE answers.\n"
    "\n"
    "Defaults: DATABASE " SERVDB_DATABASE_PATH ", SOURCE " SERVDB_SERVICES_PATH
    ".\n"
    "\n"
    "  -d, --database=DATABASE  the compiled database to judge\n"
    "  -q, --quiet              print nothing: the exit status tells\n"
    "      --json               say it as a JSON object (see servdb(1))\n"
    "\n"
    "Exit status: 0 current (the database answers), 2 stale (SOURCE changed\n"
    "since the build; the text answers), 3 absent (no database), 4 damaged\n"
    "(not a valid database), 5 unreadable (the database or SOURCE cannot be\n"
    "read), 1 usage error or output that could not be written.\n";

const char kHelpUsage[] =
    "usage: servdb help [COMMAND]\n"
    "\n"
    "Prints the help of COMMAND, or of servdb.\n";

const char kVersion_[] = "servdb " SERVDB_VERSION "\n";

// Whether everything printed reached standard output; says so when not.
bool flush_stdout() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  fprintf(stderr, "servdb: standard output: %s\n", strerror(errno));
  return false;
}

int print_text(const char *text) {
  fputs(text, stdout);
  return flush_stdout() ? kOk : kFailure;
}

// "1 entry", "2 entries".
std::string count(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Reads all of `fd` into `*bytes`; false with errno set when a read fails.
bool read_all(int fd, std::string *bytes) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes->append(buf, size_t(n));
  }
}

// Reads the whole file `path` ("-": standard input) into `*bytes`; false
// with errno set when it cannot.
bool read_whole_file(const char *path, std::string *bytes) {
  int fd = strcmp(path, "-") == 0 ? 0 : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool read = read_all(fd, bytes);
  if (fd != 0) servdb::support::close_keep_errno(fd);
  return read;
}

// Why the database `file`, which the library refused as not valid, is
// refused: what check -d says of it.
std::string refusal(const char *file) {
  std::string bytes;
  servdb::DatabaseFault fault;
  if (read_whole_file(file, &bytes))
    fault = servdb::check_database(
        reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  // Changed since it was opened, or unreadable now: the library's word.
  if (fault.verdict == servdb::cdb::Verdict::kWhole)
    fault.verdict = servdb::cdb::Verdict::kInvalid;
  return fault.message();
}

// The name of FILE in messages: "-" is standard input.
const char *input_name(const char *file) {
  return strcmp(file, "-") == 0 ? "standard input" : file;
}

// Opens FILE ("-": standard input, through `*copy`, which must outlive the
// use of `sd`), or the default database when `file` is null, into `sd`,
// which then stays open. Prints the error, releases `sd` and returns false
// when it cannot.
bool open_database(const char *file, struct servent_data *sd,
                   servdb::StdinCopy *copy) {
  work_on(file != nullptr ? input_name(file) : SERVDB_DATABASE_PATH);
  if (file == nullptr) {
    if (setservent_r(1, sd) == 0) return true;
    fprintf(stderr, "servdb: %s: %s\n", SERVDB_SERVICES_PATH, strerror(errno));
    endservent_r(sd);
    return false;
  }
  const char *path = file;
  if (strcmp(file, "-") == 0) {
    std::string error;
    if (!copy->make(&error)) {
      fprintf(stderr, "servdb: %s\n", escape(error).c_str());
      return false;
    }
    path = copy->path();
  }
  if (servent_open(sd, path) == 0) {
    // The library reads a database's blocks as lookups need them; the
    // command checks every one first, so that damage anywhere is named
    // rather than met by one lookup as an I/O error.
    if (!(sd->flags & SERVENT_CDB)) return true;
    std::string bytes;
    servdb::DatabaseFault fault;
    if (read_whole_file(path, &bytes))
      fault = servdb::check_database(
          reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    if (fault.verdict == servdb::cdb::Verdict::kWhole) return true;
    fprintf(stderr, "servdb: %s: %s\n", escape(input_name(file)).c_str(),
            fault.message().c_str());
    endservent_r(sd);
    return false;
  }
  int err = errno;
  fprintf(stderr, "servdb: %s: %s\n", escape(input_name(file)).c_str(),
          err != EINVAL ? strerror(err) : refusal(path).c_str());
  endservent_r(sd);
  return false;
}

// The file that `sd`, opened by open_database(file, sd), reads.
const char *database_name(const char *file, const struct servent_data *sd) {
  if (file != nullptr) return input_name(file);
  return (sd->flags & SERVENT_CDB) ? SERVDB_DATABASE_PATH
                                   : SERVDB_SERVICES_PATH;
}

// Whether the last scan of `sd` saw the whole database; says which file
// failed and why when it did not.
bool scan_complete(const char *file, const struct servent_data *sd) {
  int err = _servent_error(sd);
  if (err == 0) return true;
  fprintf(stderr, "servdb: %s: %s\n", escape(database_name(file, sd)).c_str(),
          strerror(err));
  return false;
}

// How an entry's line begins: its name padded to `width` bytes, then
// `after`.
struct EntryLayout {
  size_t width;
  char after;
};
constexpr EntryLayout kGetentLayout = {21, ' '};    // as getent services prints
constexpr EntryLayout kServicesLayout = {0, '\t'};  // a services-file line

// Whether standard output is a terminal, where the bytes of entries are
// escaped as messages are: elsewhere (a pipe, a file) they are the exact
// services syntax.
bool to_terminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

// Prints a field of an entry; returns how many bytes it took.
size_t put_field(const char *field) {
  if (to_terminal()) return servdb::escape_to_file(field, stdout);
  fputs(field, stdout);
  return strlen(field);
}

// An entry, one line: its name as `layout` places it, then port/protocol
// and the aliases.
void print_entry(const struct servent *se, EntryLayout layout) {
  for (size_t n = put_field(se->s_name); n < layout.width; ++n) putchar(' ');
  putchar(layout.after);
  printf("%d/", ntohs(uint16_t(se->s_port)));
  put_field(se->s_proto);
  for (char **a = se->s_aliases; *a != nullptr; ++a) {
    putchar(' ');
    put_field(*a);
  }
  putchar('\n');
}

// An entry as a JSON object: {"name", "port", "protocol", "aliases"}.
std::string entry_json(const struct servent *se) {
  namespace json = servdb::json;
  std::string o = "{";
  json::member(&o, "name", se->s_name);
  json::member(&o, "port", uint64_t{ntohs(uint16_t(se->s_port))});
  json::member(&o, "protocol", se->s_proto);
  o += ", \"aliases\": [";
  for (char **a = se->s_aliases; *a != nullptr; ++a) {
    if (a != se->s_aliases) o += ", ";
    json::append(&o, *a);
  }
  return o + "]}";
}

// Where entries go: lines laid out as `layout` says, or, when `json` is not
// null, the elements of its array.
struct EntryOutput {
  EntryLayout layout;
  servdb::json::ArrayPrinter *json;

  void put(const struct servent *se) const {
    if (json != nullptr)
      json->element(entry_json(se));
    else
      print_entry(se, layout);
  }
};

// Prints every entry of the database open in `sd`, in its order; false when
// the enumeration was cut short.
bool list_all(const char *file, struct servent_data *sd, EntryOutput out) {
  struct servent se;
  while (getservent_r(&se, sd) != nullptr) out.put(&se);
  // An enumeration cut short by a read error must not pass for the whole.
  return scan_complete(file, sd);
}

// A key of lookup: SERVICE or SERVICE/PROTOCOL. A SERVICE of digits alone
// is a port, as getent reads it.
struct Key {
  std::string name, proto;
  bool has_proto = false;
  int port = -1;
};

// Reads `arg` into `*k`; prints the usage error and returns false when it
// is no key (a port past 65535 is refused before anything is looked up).
bool parse_key(const char *arg, Key *k) {
  k->name = arg;
  // At the first "/", as getent splits.
  if (size_t slash = k->name.find('/'); slash != std::string::npos) {
    k->proto = k->name.substr(slash + 1);
    k->name.resize(slash);
    k->has_proto = true;
  }
  if (k->name.empty() || (k->has_proto && k->proto.empty())) {
    usage_error("lookup", std::string(k->name.empty() ? "empty SERVICE"
                                                      : "empty PROTOCOL") +
                              " in '" + escape(arg) + "'");
    return false;
  }
  bool negative = servdb::is_negative_number(k->name);
  if (!negative && k->name.find_first_not_of("0123456789") != std::string::npos)
    return true;  // a name
  std::string_view n = k->name;
  n.remove_prefix(std::min(n.find_first_not_of('0'), n.size()));
  if (negative || n.size() > 5 || (n.size() == 5 && n > "65535")) {
    usage_error("lookup", "port " + k->name + " is out of range (0-65535)");
    return false;
  }
  k->port = n.empty() ? 0 : std::stoi(std::string(n));
  return true;
}

int cmd_lookup(const CommandLine &args) {
  const char *file = args.value('d', nullptr);
  work_on(file != nullptr ? input_name(file) : SERVDB_DATABASE_PATH);
  std::vector<Key> keys(args.operand_count);
  for (size_t i = 0; i < args.operand_count; ++i)
    if (!parse_key(args.operands[i], &keys[i])) return kFailure;

  servdb::StdinCopy copy;  // what `sd` reads of standard input
  struct servent_data sd = {};
  if (!open_database(file, &sd, &copy)) return kFailure;
  servdb::json::ArrayPrinter array;
  const EntryOutput out{kGetentLayout,
                        args.has(kJsonOption) ? &array : nullptr};
  if (out.json != nullptr) array.begin();
  int status = kOk;
  if (keys.empty() && !list_all(file, &sd, out)) status = kFailure;
  for (const Key &k : keys) {
    struct servent se;
    const char *proto = k.has_proto ? k.proto.c_str() : nullptr;
    struct servent *r =
        k.port >= 0 ? getservbyport_r(htons(uint16_t(k.port)), proto, &se, &sd)
                    : getservbyname_r(k.name.c_str(), proto, &se, &sd);
    if (r != nullptr) {
      out.put(&se);
    } else if (!scan_complete(file, &sd)) {
      status = kFailure;  // not known to be missing
      break;
    } else {
      status = kNotFound;
      if (out.json != nullptr) array.element("null");
    }
  }
  // A listing cut short stays an unfinished array.
  if (out.json != nullptr && status != kFailure) array.end();
  endservent_r(&sd);
  return flush_stdout() ? status : kFailure;
}

// The name of a SOURCE operand in messages.
std::string source_name(const std::string &source) {
  return escape(input_name(source.c_str()));
}

// What compile() prints of the errors and notes it finds.
enum class Said {
  kErrors,          // the errors, as they are found
  kErrorsAndNotes,  // both, as they are found
  kKept,            // nothing: they are kept in the result
  kNothing,         // nothing, and nothing kept
};

// Compiles SOURCE ("-": standard input), saying what it finds as `said`
// asks. A failure to read it is said in every case but a change while it
// was read, when the caller will `retry`.
bool compile(const std::string &source, Said said, servdb::CdbWriter *writer,
             servdb::CompileResult *result, bool retry = false) {
  work_on(source.c_str());
  const std::string name = source_name(source);
  if (said != Said::kKept)
    result->report = [&](const servdb::Diagnostic &d) {
      bool note = d.severity == servdb::Severity::kNote;
      if (said == Said::kNothing || (note && said != Said::kErrorsAndNotes))
        return;
      fprintf(stderr, "servdb: %s:%zu: %s%s\n", name.c_str(), d.line,
              note ? "note: " : "", escape(d.message).c_str());
    };
  std::string error;
  bool read = source == "-"
                  ? servdb::compile_descriptor(0, name, writer, result, &error)
                  : servdb::compile_services(source, writer, result, &error);
  if (!read && !(retry && result->changed_while_read))
    fprintf(stderr, "servdb: %s\n", escape(error).c_str());
  return read;
}

// Whether the services file `source` is no longer the file that `result`
// read, as stat(2) describes it now. One gone is no reason to build again:
// the database then answers alone.
bool changed_since(const std::string &source,
                   const servdb::CompileResult &result) {
  struct stat st;
  return result.from_file && stat(source.c_str(), &st) == 0 &&
         !servdb::same_file(result.source, servdb::source_of(st));
}

// Whether `output` may be replaced by a database built from `source`: never
// when it is the source itself (the default source is the system's services
// file; "-" is standard input), and, unless `force`, only when it is missing,
// empty or a servdb database. Says why not.
bool may_replace(const std::string &output, const std::string &source,
                 bool force) {
  struct stat out, src;
  if (stat(output.c_str(), &out) != 0) return true;  // the writer reports
  int got = source == "-" ? fstat(0, &src) : stat(source.c_str(), &src);
  if (got == 0 && out.st_dev == src.st_dev && out.st_ino == src.st_ino) {
    fprintf(stderr, "servdb: %s: is the source %s; not replaced\n",
            escape(output).c_str(), source_name(source).c_str());
    return false;
  }
  if (force || !S_ISREG(out.st_mode)) return true;
  int fd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned char head[servdb::cdb::kHeaderSize];
  ssize_t n = fd < 0 ? -1 : pread(fd, head, sizeof head, 0);
  int err = errno;
  if (fd >= 0) close(fd);
  if (n < 0) {
    fprintf(stderr, "servdb: %s: %s\n", escape(output).c_str(), strerror(err));
    return false;
  }
  // An empty file holds nothing to lose (a database made by touch(1), or
  // one whose writing never began).
  if (n == 0 || servdb::cdb::is_database_head(head, size_t(n))) return true;
  fprintf(stderr,
          "servdb: %s: not a servdb database; not replaced (--force replaces "
          "it)\n",
          escape(output).c_str());
  return false;
}

// Makes the folders of `path` that are missing, each readable by all
// whatever the umask, as the database is: else other users would silently
// get the slower text form. Says which failed.
bool make_folders(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    std::string folder = path.substr(0, at);
    if (mkdir(folder.c_str(), 0755) == 0 ? chmod(folder.c_str(), 0755) == 0
                                         : errno == EEXIST)
      continue;
    fprintf(stderr, "servdb: %s: %s\n", escape(folder).c_str(),
            strerror(errno));
    return false;
  }
  return true;
}

// How check says what it found: in words (errors and notes on standard
// error, the counts on standard output), as a JSON object, or not at all.
enum class CheckOutput { kWords, kJson, kQuiet };

// The name check -d --json gives a verdict on a database's bytes.
const char *verdict_name(servdb::cdb::Verdict v) {
  switch (v) {
    case servdb::cdb::Verdict::kWhole:
      return "whole";
    case servdb::cdb::Verdict::kOld:
      return "old";
    case servdb::cdb::Verdict::kDamaged:
      return "damaged";
    default:
      return "invalid";
  }
}

// check -d: the database `file` whole, as a reader checks it before it
// answers from it.
int check_database_file(const char *file, CheckOutput how) {
  work_on(input_name(file));
  const std::string name = escape(input_name(file));
  std::string bytes;
  if (!read_whole_file(file, &bytes)) {
    fprintf(stderr, "servdb: %s: %s\n", name.c_str(), strerror(errno));
    return kFailure;
  }
  const unsigned char *p =
      reinterpret_cast<const unsigned char *>(bytes.data());
  servdb::DatabaseFault fault = servdb::check_database(p, bytes.size());
  const bool whole = fault.verdict == servdb::cdb::Verdict::kWhole;
  struct cdbr *cdb =
      whole ? _cdbr_open_image(p, bytes.size(), servdb::record::kKeyTest)
            : nullptr;
  if (cdb == nullptr && whole) {
    // A whole database that the reader could not take: its errno says why.
    fprintf(stderr, "servdb: %s: %s\n", name.c_str(), strerror(errno));
    return kFailure;
  }
  uint64_t keys = 0;
  if (cdb != nullptr) _cdbr_keys(cdb, &keys);  // every block checked
  const uint32_t entries = cdb != nullptr ? _cdbr_entries(cdb) : 0;
  if (cdb != nullptr) _cdbr_release(cdb);
  if (how == CheckOutput::kQuiet) return whole ? kOk : kFailure;
  if (how == CheckOutput::kJson) {
    namespace json = servdb::json;
    std::string o = "{";
    json::member(&o, "database", file);
    json::member(&o, "state", verdict_name(fault.verdict));
    if (whole) {
      json::member(&o, "entries", entries);
      json::member(&o, "keys", keys);
    } else {
      json::member(&o, "message", fault.message());
    }
    printf("%s}\n", o.c_str());
  } else if (whole) {
    printf("%s: %s, %s, every block holds its check\n", name.c_str(),
           count(entries, "entry", "entries").c_str(),
           count(keys, "key", "keys").c_str());
  } else {
    fprintf(stderr, "servdb: %s: %s\n", name.c_str(), fault.message().c_str());
  }
  return flush_stdout() && whole ? kOk : kFailure;
}

// check --json: the counts, then each error and note, one a line.
void print_check_json(const std::string &source,
                      const servdb::CompileResult &result) {
  namespace json = servdb::json;
  std::string o = "{";
  json::member(&o, "file", source);
  json::member(&o, "lines", result.lines);
  json::member(&o, "entries", result.entries);
  json::member(&o, "errors", result.errors);
  json::member(&o, "notes", result.notes);
  printf("%s, \"diagnostics\": [", o.c_str());
  servdb::json::ArrayPrinter array;
  for (const servdb::Diagnostic &d : result.diagnostics) {
    std::string e = "{";
    json::member(&e, "line", d.line);
    json::member(&e, "severity",
                 d.severity == servdb::Severity::kNote ? "note" : "error");
    json::member(&e, "message", escape(d.message));
    array.element(e + "}");
  }
  fputs(result.diagnostics.empty() ? "]}\n" : "\n]}\n", stdout);
}

int cmd_check(const CommandLine &args) {
  if (args.has('q') && args.has(kJsonOption))
    return usage_error("check", "--quiet and --json exclude each other");
  const CheckOutput how = args.has('q')           ? CheckOutput::kQuiet
                          : args.has(kJsonOption) ? CheckOutput::kJson
                                                  : CheckOutput::kWords;
  if (const char *db = args.value('d', nullptr); db != nullptr) {
    if (args.operand_count != 0)
      return usage_error("check", "a DATABASE to check takes no SOURCE");
    return check_database_file(db, how);
  }
  work_on(args.operand(0, SERVDB_SERVICES_PATH));
  const std::string source = args.operand(0, SERVDB_SERVICES_PATH);
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  const Said said = how == CheckOutput::kWords  ? Said::kErrorsAndNotes
                    : how == CheckOutput::kJson ? Said::kKept
                                                : Said::kNothing;
  if (!compile(source, said, &writer, &result)) return kFailure;
  if (how == CheckOutput::kJson)
    print_check_json(source, result);
  else if (how == CheckOutput::kWords)
    printf("%s: %s, %s, %s, %s\n", source_name(source).c_str(),
           count(result.lines, "line", "lines").c_str(),
           count(result.entries, "entry", "entries").c_str(),
           count(result.errors, "error", "errors").c_str(),
           count(result.notes, "note", "notes").c_str());
  return flush_stdout() && result.errors == 0 ? kOk : kFailure;
}

// With --until-current, whether there is nothing to build: SOURCE is
// missing (the database then answers alone), or OUTPUT is current for it.
// Says which, unless `quiet`.
bool nothing_to_build(const std::string &output, const std::string &source,
                      bool quiet) {
  struct stat st;
  int got = stat(source.c_str(), &st);
  bool missing = got != 0 && (errno == ENOENT || errno == ENOTDIR);
  if (!missing && (got != 0 || !servdb_is_current(output.c_str(), st)))
    return false;
  if (!quiet)
    printf("%s: %s%s\n", escape(output).c_str(),
           missing ? "left as it is: there is no " : "current for ",
           source_name(source).c_str());
  return true;
}

enum class Round { kDone, kFailed, kAgain };

// One build of SOURCE into OUTPUT. kAgain: with --until-current
// (`until_current`), SOURCE changed while it was read or since, and is to
// be built again.
Round build_once(const CommandLine &args, const std::string &source,
                 const std::string &output, bool until_current) {
  // The default database's folders are the system's: made on first use.
  work_on(output.c_str());
  if (output == SERVDB_DATABASE_PATH && !make_folders(output))
    return Round::kFailed;
  work_on(source.c_str());
  // The records go to the new database's temporary as they are read, which
  // --strict, a failure or another round drops. Where it cannot be made,
  // the build holds them in memory and the write below says why.
  servdb::CdbWriter writer;
  writer.stream_to(output);
  servdb::CompileResult result;
  result.wait_for_stamp = true;
  if (!compile(source, args.has('v') ? Said::kErrorsAndNotes : Said::kErrors,
               &writer, &result, until_current))
    return until_current && result.changed_while_read ? Round::kAgain
                                                      : Round::kFailed;
  if (args.has(servdb::kStrictOption) && result.errors != 0) {
    if (until_current && changed_since(source, result)) return Round::kAgain;
    fprintf(stderr, "servdb: %s with --strict: %s not written\n",
            count(result.errors, "error", "errors").c_str(),
            escape(output).c_str());
    return Round::kFailed;
  }
  work_on(output.c_str());
  std::string error;
  if (!writer.write_file(output, &error)) {
    fprintf(stderr, "servdb: %s\n", escape(error).c_str());
    return Round::kFailed;
  }
  if (until_current && changed_since(source, result)) return Round::kAgain;
  if (!args.has('q'))
    printf("%s: %s, %s, %s\n", escape(output).c_str(),
           count(result.entries, "entry", "entries").c_str(),
           count(writer.keys(), "key", "keys").c_str(),
           count(writer.file_size(), "byte", "bytes").c_str());
  return Round::kDone;
}

int cmd_build(const CommandLine &args) {
  work_on(args.operand(0, SERVDB_SERVICES_PATH));
  const std::string output = args.value('o', SERVDB_DATABASE_PATH);
  const std::string source = args.operand(0, SERVDB_SERVICES_PATH);
  work_on(source.c_str());
  // The database replaces a file atomically; standard output is no file to
  // replace (and "-" a name too easily taken for it).
  if (output == "-")
    return usage_error("build",
                       "OUTPUT '-': a database is not written to standard "
                       "output (-o ./- names a file '-')");
  const bool until_current = args.has(servdb::kUntilCurrentOption);
  if (until_current && source == "-")
    return usage_error("build",
                       "--until-current needs a SOURCE file: standard input "
                       "is read once");
  if (!may_replace(output, source, args.has(servdb::kForceOption)))
    return kFailure;
  // With --until-current nothing is built for a database that is current
  // already, or while there is no file; and a build stands only for the
  // file as it is now: one that changed while it was read, or since, is
  // built again. Each round follows an edit, so the rounds end when the
  // edits do.
  if (until_current && nothing_to_build(output, source, args.has('q')))
    return flush_stdout() ? kOk : kFailure;
  Round round;
  do {
    round = build_once(args, source, output, until_current);
  } while (round == Round::kAgain);
  if (round == Round::kFailed) return kFailure;
  return flush_stdout() ? kOk : kFailure;
}

int cmd_dump(const CommandLine &args) {
  const char *file = args.value('d', nullptr);
  work_on(file != nullptr ? input_name(file) : SERVDB_DATABASE_PATH);
  servdb::StdinCopy copy;  // what `sd` reads of standard input
  struct servent_data sd = {};
  if (!open_database(file, &sd, &copy)) return kFailure;
  servdb::json::ArrayPrinter array;
  const EntryOutput out{kServicesLayout,
                        args.has(kJsonOption) ? &array : nullptr};
  if (out.json != nullptr) array.begin();
  bool complete = list_all(file, &sd, out);
  // A listing cut short stays an unfinished array.
  if (out.json != nullptr && complete) array.end();
  endservent_r(&sd);
  return flush_stdout() && complete ? kOk : kFailure;
}

int cmd_status(const CommandLine &args) {
  if (args.has('q') && args.has(kJsonOption))
    return usage_error("status", "--quiet and --json exclude each other");
  const char *database = args.value('d', nullptr);
  work_on(database != nullptr ? database : SERVDB_DATABASE_PATH);
  return servdb_status(database, args.operand(0, nullptr),
                       args.has('q')           ? servdb::StatusOutput::kQuiet
                       : args.has(kJsonOption) ? servdb::StatusOutput::kJson
                                               : servdb::StatusOutput::kLine);
}

int cmd_help(const CommandLine &args);

// The options of each command, as getopt_long reads them.
constexpr struct option kListOptions[] = {  // lookup, dump
    {"database", required_argument, nullptr, 'd'},
    {"json", no_argument, nullptr, kJsonOption},
    kHelpOption,
    kVersionOption,
    {}};
constexpr struct option kReportOptions[] = {  // check, status
    {"database", required_argument, nullptr, 'd'},
    {"quiet", no_argument, nullptr, 'q'},
    {"json", no_argument, nullptr, kJsonOption},
    kHelpOption,
    kVersionOption,
    {}};
constexpr struct option kBuildOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"strict", no_argument, nullptr, servdb::kStrictOption},
    {"force", no_argument, nullptr, servdb::kForceOption},
    {"until-current", no_argument, nullptr, servdb::kUntilCurrentOption},
    kHelpOption,
    kVersionOption,
    {}};
constexpr struct option kNoOptions[] = {kHelpOption, kVersionOption, {}};

struct Command {
  servdb::CommandSyntax syntax;
  const char *summary;  // its line in servdb's help
  const char *usage;
  int (*run)(const CommandLine &);
};

// In the order servdb's help lists them.
const Command kCommands[] = {
    {{"lookup", "-:d:hV", kListOptions, SIZE_MAX, true},
     "print the entry of each SERVICE, or of all, as getent services does",
     kLookupUsage,
     cmd_lookup},
    {{"build", "-:o:qvhV", kBuildOptions, 1},
     "compile SOURCE into the database OUTPUT",
     kBuildUsage,
     cmd_build},
    {{"check", "-:d:qhV", kReportOptions, 1},
     "report what in SOURCE is an error and what a note",
     kCheckUsage,
     cmd_check},
    {{"dump", "-:d:hV", kListOptions, 0},
     "print every entry of a database, in services-file syntax",
     kDumpUsage,
     cmd_dump},
    {{"status", "-:d:qhV", kReportOptions, 1},
     "say which form lookups use now, and why",
     kStatusUsage,
     cmd_status},
    {{"help", "-:hV", kNoOptions, 1},
     "print this, or a COMMAND's help",
     kHelpUsage,
     cmd_help},
};

// servdb's help: each command's name and summary, the summary wrapped at
// word ends to lines of at most 76 bytes under its first.
std::string usage() {
  constexpr size_t kWidth = 76;
  const std::string indent(10, ' ');
  std::string text = kUsageHead;
  for (const Command &c : kCommands) {
    std::string line = "  " + std::string(c.syntax.name);
    line.resize(indent.size(), ' ');
    std::string_view rest = c.summary;
    for (bool first = true; !rest.empty(); first = false) {
      size_t word = std::min(rest.find(' '), rest.size());
      if (!first && line.size() + 1 + word > kWidth) {
        text += line + "\n";
        line = indent;
      } else if (!first) {
        line += ' ';
      }
      line += rest.substr(0, word);
      rest.remove_prefix(std::min(word + 1, rest.size()));
    }
    text += line + "\n";
  }
  return text + kUsageTail;
}

const Command *find_command(std::string_view name) {
  for (const Command &c : kCommands)
    if (name == c.syntax.name) return &c;
  return nullptr;
}

int cmd_help(const CommandLine &args) {
  if (args.operand_count == 0) return print_text(usage().c_str());
  const Command *c = find_command(args.operands[0]);
  if (c == nullptr)
    return usage_error("help",
                       "unknown command '" + escape(args.operands[0]) + "'");
  return print_text(c->usage);
}

int run(int argc, char **argv) {
  if (argc < 2) return usage_error(nullptr, "no command given");
  std::string_view first = argv[1];
  if (first == "--help" || first == "-h") return print_text(usage().c_str());
  if (first == "--version" || first == "-V") return print_text(kVersion_);
  const Command *cmd = find_command(first);
  if (cmd == nullptr)
    return usage_error(nullptr,
                       (first.starts_with("-") ? "unrecognized option '"
                                               : "unknown command '") +
                           escape(first) + "'");
  CommandLine args;
  switch (servdb::read_command_line(cmd->syntax, argc - 1, argv + 1, &args)) {
    case servdb::ReadResult::kRead:
      return cmd->run(args);
    case servdb::ReadResult::kHelp:
      return print_text(cmd->usage);
    case servdb::ReadResult::kVersion:
      return print_text(kVersion_);
    case servdb::ReadResult::kUsageError:
      break;
  }
  return kFailure;
}

}  // namespace

int main(int argc, char **argv) {
  // Memory running out anywhere is a failure of the file at hand, not an
  // abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    fputs("servdb: ", stderr);
    if (current_file[0] != '\0') {
      servdb::escape_to_file(current_file, stderr);
      fputs(": ", stderr);
    }
    fprintf(stderr, "%s\n", strerror(ENOMEM));
    return kFailure;
  }
}
