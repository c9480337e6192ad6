// servdb: compile the services file into a database and look services up.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <string_view>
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

const char kUsage[] =
    "usage: servdb lookup [-d FILE] SERVICE[/PROTOCOL]...\n"
    "       servdb build [--strict] [--force] [-o OUTPUT] [SOURCE]\n"
    "       servdb check [SOURCE]\n"
    "       servdb dump [-d FILE]\n"
    "       servdb status [-d DATABASE] [SOURCE]\n"
    "\n"
    "Looks network services up and compiles the services file into a\n"
    "database that answers each lookup with one probe.\n"
    "\n"
    "  lookup  print the entry of each SERVICE, as getent services does\n"
    "  build   compile SOURCE into the database OUTPUT\n"
    "  check   report what in SOURCE is malformed or unreachable\n"
    "  dump    print every entry of a database, in services-file syntax\n"
    "  status  say which form lookups use now, and why\n"
    "\n"
    "Defaults: SOURCE " SERVDB_SERVICES_PATH ", OUTPUT " SERVDB_DATABASE_PATH
    ".\n"
    "Run 'servdb COMMAND --help' for a command's options.\n";

const char kLookupUsage[] =
    "usage: servdb lookup [-d FILE] SERVICE[/PROTOCOL]...\n"
    "\n"
    "Prints the entry of each SERVICE (with PROTOCOL, or the first of any\n"
    "protocol) as getent services does: the name, port/protocol, aliases.\n"
    "A SERVICE of digits alone is a port number, 0 to 65535.\n"
    "\n"
    "  -d FILE  look up in FILE, a services file or a compiled database;\n"
    "           by default the database at " SERVDB_DATABASE_PATH
    "\n"
    "           when it is current, else " SERVDB_SERVICES_PATH
    "\n"
    "\n"
    "Exit status: 0 every SERVICE found, 2 some not found, 1 usage error or\n"
    "a database that cannot be opened or read.\n";

const char kBuildUsage[] =
    "usage: servdb build [--strict] [--force] [-o OUTPUT] [SOURCE]\n"
    "\n"
    "Compiles the services file SOURCE (default " SERVDB_SERVICES_PATH
    ")\n"
    "into the database OUTPUT (default " SERVDB_DATABASE_PATH
    "),\n"
    "replacing it atomically. Malformed lines, unreachable entries and names\n"
    "too long for the database are reported as warnings.\n"
    "\n"
    "  -o OUTPUT  the database to write; never SOURCE itself\n"
    "  --strict   treat any warning as an error: write nothing, exit 1\n"
    "  --force    replace OUTPUT even when it is not a servdb database\n"
    "\n"
    "Exit status: 0 written, 1 usage error, unreadable SOURCE, a failed\n"
    "write, or a warning with --strict.\n";

const char kCheckUsage[] =
    "usage: servdb check [SOURCE]\n"
    "\n"
    "Reports, as FILE:LINE: message, what in the services file SOURCE\n"
    "(default " SERVDB_SERVICES_PATH
    ") is malformed, unreachable or too\n"
    "long for the database. Writes nothing.\n"
    "\n"
    "Exit status: 0 no warnings, 1 warnings or an unreadable SOURCE.\n";

const char kDumpUsage[] =
    "usage: servdb dump [-d FILE]\n"
    "\n"
    "Prints every entry in database order, in services-file syntax.\n"
    "\n"
    "  -d FILE  a services file or a compiled database; by default the one\n"
    "           lookups use\n"
    "\n"
    "Exit status: 0 done, 1 usage error, or a database that cannot be opened\n"
    "or read to its end.\n";

int usage_error(const char *usage, const std::string &message) {
  fprintf(stderr, "servdb: %s\n%s", message.c_str(), usage);
  return kFailure;
}

// Whether everything printed reached standard output; says so when not.
bool flush_stdout() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  fprintf(stderr, "servdb: standard output: %s\n", strerror(errno));
  return false;
}

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

// "-" and digits: a port below 0 to lookup, not an option.
bool is_negative_number(std::string_view a) {
  return a.size() > 1 && a[0] == '-' &&
         a.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Opens FILE, or the default database when `file` is null, into `sd`, which
// then stays open. Prints the error, releases `sd` and returns false when it
// cannot.
// Whether `file` begins as a database of the format before this one.
bool is_old_format(const char *file) {
  unsigned char head[8];
  FILE *f = fopen(file, "re");
  if (f == nullptr) return false;
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  return n == sizeof head &&
         memcmp(head, servdb::cdb::kMagic, sizeof servdb::cdb::kMagic) == 0 &&
         servdb::cdb::load_u32(head + servdb::cdb::kVersionAt) ==
             servdb::cdb::kOldVersion;
}

bool open_database(const char *file, struct servent_data *sd) {
  work_on(file != nullptr ? file : SERVDB_DATABASE_PATH);
  if (file != nullptr) {
    if (servent_open(sd, file) == 0) return true;
    int err = errno;
    fprintf(stderr, "servdb: %s: %s\n", file,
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
  fprintf(stderr, "servdb: %s: %s\n", database_name(file, sd), strerror(err));
  return false;
}

void print_getent(const struct servent *se) {
  printf("%-21s %d/%s", se->s_name, ntohs(uint16_t(se->s_port)), se->s_proto);
  for (char **a = se->s_aliases; *a != nullptr; ++a) printf(" %s", *a);
  putchar('\n');
}

// Names the file that `-d FILE` in `argv` chooses, or the default database,
// as the one memory running out is reported against.
void work_on_database(int argc, char **argv) {
  work_on(SERVDB_DATABASE_PATH);
  for (int i = 1; i + 1 < argc && strcmp(argv[i], "--") != 0; ++i)
    if (strcmp(argv[i], "-d") == 0) work_on(argv[i + 1]);
}

int cmd_lookup(int argc, char **argv) {
  work_on_database(argc, argv);
  const char *file = nullptr;
  std::vector<const char *> keys;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (is_help(a)) {
      fputs(kLookupUsage, stdout);
      return kOk;
    }
    if (a == "-d") {
      if (++i == argc) return usage_error(kLookupUsage, "-d needs a FILE");
      file = argv[i];
    } else if (a == "--") {
      for (++i; i < argc; ++i) keys.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-' &&
               !is_negative_number(a.substr(0, a.rfind('/')))) {
      return usage_error(kLookupUsage, "unknown option " + std::string(a));
    } else {
      keys.push_back(argv[i]);
    }
  }
  if (keys.empty()) return usage_error(kLookupUsage, "no SERVICE given");

  // A key of digits alone is a port, as getent reads it; one past 65535
  // is refused before anything is looked up.
  struct Key {
    std::string name, proto;
    bool has_proto = false;
    int port = -1;
  };
  std::vector<Key> parsed;
  for (const char *arg : keys) {
    Key k;
    k.name = arg;
    if (size_t slash = k.name.rfind('/'); slash != std::string::npos) {
      k.proto = k.name.substr(slash + 1);
      k.name.resize(slash);
      k.has_proto = true;
    }
    if (k.name.empty() || (k.has_proto && k.proto.empty()))
      return usage_error(
          kLookupUsage,
          std::string(k.name.empty() ? "empty SERVICE" : "empty PROTOCOL") +
              " in '" + arg + "'");
    if (is_negative_number(k.name))
      return usage_error(kLookupUsage,
                         "port " + k.name + " is out of range (0-65535)");
    if (!k.name.empty() &&
        k.name.find_first_not_of("0123456789") == std::string::npos) {
      size_t digits = k.name.find_first_not_of('0');
      std::string_view n = k.name;
      n.remove_prefix(digits == std::string::npos ? n.size() : digits);
      if (n.size() > 5 || (n.size() == 5 && n > "65535"))
        return usage_error(kLookupUsage,
                           "port " + k.name + " is out of range (0-65535)");
      k.port = n.empty() ? 0 : std::stoi(std::string(n));
    }
    parsed.push_back(std::move(k));
  }

  struct servent_data sd = {};
  if (!open_database(file, &sd)) return kFailure;
  int status = kOk;
  for (const Key &k : parsed) {
    struct servent se;
    const char *proto = k.has_proto ? k.proto.c_str() : nullptr;
    struct servent *r =
        k.port >= 0 ? getservbyport_r(htons(uint16_t(k.port)), proto, &se, &sd)
                    : getservbyname_r(k.name.c_str(), proto, &se, &sd);
    if (r != nullptr) {
      print_getent(&se);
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

// Shared by build and check: compile SOURCE, print the warnings.
// Shared by build and check: compile SOURCE, printing the warnings as they
// are found.
bool compile(const std::string &source, servdb::CdbWriter *writer,
             servdb::CompileResult *result) {
  work_on(source.c_str());
  result->report = [&](const servdb::Diagnostic &d) {
    fprintf(stderr, "servdb: %s:%zu: %s\n", source.c_str(), d.line,
            d.message.c_str());
  };
  std::string error;
  if (!servdb::compile_services(source, writer, result, &error)) {
    fprintf(stderr, "servdb: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Whether `output` may be replaced by a database built from `source`: never
// when it is the source itself (the default source is the system's services
// file), and, unless `force`, only when it is missing or a servdb database.
// Says why not.
bool may_replace(const std::string &output, const std::string &source,
                 bool force) {
  struct stat out, src;
  if (stat(output.c_str(), &out) != 0) return true;  // the writer reports
  if (stat(source.c_str(), &src) == 0 && out.st_dev == src.st_dev &&
      out.st_ino == src.st_ino) {
    fprintf(stderr, "servdb: %s: is the source %s; not replaced\n",
            output.c_str(), source.c_str());
    return false;
  }
  if (force || !S_ISREG(out.st_mode)) return true;
  int fd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned char head[servdb::cdb::kHeaderSize];
  ssize_t n = fd < 0 ? -1 : pread(fd, head, sizeof head, 0);
  int err = errno;
  if (fd >= 0) close(fd);
  if (n < 0) {
    fprintf(stderr, "servdb: %s: %s\n", output.c_str(), strerror(err));
    return false;
  }
  if (servdb::cdb::is_database_head(head, size_t(n))) return true;
  fprintf(stderr,
          "servdb: %s: not a servdb database; not replaced (--force replaces "
          "it)\n",
          output.c_str());
  return false;
}

int cmd_build(int argc, char **argv, bool check_only) {
  const char *usage = check_only ? kCheckUsage : kBuildUsage;
  // Names stay argv's until the source is known, so that memory running
  // out can name it.
  const char *output_arg = SERVDB_DATABASE_PATH;
  const char *source_arg = SERVDB_SERVICES_PATH;
  bool strict = check_only, have_source = false, force = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (is_help(a)) {
      fputs(usage, stdout);
      return kOk;
    }
    if (!check_only && a == "-o") {
      if (++i == argc) return usage_error(usage, "-o needs an OUTPUT");
      output_arg = argv[i];
    } else if (!check_only && a == "--strict") {
      strict = true;
    } else if (!check_only && a == "--force") {
      force = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error(usage, "unknown option " + std::string(a));
    } else if (have_source) {
      return usage_error(usage, "more than one SOURCE");
    } else {
      source_arg = argv[i];
      have_source = true;
    }
  }

  work_on(source_arg);
  const std::string output = output_arg, source = source_arg;
  if (!check_only && !may_replace(output, source, force)) return kFailure;
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  if (!compile(source, &writer, &result)) return kFailure;
  size_t warnings = result.warning_count;
  if (check_only) {
    printf("%s: %zu lines, %zu entries, %zu warning%s\n", source.c_str(),
           result.lines, result.entries, warnings, warnings == 1 ? "" : "s");
    return flush_stdout() && warnings == 0 ? kOk : kFailure;
  }
  if (strict && warnings) {
    fprintf(stderr, "servdb: %zu warning%s with --strict: %s not written\n",
            warnings, warnings == 1 ? "" : "s", output.c_str());
    return kFailure;
  }
  std::string error;
  work_on(output.c_str());
  // The default database's folder is the system's; make it on first use,
  // readable by all whatever the umask, as the database is: else other
  // users would silently get the slower text form.
  if (output == SERVDB_DATABASE_PATH) {
    std::string folder = output.substr(0, output.rfind('/'));
    if (!folder.empty()) {
      int made = mkdir(folder.c_str(), 0755);
      if ((made != 0 && errno != EEXIST) ||
          (made == 0 && chmod(folder.c_str(), 0755) != 0)) {
        fprintf(stderr, "servdb: %s: %s\n", folder.c_str(), strerror(errno));
        return kFailure;
      }
    }
  }
  if (!writer.write_file(output, &error)) {
    fprintf(stderr, "servdb: %s\n", error.c_str());
    return kFailure;
  }
  printf("%s: %zu entries, %zu keys, %zu bytes\n", output.c_str(),
         result.entries, writer.keys(), writer.file_size());
  return flush_stdout() ? kOk : kFailure;
}

int cmd_dump(int argc, char **argv) {
  work_on_database(argc, argv);
  const char *file = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (is_help(a)) {
      fputs(kDumpUsage, stdout);
      return kOk;
    }
    if (a == "-d" && i + 1 < argc) {
      file = argv[++i];
    } else {
      return usage_error(kDumpUsage, "unexpected argument " + std::string(a));
    }
  }
  struct servent_data sd = {};
  if (!open_database(file, &sd)) return kFailure;
  struct servent se;
  while (getservent_r(&se, &sd) != nullptr) {
    printf("%s\t%d/%s", se.s_name, ntohs(uint16_t(se.s_port)), se.s_proto);
    for (char **a = se.s_aliases; *a != nullptr; ++a) printf(" %s", *a);
    putchar('\n');
  }
  // An enumeration cut short by a read error must not pass for the whole.
  bool complete = scan_complete(file, &sd);
  endservent_r(&sd);
  return flush_stdout() && complete ? kOk : kFailure;
}

int run(int argc, char **argv) {
  if (argc < 2) return usage_error(kUsage, "no command given");
  std::string_view cmd = argv[1];
  if (is_help(cmd)) {
    fputs(kUsage, stdout);
    return kOk;
  }
  if (cmd == "lookup") return cmd_lookup(argc - 1, argv + 1);
  if (cmd == "build") return cmd_build(argc - 1, argv + 1, false);
  if (cmd == "check") return cmd_build(argc - 1, argv + 1, true);
  if (cmd == "dump") return cmd_dump(argc - 1, argv + 1);
  if (cmd == "status") return servdb_status_main(argc - 1, argv + 1);
  return usage_error(kUsage, "unknown command " + std::string(cmd));
}

}  // namespace

int main(int argc, char **argv) {
  // Memory running out anywhere is a failure of the file at hand, not an
  // abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    if (current_file[0] != '\0')
      fprintf(stderr, "servdb: %s: %s\n", current_file, strerror(ENOMEM));
    else
      fprintf(stderr, "servdb: %s\n", strerror(ENOMEM));
    return kFailure;
  }
}
