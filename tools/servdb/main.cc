// servdb: compile the services file into a database and look services up.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdb_format.h"
#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "status.h"

namespace {

constexpr int kOk = 0, kFailure = 1, kNotFound = 2;

// The file being worked on, named when memory runs out (std::bad_alloc):
// a copy, since the exception unwinds what held the name.
char current_file[4096];
void work_on(const char *file) {
  snprintf(current_file, sizeof current_file, "%s", file);
}

// The help texts; servdb(1) and the README say the same.
const char kUsage[] =
    "usage: servdb COMMAND [OPTION]... [ARGUMENT]...\n"
    "\n"
    "Looks network services up and compiles the services file into a\n"
    "database that answers each lookup with one probe.\n"
    "\n"
    "  lookup  print the entry of each SERVICE, or of all, as getent services\n"
    "          does\n"
    "  build   compile SOURCE into the database OUTPUT\n"
    "  check   report what in SOURCE is an error and what a note\n"
    "  dump    print every entry of a database, in services-file syntax\n"
    "  status  say which form lookups use now, and why\n"
    "  help    print this, or a COMMAND's help\n"
    "\n"
    "  -h, --help     print this and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Defaults: SOURCE " SERVDB_SERVICES_PATH ", OUTPUT " SERVDB_DATABASE_PATH
    ".\n"
    "Run 'servdb help COMMAND' for a command's options.\n";

const char kLookupUsage[] =
    "usage: servdb lookup [-d DATABASE] [SERVICE[/PROTOCOL]]...\n"
    "\n"
    "Prints the entry of each SERVICE (with PROTOCOL, or the first of any\n"
    "protocol) as getent services does: the name, port/protocol, aliases.\n"
    "A SERVICE of digits alone is a port number, 0 to 65535. Without a\n"
    "SERVICE, prints every entry.\n"
    "\n"
    "  -d, --database=DATABASE  look up in DATABASE, a services file or a\n"
    "                           compiled database; by default the database\n"
    "                           at " SERVDB_DATABASE_PATH
    "\n"
    "                           when it is current, else\n"
    "                           " SERVDB_SERVICES_PATH
    "\n"
    "\n"
    "Exit status: 0 every SERVICE found, 2 some not found, 1 usage error or\n"
    "a database that cannot be opened or read.\n";

const char kBuildUsage[] =
    "usage: servdb build [-q] [-v] [--strict] [--force] [-o OUTPUT] [SOURCE]\n"
    "\n"
    "Compiles the services file SOURCE (default " SERVDB_SERVICES_PATH
    ",\n"
    "'-' for standard input) into the database OUTPUT "
    "(default\n" SERVDB_DATABASE_PATH
    "), replacing it atomically. Errors (malformed\n"
    "lines, names too long for the database) are printed; notes (a name an\n"
    "earlier line took) only with --verbose.\n"
    "\n"
    "  -o, --output=OUTPUT  the database to write; never SOURCE itself\n"
    "  -q, --quiet          print nothing but errors\n"
    "  -v, --verbose        print the notes too\n"
    "      --strict         write nothing and exit 1 when SOURCE has errors\n"
    "      --force          replace OUTPUT even when it is not a servdb\n"
    "                       database\n"
    "\n"
    "Exit status: 0 written, 1 usage error, unreadable SOURCE, a failed\n"
    "write, or errors with --strict.\n";

const char kCheckUsage[] =
    "usage: servdb check [SOURCE]\n"
    "\n"
    "Reports, as FILE:LINE: message, what in the services file SOURCE\n"
    "(default " SERVDB_SERVICES_PATH
    ", '-' for standard input) is an error:\n"
    "a malformed line or a name too long for the database; and, as\n"
    "FILE:LINE: note: message, a name that an earlier line took, legal\n"
    "but found only by the earlier entry. Writes nothing.\n"
    "\n"
    "Exit status: 0 no errors (notes allowed), 1 errors, usage error, or an\n"
    "unreadable SOURCE.\n";

const char kDumpUsage[] =
    "usage: servdb dump [-d DATABASE]\n"
    "\n"
    "Prints every entry in database order, in services-file syntax.\n"
    "\n"
    "  -d, --database=DATABASE  a services file or a compiled database; by\n"
    "                           default the one lookups use\n"
    "\n"
    "Exit status: 0 done, 1 usage error, or a database that cannot be opened\n"
    "or read to its end.\n";

const char kStatusUsage[] =
    "usage: servdb status [-d DATABASE] [SOURCE]\n"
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
    "\n"
    "Exit status: 0 current (the database answers), 2 stale (SOURCE changed\n"
    "since the build; the text answers), 3 absent (no database), 4 damaged\n"
    "(not a valid database), 5 unreadable (the database or SOURCE cannot be\n"
    "read), 1 usage error or output that could not be written.\n";

const char kHelpUsage[] =
    "usage: servdb help [COMMAND]\n"
    "\n"
    "Prints the help of COMMAND, or of servdb.\n";

// Command-line options, as getopt_long reads them: "-d FILE", "-dFILE",
// "--database FILE", "--database=FILE" and any unambiguous prefix of a long
// name; short flags may be bundled ("-qv"); "--" ends the options, and "-"
// is an operand. Options and operands may come in any order.
enum OptionId {
  kHelp,
  kVersion,
  kDatabase,
  kOutput,
  kQuiet,
  kVerbose,
  kStrict,
  kForce
};

struct OptionSpec {
  const char *name;  // long name
  char letter;       // short name, or 0
  bool argument;
  OptionId id;
};

constexpr OptionSpec kHelpOption = {"help", 'h', false, kHelp};
constexpr OptionSpec kVersionOption = {"version", 'V', false, kVersion};
constexpr OptionSpec kDatabaseOption = {"database", 'd', true, kDatabase};

constexpr size_t kOptionIds = kForce + 1;

// What the command line says. Reading it allocates nothing, so that memory
// running out is met later, with a file at hand to name.
struct Parsed {
  const char *values[kOptionIds] = {};
  bool seen[kOptionIds] = {};
  char **operands = nullptr;  // in argv, moved before the options
  size_t operand_count = 0;
  bool has(OptionId id) const { return seen[id]; }
  // The last value given to option `id`, or `otherwise`.
  const char *value(OptionId id, const char *otherwise) const {
    return seen[id] ? values[id] : otherwise;
  }
  const char *operand(size_t i, const char *otherwise) const {
    return i < operand_count ? operands[i] : otherwise;
  }
};

struct Command {
  const char *name;
  const char *usage;
  const OptionSpec *options;
  size_t option_count;
  size_t max_operands;
  int (*run)(const Parsed &);
  bool numbers_are_operands = false;  // "-1": an operand, not an option
};

const char kVersion_[] = "servdb " SERVDB_VERSION "\n";

// A usage error: one line, and where to find the help.
int usage_error(const char *command, const std::string &message) {
  fprintf(stderr, "servdb: %s\n", message.c_str());
  if (command != nullptr)
    fprintf(stderr, "Try 'servdb %s --help'.\n", command);
  else
    fputs("Try 'servdb --help'.\n", stderr);
  return kFailure;
}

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
std::string count(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// `text` as it may go to a terminal, given to `out(bytes, n)` piece by
// piece: control bytes, bytes that are not UTF-8 and the C1 controls as
// \xNN, the backslash doubled, so that no byte of a file can move the
// cursor or change the terminal's state. Allocates nothing.
template <class Out>
void escape_to(std::string_view text, Out out) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = 1;  // bytes that pass as they are
    bool ok = c >= 0x20 && c < 0x7f && c != '\\';
    if (c >= 0x80) {
      // A UTF-8 sequence passes whole when it is well formed (shortest
      // form, no surrogate, at most U+10FFFF) and not a C1 control.
      n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      ok = n != 0 && c < 0xf5 && i + n <= text.size();
      uint32_t cp = n == 4 ? c & 0x07 : n == 3 ? c & 0x0f : c & 0x1f;
      for (size_t k = 1; ok && k < n; ++k) {
        auto b = static_cast<unsigned char>(text[i + k]);
        ok = (b & 0xc0) == 0x80;
        cp = cp << 6 | (b & 0x3f);
      }
      ok = ok && !(n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp < 0xe000))) &&
           !(n == 4 && (cp < 0x10000 || cp > 0x10ffff)) && cp >= 0xa0;
    }
    if (ok) {
      out(text.data() + i, n);
      i += n;
    } else if (c == '\\') {
      out("\\\\", 2);
      ++i;
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out(hex, 4);
      ++i;
    }
  }
}

std::string escape(std::string_view text) {
  std::string s;
  escape_to(text, [&](const char *p, size_t n) { s.append(p, n); });
  return s;
}

// "-" and digits: a port below 0 to lookup, not an option.
bool is_negative_number(std::string_view a) {
  return a.size() > 1 && a[0] == '-' &&
         a.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Reads the command line of `cmd` after its name. Prints the usage error
// and returns false when it is wrong; `*exit` is then the status, as it is
// when the help or the version was asked for (printed here).
bool parse(const Command &cmd, int argc, char **argv, Parsed *out, int *exit) {
  const OptionSpec common[] = {kHelpOption, kVersionOption};
  auto each_spec = [&](auto &&f) {
    for (size_t k = 0; k < cmd.option_count; ++k) f(cmd.options[k]);
    for (const OptionSpec &o : common) f(o);
  };
  auto fail = [&](const std::string &message) {
    *exit = usage_error(cmd.name, message);
    return false;
  };
  auto take = [&](const OptionSpec &o, const char *value) {
    if (o.id == kHelp) {
      *exit = print_text(cmd.usage);
      return false;
    }
    if (o.id == kVersion) {
      *exit = print_text(kVersion_);
      return false;
    }
    out->seen[o.id] = true;
    out->values[o.id] = value;
    return true;
  };
  out->operands = argv;
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (options_end || a.size() < 2 || a[0] != '-' ||
        (cmd.numbers_are_operands &&
         is_negative_number(a.substr(0, a.find('/'))))) {
      argv[out->operand_count++] = argv[i];  // never ahead of i
    } else if (a == "--") {
      options_end = true;
    } else if (a[1] == '-') {
      std::string_view name = a.substr(2, a.find('=') - 2);
      const OptionSpec *found = nullptr, *exact = nullptr;
      size_t prefixed = 0;
      each_spec([&](const OptionSpec &o) {
        if (name == o.name) exact = &o;
        if (std::string_view(o.name).starts_with(name)) {
          found = &o;
          ++prefixed;
        }
      });
      if (exact != nullptr) {
        found = exact;
      } else if (prefixed > 1) {
        std::string candidates;
        each_spec([&](const OptionSpec &o) {
          if (std::string_view(o.name).starts_with(name))
            candidates += std::string(" '--") + o.name + "'";
        });
        return fail("option '" + escape(a.substr(0, a.find('='))) +
                    "' is ambiguous; possibilities:" + candidates);
      }
      if (found == nullptr)
        return fail("unrecognized option '" + escape(a) + "'");
      const char *value = nullptr;
      if (a.find('=') != std::string_view::npos) {
        if (!found->argument)
          return fail(std::string("option '--") + found->name +
                      "' doesn't allow an argument");
        value = argv[i] + a.find('=') + 1;
      } else if (found->argument) {
        if (++i == argc)
          return fail(std::string("option '--") + found->name +
                      "' requires an argument");
        value = argv[i];
      }
      if (!take(*found, value)) return false;
    } else {
      for (size_t k = 1; k < a.size(); ++k) {
        const OptionSpec *found = nullptr;
        each_spec([&](const OptionSpec &o) {
          if (o.letter == a[k]) found = &o;
        });
        if (found == nullptr)
          return fail("invalid option -- '" + escape(a.substr(k, 1)) + "'");
        const char *value = nullptr;
        if (found->argument) {
          if (k + 1 < a.size()) {
            value = argv[i] + k + 1;
          } else if (++i == argc) {
            return fail(std::string("option requires an argument -- '") +
                        found->letter + "'");
          } else {
            value = argv[i];
          }
          k = a.size();
        }
        if (!take(*found, value)) return false;
      }
    }
  }
  if (out->operand_count > cmd.max_operands)
    return fail("extra operand '" + escape(argv[cmd.max_operands]) + "'");
  return true;
}

// Whether `file` begins as a database of the format before this one.
bool is_old_format(const char *file) {
  unsigned char head[8];
  FILE *f = fopen(file, "re");
  if (f == nullptr) return false;
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  return servdb::cdb::is_old_format_head(head, n);
}

// Opens FILE, or the default database when `file` is null, into `sd`, which
// then stays open. Prints the error, releases `sd` and returns false when it
// cannot.
bool open_database(const char *file, struct servent_data *sd) {
  work_on(file != nullptr ? file : SERVDB_DATABASE_PATH);
  if (file != nullptr) {
    if (servent_open(sd, file) == 0) return true;
    int err = errno;
    fprintf(stderr, "servdb: %s: %s\n", escape(file).c_str(),
            err != EINVAL         ? strerror(err)
            : is_old_format(file) ? "old format; run servdb build"
                                  : "not a valid servdb database");
  } else {
    if (setservent_r(1, sd) == 0) return true;
    fprintf(stderr, "servdb: %s: %s\n", SERVDB_SERVICES_PATH, strerror(errno));
  }
  endservent_r(sd);
  return false;
}

// The file that `sd`, opened by open_database(file, sd), reads.
const char *database_name(const char *file, const struct servent_data *sd) {
  if (file != nullptr) return file;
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

// An entry, one line: its name as `name_format` prints it, then
// port/protocol and the aliases.
void print_entry(const struct servent *se, const char *name_format) {
  printf(name_format, se->s_name);
  printf("%d/%s", ntohs(uint16_t(se->s_port)), se->s_proto);
  for (char **a = se->s_aliases; *a != nullptr; ++a) printf(" %s", *a);
  putchar('\n');
}
constexpr char kGetentName[] = "%-21s ";  // as getent services prints
constexpr char kServicesName[] = "%s\t";  // a services-file line

// Prints every entry of the database open in `sd`, in its order; false when
// the enumeration was cut short.
bool list_all(const char *file, struct servent_data *sd,
              const char *name_format) {
  struct servent se;
  while (getservent_r(&se, sd) != nullptr) print_entry(&se, name_format);
  // An enumeration cut short by a read error must not pass for the whole.
  return scan_complete(file, sd);
}

int cmd_lookup(const Parsed &args) {
  const char *file = args.value(kDatabase, nullptr);
  work_on(file != nullptr ? file : SERVDB_DATABASE_PATH);
  // A key of digits alone is a port, as getent reads it; one past 65535
  // is refused before anything is looked up.
  struct Key {
    std::string name, proto;
    bool has_proto = false;
    int port = -1;
  };
  std::vector<Key> parsed;
  for (size_t i = 0; i < args.operand_count; ++i) {
    const char *arg = args.operands[i];
    Key k;
    k.name = arg;
    if (size_t slash = k.name.rfind('/'); slash != std::string::npos) {
      k.proto = k.name.substr(slash + 1);
      k.name.resize(slash);
      k.has_proto = true;
    }
    if (k.name.empty() || (k.has_proto && k.proto.empty()))
      return usage_error(
          "lookup",
          std::string(k.name.empty() ? "empty SERVICE" : "empty PROTOCOL") +
              " in '" + escape(arg) + "'");
    if (is_negative_number(k.name))
      return usage_error("lookup",
                         "port " + k.name + " is out of range (0-65535)");
    if (k.name.find_first_not_of("0123456789") == std::string::npos) {
      size_t digits = k.name.find_first_not_of('0');
      std::string_view n = k.name;
      n.remove_prefix(digits == std::string::npos ? n.size() : digits);
      if (n.size() > 5 || (n.size() == 5 && n > "65535"))
        return usage_error("lookup",
                           "port " + k.name + " is out of range (0-65535)");
      k.port = n.empty() ? 0 : std::stoi(std::string(n));
    }
    parsed.push_back(std::move(k));
  }

  struct servent_data sd = {};
  if (!open_database(file, &sd)) return kFailure;
  int status = kOk;
  if (parsed.empty() && !list_all(file, &sd, kGetentName)) status = kFailure;
  for (const Key &k : parsed) {
    struct servent se;
    const char *proto = k.has_proto ? k.proto.c_str() : nullptr;
    struct servent *r =
        k.port >= 0 ? getservbyport_r(htons(uint16_t(k.port)), proto, &se, &sd)
                    : getservbyname_r(k.name.c_str(), proto, &se, &sd);
    if (r != nullptr) {
      print_entry(&se, kGetentName);
    } else if (!scan_complete(file, &sd)) {
      status = kFailure;  // not known to be missing
      break;
    } else {
      status = kNotFound;
    }
  }
  endservent_r(&sd);
  return flush_stdout() ? status : kFailure;
}

// The name of a SOURCE operand in messages.
std::string source_name(const std::string &source) {
  return source == "-" ? "standard input" : escape(source);
}

// Compiles SOURCE ("-": standard input), printing errors, and notes when
// `notes`, as they are found.
bool compile(const std::string &source, bool notes, servdb::CdbWriter *writer,
             servdb::CompileResult *result) {
  work_on(source.c_str());
  const std::string name = source_name(source);
  result->report = [&](const servdb::Diagnostic &d) {
    bool note = d.severity == servdb::Severity::kNote;
    if (!note || notes)
      fprintf(stderr, "servdb: %s:%zu: %s%s\n", name.c_str(), d.line,
              note ? "note: " : "", escape(d.message).c_str());
  };
  std::string error;
  bool read = source == "-"
                  ? servdb::compile_descriptor(0, name, writer, result, &error)
                  : servdb::compile_services(source, writer, result, &error);
  if (!read) fprintf(stderr, "servdb: %s\n", escape(error).c_str());
  return read;
}

// Whether `output` may be replaced by a database built from `source`: never
// when it is the source itself (the default source is the system's services
// file; "-" is standard input), and, unless `force`, only when it is missing
// or a servdb database. Says why not.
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
  if (servdb::cdb::is_database_head(head, size_t(n))) return true;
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

int cmd_check(const Parsed &args) {
  work_on(args.operand(0, SERVDB_SERVICES_PATH));
  const std::string source = args.operand(0, SERVDB_SERVICES_PATH);
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  if (!compile(source, true, &writer, &result)) return kFailure;
  printf("%s: %s, %s, %s, %s\n", source_name(source).c_str(),
         count(result.lines, "line", "lines").c_str(),
         count(result.entries, "entry", "entries").c_str(),
         count(result.errors, "error", "errors").c_str(),
         count(result.notes, "note", "notes").c_str());
  return flush_stdout() && result.errors == 0 ? kOk : kFailure;
}

int cmd_build(const Parsed &args) {
  work_on(args.operand(0, SERVDB_SERVICES_PATH));
  const std::string output = args.value(kOutput, SERVDB_DATABASE_PATH);
  const std::string source = args.operand(0, SERVDB_SERVICES_PATH);
  work_on(source.c_str());
  if (!may_replace(output, source, args.has(kForce))) return kFailure;
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  if (!compile(source, args.has(kVerbose), &writer, &result)) return kFailure;
  if (args.has(kStrict) && result.errors != 0) {
    fprintf(stderr, "servdb: %s with --strict: %s not written\n",
            count(result.errors, "error", "errors").c_str(),
            escape(output).c_str());
    return kFailure;
  }
  work_on(output.c_str());
  // The default database's folders are the system's: made on first use.
  if (output == SERVDB_DATABASE_PATH && !make_folders(output)) return kFailure;
  std::string error;
  if (!writer.write_file(output, &error)) {
    fprintf(stderr, "servdb: %s\n", escape(error).c_str());
    return kFailure;
  }
  if (!args.has(kQuiet))
    printf("%s: %s, %s, %s\n", escape(output).c_str(),
           count(result.entries, "entry", "entries").c_str(),
           count(writer.keys(), "key", "keys").c_str(),
           count(writer.file_size(), "byte", "bytes").c_str());
  return flush_stdout() ? kOk : kFailure;
}

int cmd_dump(const Parsed &args) {
  const char *file = args.value(kDatabase, nullptr);
  work_on(file != nullptr ? file : SERVDB_DATABASE_PATH);
  struct servent_data sd = {};
  if (!open_database(file, &sd)) return kFailure;
  bool complete = list_all(file, &sd, kServicesName);
  endservent_r(&sd);
  return flush_stdout() && complete ? kOk : kFailure;
}

int cmd_status(const Parsed &args) {
  const char *database = args.value(kDatabase, nullptr);
  work_on(database != nullptr ? database : SERVDB_DATABASE_PATH);
  return servdb_status(database, args.operand(0, nullptr));
}

int cmd_help(const Parsed &args);

constexpr OptionSpec kDatabaseOptions[] = {kDatabaseOption};
constexpr OptionSpec kBuildOptions[] = {{"output", 'o', true, kOutput},
                                        {"quiet", 'q', false, kQuiet},
                                        {"verbose", 'v', false, kVerbose},
                                        {"strict", 0, false, kStrict},
                                        {"force", 0, false, kForce}};

constexpr Command kCommands[] = {
    {"lookup", kLookupUsage, kDatabaseOptions, std::size(kDatabaseOptions),
     SIZE_MAX, cmd_lookup, true},
    {"build", kBuildUsage, kBuildOptions, std::size(kBuildOptions), 1,
     cmd_build},
    {"check", kCheckUsage, nullptr, 0, 1, cmd_check},
    {"dump", kDumpUsage, kDatabaseOptions, std::size(kDatabaseOptions), 0,
     cmd_dump},
    {"status", kStatusUsage, kDatabaseOptions, std::size(kDatabaseOptions), 1,
     cmd_status},
    {"help", kHelpUsage, nullptr, 0, 1, cmd_help},
};

const Command *find_command(std::string_view name) {
  for (const Command &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int cmd_help(const Parsed &args) {
  if (args.operand_count == 0) return print_text(kUsage);
  const Command *c = find_command(args.operands[0]);
  if (c == nullptr)
    return usage_error("help",
                       "unknown command '" + escape(args.operands[0]) + "'");
  return print_text(c->usage);
}

int run(int argc, char **argv) {
  if (argc < 2) return usage_error(nullptr, "no command given");
  std::string_view first = argv[1];
  if (first == "--help" || first == "-h") return print_text(kUsage);
  if (first == "--version" || first == "-V") return print_text(kVersion_);
  const Command *cmd = find_command(first);
  if (cmd == nullptr)
    return usage_error(nullptr,
                       (first.starts_with("-") ? "unrecognized option '"
                                               : "unknown command '") +
                           escape(first) + "'");
  Parsed args;
  int exit = kOk;
  if (!parse(*cmd, argc - 2, argv + 2, &args, &exit)) return exit;
  return cmd->run(args);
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
      escape_to(current_file,
                [](const char *p, size_t n) { fwrite(p, 1, n, stderr); });
      fputs(": ", stderr);
    }
    fprintf(stderr, "%s\n", strerror(ENOMEM));
    return kFailure;
  }
}
