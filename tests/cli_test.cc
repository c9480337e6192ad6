// The servdb command, run as a process: output, diagnostics, exit status,
// and what a build leaves on disk.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using servdb_test::read_file;
using servdb_test::TempDir;
using servdb_test::write_file;

using servdb_test::servdb;
using Result = servdb_test::Run;

const char kServices[] =
    "# test services\n"
    "http\t80/tcp\twww www-http\n"
    "http\t80/udp\twww www-http\n"
    "ssh\t22/tcp\n"
    "bad\t99999/tcp\n"
    "www\t8080/tcp\n"
    "domain\t53/udp\n";

TEST(Cli, LookupPrintsAsGetentDoes) {
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src, kServices);
  for (std::string db : {src, dir.file("db")}) {
    if (db != src) {
      ASSERT_EQ(servdb(dir, "build -o " + db + " " + src).status, 0);
    }
    Result r = servdb(dir, "lookup -d " + db + " http/tcp ssh domain/udp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "http                  80/tcp www www-http\n"
              "ssh                   22/tcp\n"
              "domain                53/udp\n");
    r = servdb(dir, "lookup -d " + db + " ssh nosuch http/sctp");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "ssh                   22/tcp\n");
  }
}

// Ports, alone and mixed with names, from both forms. Keys are checked
// before anything is looked up: one bad key prints nothing at all.
TEST(Cli, LookupByPort) {
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src, kServices);
  const std::string http_tcp = "http                  80/tcp www www-http\n";
  const std::string http_udp = "http                  80/udp www www-http\n";
  const std::string ssh = "ssh                   22/tcp\n";
  const std::string domain = "domain                53/udp\n";
  const std::string range = "is out of range (0-65535)";
  struct {
    std::string keys;
    int status;
    std::string out, err_has;
  } cases[] = {
      {"80", 0, http_tcp, ""},
      {"80/udp", 0, http_udp, ""},
      {"53", 0, domain, ""},
      {"00022", 0, ssh, ""},
      {"22 http/udp 8080/tcp domain", 0,
       ssh + http_udp + "www                   8080/tcp\n" + domain, ""},
      {"53/tcp", 2, "", ""},
      {"22 9 ssh", 2, ssh + ssh, ""},
      {"0 65535", 2, "", ""},
      // The malformed line's port, taken modulo 2^16, is no entry's.
      {"34463", 2, "", ""},
      {"22a", 2, "", ""},
      {"65536", 1, "", "port 65536 " + range},
      {"ssh 99999/tcp", 1, "", "port 99999 " + range},
      {"000065536", 1, "", "port 000065536 " + range},
      {"18446744073709551638", 1, "", "port 18446744073709551638 " + range},
      {"-1", 1, "", "port -1 " + range},
      {"ssh -22/tcp", 1, "", "port -22 " + range},
      {"-- -1", 1, "", "port -1 " + range},
      {"ssh /tcp", 1, "", "empty SERVICE in '/tcp'"},
      {"22/", 1, "", "empty PROTOCOL in '22/'"},
  };
  ASSERT_EQ(servdb(dir, "build -o " + dir.file("db") + " " + src).status, 0);
  for (std::string db : {src, dir.file("db")}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(db + ": " + c.keys);
      Result r = servdb(dir, "lookup -d " + db + " " + c.keys);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.out);
      if (c.status == 1) {
        EXPECT_NE(r.err.find("servdb: " + c.err_has), std::string::npos)
            << r.err;
      } else {
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

// What the host's getent prints for `keys` with `services` bound over
// /etc/services in a private mount namespace, and its exit status.
Result host_getent(const TempDir &dir, const std::string &services,
                   const std::string &keys) {
  std::string cmd =
      "unshare -m sh -c 'mount --bind \"$0\" /etc/services && exec getent "
      "services \"$@\"' " +
      services + " " + keys + " >" + dir.file("getent.out") + " 2>/dev/null";
  int raw = std::system(cmd.c_str());
  return Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                read_file(dir.file("getent.out")), ""};
}

// SERVICE/PROTOCOL splits at the first "/", as getent splits it: names and
// protocols may hold a "/" of their own. Where a private mount namespace
// is at hand, the host's getent gives the same answers.
TEST(Cli, LookupSplitsAtTheFirstSlash) {
  TempDir dir;
  const std::string src = dir.file("services"), db = dir.file("db");
  write_file(src, "a/b 5/tcp\na 6/b/tcp\nx1 7/tcp\nx1 8/tcp/extra\n");
  ASSERT_EQ(servdb(dir, "build -q -o " + db + " " + src).status, 0);
  const std::string ab = "a/b                   5/tcp\n",
                    a = "a                     6/b/tcp\n",
                    x7 = "x1                    7/tcp\n",
                    x8 = "x1                    8/tcp/extra\n";
  const struct {
    std::string keys;
    int status;
    std::string out;
  } cases[] = {
      {"a/b/tcp", 0, a}, {"x1/tcp/extra", 0, x8},
      {"6/b/tcp", 0, a}, {"8/tcp/extra", 0, x8},
      {"a/b", 2, ""},    {"x1/tcp", 0, x7},
      {"a", 0, a},       {"5/tcp", 0, ab},
      {"a/b/", 2, ""},   {"a//tcp", 2, ""},
  };
  const bool namespaces =
      geteuid() == 0 && std::system("unshare -m true 2>/dev/null") == 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keys);
    for (const std::string &form : {src, db}) {
      Result r = servdb(dir, "lookup -d " + form + " " + c.keys);
      EXPECT_EQ(r.status, c.status) << form << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << form;
    }
    if (namespaces) {
      Result host = host_getent(dir, src, c.keys);
      EXPECT_EQ(host.status, c.status) << "getent";
      EXPECT_EQ(host.out, c.out) << "getent";
    }
  }
}

std::string first_line(const std::string &text) {
  return text.substr(0, text.find('\n'));
}

// Every form of the command line, with its exit status and the first line
// of what it prints. A usage error is one line and where to find the help.
// servdb's help lists every command, once, in lines that fit a terminal,
// and each has help of its own.
TEST(Cli, HelpListsEveryCommand) {
  TempDir dir;
  servdb_test::Run r = servdb(dir, "--help");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> listed;
  for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
    end = std::min(r.out.find('\n', at), r.out.size());
    std::string line = r.out.substr(at, end - at);
    // The defaults' line holds the paths the build was configured with.
    if (line.compare(0, 9, "Defaults:") != 0) {
      EXPECT_LE(line.size(), 79u) << line;
    }
    if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ' &&
        line[2] != '-')
      listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"lookup", "build", "check",
                                              "dump", "status", "help"}));
  for (const std::string &c : listed) {
    servdb_test::Run h = servdb(dir, "help " + c);
    EXPECT_EQ(h.status, 0) << c;
    EXPECT_EQ(h.out.rfind("usage: servdb " + c + " ", 0), 0u) << c;
  }
}

TEST(Cli, CommandLineForms) {
  TempDir dir;
  const std::string src = dir.file("services"), db = dir.file("db"),
                    out = dir.file("out");
  write_file(src, kServices);
  ASSERT_EQ(servdb(dir, "build -o " + db + " " + src).status, 0);
  const std::string ssh = "ssh                   22/tcp";
  const std::string try_lookup = "Try 'servdb lookup --help'.";
  const std::string try_build = "Try 'servdb build --help'.";
  const std::string try_top = "Try 'servdb --help'.";
  struct {
    std::string args;
    int status;
    std::string out;   // the first line of standard output starts so
    std::string err;   // the first line of standard error starts so
    std::string hint;  // the second line of a usage error, its last
  } cases[] = {
      // The command's own options.
      {"--version", 0, "servdb " SERVDB_VERSION_STRING, "", ""},
      {"-V", 0, "servdb " SERVDB_VERSION_STRING, "", ""},
      {"lookup --version", 0, "servdb " SERVDB_VERSION_STRING, "", ""},
      {"--help", 0, "usage: servdb COMMAND", "", ""},
      {"-h", 0, "usage: servdb COMMAND", "", ""},
      {"help", 0, "usage: servdb COMMAND", "", ""},
      {"help build", 0, "usage: servdb build ", "", ""},
      {"build --help", 0, "usage: servdb build ", "", ""},
      {"check -h", 0, "usage: servdb check ", "", ""},
      {"dump --he", 0, "usage: servdb dump ", "", ""},
      {"", 1, "", "servdb: no command given", try_top},
      {"frobnicate", 1, "", "servdb: unknown command 'frobnicate'", try_top},
      {"--frob", 1, "", "servdb: unrecognized option '--frob'", try_top},
      {"help frob", 1, "", "servdb: unknown command 'frob'",
       "Try 'servdb help --help'."},
      // Option arguments, attached or not, long names and their prefixes,
      // options after operands, and "--".
      {"lookup -d " + db + " ssh", 0, ssh, "", ""},
      {"lookup -d" + db + " ssh", 0, ssh, "", ""},
      {"lookup --database=" + db + " ssh", 0, ssh, "", ""},
      {"lookup --database " + db + " ssh", 0, ssh, "", ""},
      {"lookup --data=" + db + " ssh", 0, ssh, "", ""},
      {"lookup ssh -d " + src, 0, ssh, "", ""},
      {"lookup -d " + db, 0, "http                  80/tcp www www-http", "",
       ""},
      {"lookup -d " + db + " -- -1", 1, "",
       "servdb: port -1 is out of range (0-65535)", try_lookup},
      {"lookup -d " + db + " -- -d", 2, "", "", ""},
      {"lookup -x ssh", 1, "", "servdb: invalid option -- 'x'", try_lookup},
      {"lookup -d", 1, "", "servdb: option requires an argument -- 'd'",
       try_lookup},
      {"lookup --database", 1, "",
       "servdb: option '--database' requires an argument", try_lookup},
      {"lookup --bogus", 1, "", "servdb: unrecognized option '--bogus'",
       try_lookup},
      {"lookup -d " + dir.file("missing") + " ssh", 1, "",
       "servdb: " + dir.file("missing") + ": No such file or directory", ""},
      {"build --strict=yes", 1, "",
       "servdb: option '--strict' doesn't allow an argument", try_build},
      {"build --ver", 1, "",
       "servdb: option '--ver' is ambiguous; possibilities: '--verbose' "
       "'--version'",
       try_build},
      {"build -o", 1, "", "servdb: option requires an argument -- 'o'",
       try_build},
      {"build -o " + out + " " + src + " x", 1, "", "servdb: extra operand 'x'",
       try_build},
      {"build --output=" + out + " " + src, 0, out + ": 5 entries, ",
       "servdb: " + src + ":5: port above 65535", ""},
      {"build -qo" + out + " " + src, 0, "",
       "servdb: " + src + ":5: port above 65535", ""},
      {"build --until-current -o " + out + " -", 1, "",
       "servdb: --until-current needs a SOURCE file: standard input is read "
       "once",
       try_build},
      {"build -o " + out + " " + src + " --str", 1, "",
       "servdb: " + src + ":5: port above 65535", ""},
      {"build " + dir.file("missing") + " -o " + out, 1, "",
       "servdb: " + dir.file("missing") + ": No such file or directory", ""},
      {"check a b", 1, "", "servdb: extra operand 'b'",
       "Try 'servdb check --help'."},
      // -q: the exit status alone; a file it cannot read is still said.
      {"check -q " + src, 1, "", "", ""},
      {"check --quiet " + db + " -d " + db, 1, "",
       "servdb: a DATABASE to check takes no SOURCE",
       "Try 'servdb check --help'."},
      {"check -q -d " + db, 0, "", "", ""},
      {"check -q -d " + src, 1, "", "", ""},
      {"check -q " + dir.file("missing"), 1, "",
       "servdb: " + dir.file("missing") + ": No such file or directory", ""},
      {"check -q --json " + src, 1, "",
       "servdb: --quiet and --json exclude each other",
       "Try 'servdb check --help'."},
      {"check --json -d " + db, 0, "{\"database\": \"" + db + "\"", "", ""},
      {"lookup --json -d " + db + " ssh", 0, "[", "", ""},
      {"lookup -q ssh", 1, "", "servdb: invalid option -- 'q'", try_lookup},
      {"dump --json=yes", 1, "",
       "servdb: option '--json' doesn't allow an argument",
       "Try 'servdb dump --help'."},
      {"check -- -x", 1, "", "servdb: -x: No such file or directory", ""},
      {"dump -d " + db + " extra", 1, "", "servdb: extra operand 'extra'",
       "Try 'servdb dump --help'."},
      {"dump -d " + dir.file("missing"), 1, "",
       "servdb: " + dir.file("missing") + ": No such file or directory", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("servdb " + c.args);
    Result r = servdb(dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(first_line(r.out).substr(0, c.out.size()), c.out) << r.out;
    EXPECT_EQ(c.out.empty(), r.out.empty()) << r.out;
    EXPECT_EQ(first_line(r.err).substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(c.err.empty(), r.err.empty()) << r.err;
    if (!c.hint.empty()) {
      EXPECT_EQ(r.err, first_line(r.err) + "\n" + c.hint + "\n");
    }
  }
}

// "-" is standard input, for check and build alike; so is a pipe.
TEST(Cli, StandardInputAsSource) {
  TempDir dir;
  const std::string src = dir.file("services"), db = dir.file("db");
  write_file(src, "ssh 22/tcp\nbad 1\n");
  auto sh = [&](const std::string &args) {
    std::string cmd = std::string(SERVDB_BINARY) + " " + args + " >" +
                      dir.file("o") + " 2>" + dir.file("e");
    int raw = std::system(cmd.c_str());
    return Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                  read_file(dir.file("o")), read_file(dir.file("e"))};
  };
  Result r = sh("check - < " + src);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "standard input: 2 lines, 1 entry, 1 error, 0 notes\n");
  EXPECT_EQ(r.err,
            "servdb: standard input:2: missing protocol after the port\n");
  r = sh("build -o " + db + " - < " + src);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(db + ": 1 entry, ", 0), 0u) << r.out;
  r = servdb(dir, "lookup -d " + db + " 22");
  EXPECT_EQ(r.out, "ssh                   22/tcp\n");
  // The output is never the file that standard input reads.
  r = sh("build --force -o " + db + " - < " + db);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "servdb: " + db +
                       ": is the source standard input; not "
                       "replaced\n");
}

// "-d -" reads a database or a services text from standard input, for
// lookup and dump, whether it is a file or a pipe.
TEST(Cli, StandardInputAsDatabase) {
  TempDir dir;
  const std::string src = dir.file("services"), db = dir.file("db"),
                    junk = dir.file("junk"), empty = dir.file("empty");
  write_file(src, "ssh 22/tcp\nhttp 80/tcp www\n");
  // A version this reader does not know (2 would be an old format).
  write_file(junk, std::string("SVDB\x04\0\0\0 and no more", 20));
  write_file(empty, "");
  ASSERT_EQ(servdb(dir, "build -q -o " + db + " " + src).status, 0);
  const std::string ssh = "ssh                   22/tcp\n",
                    www = "http                  80/tcp www\n";
  const struct {
    std::string input, args;
    int status;
    std::string out, err;
  } cases[] = {
      {src, "lookup -d - ssh www 80", 0, ssh + www + www, ""},
      {db, "lookup -d - ssh www 80", 0, ssh + www + www, ""},
      {src, "lookup --database=- nosuch ssh", 2, ssh, ""},
      {db, "lookup -d -", 0, ssh + www, ""},
      {src, "dump -d -", 0, "ssh\t22/tcp\nhttp\t80/tcp www\n", ""},
      {db, "dump -d -", 0, "ssh\t22/tcp\nhttp\t80/tcp www\n", ""},
      {empty, "lookup -d - ssh", 2, "", ""},
      {junk, "lookup -d - ssh", 1, "",
       "servdb: standard input: not a valid servdb database\n"},
      {junk, "dump -d -", 1, "",
       "servdb: standard input: not a valid servdb database\n"},
  };
  for (const auto &c : cases) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(c.args + (pipe ? " | " : " < ") + c.input);
      std::string run = std::string(SERVDB_BINARY) + " " + c.args + " >" +
                        dir.file("o") + " 2>" + dir.file("e");
      std::string cmd =
          pipe ? "cat " + c.input + " | " + run : run + " <" + c.input;
      int raw = std::system(cmd.c_str());
      EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == c.status);
      EXPECT_EQ(read_file(dir.file("o")), c.out);
      EXPECT_EQ(read_file(dir.file("e")), c.err);
    }
  }
}

// Errors are printed by check and build; notes by check, and by build only
// when asked. Only errors fail check and build --strict.
TEST(Cli, BuildAndCheckReportByFileAndLine) {
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src, kServices);
  std::string db = dir.file("db");
  const std::string error = "servdb: " + src + ":5: port above 65535\n";
  const std::string note =
      "servdb: " + src +
      ":6: note: www/tcp is already defined at line 2: this entry is not "
      "found by that name\n";
  Result r = servdb(dir, "build -o " + db + " " + src);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, error);
  EXPECT_EQ(r.out.rfind(db + ": 5 entries, ", 0), 0u) << r.out;
  EXPECT_FALSE(read_file(db).empty());
  r = servdb(dir, "build -v -o " + db + " " + src);
  EXPECT_EQ(r.err, error + note);

  r = servdb(dir, "check " + src);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error + note);
  EXPECT_EQ(r.out, src + ": 7 lines, 5 entries, 1 error, 1 note\n");

  // Notes alone pass, strict or not; the summary counts in the singular.
  write_file(src, "x 1/tcp\nx 2/tcp y\n");
  r = servdb(dir, "check " + src);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, src + ": 2 lines, 2 entries, 0 errors, 1 note\n");
  r = servdb(dir, "build --strict -o " + db + " " + src);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(servdb(dir, "lookup -d " + db + " y 2").out,
            "x                     2/tcp y\n"
            "x                     2/tcp y\n");

  write_file(src, "ok 1/tcp\n");
  r = servdb(dir, "check " + src);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, src + ": 1 line, 1 entry, 0 errors, 0 notes\n");
  r = servdb(dir, "build -o " + db + " " + src);
  EXPECT_EQ(r.out.rfind(db + ": 1 entry, 4 keys, ", 0), 0u) << r.out;
}

// Control bytes and broken UTF-8 from a file are escaped in messages;
// well-formed UTF-8 passes.
TEST(Cli, MessagesEscapeWhatTheFileHolds) {
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src,
             "a\x1b[2Jb 1/tcp\n"
             "n 2/tcp a\x1b[2Jb\n"
             "caf\xc3\xa9 3/tcp\n"
             "x 4/tcp caf\xc3\xa9 \xc2\x9b \xff\\\n"
             "y 5/tcp \xc2\x9b\n"
             "z 6/tcp \xff\\\n"
             "w 7/tcp \xed\xa0\x80\n"
             "v 8/tcp \xed\xa0\x80\n");
  Result r = servdb(dir, "check " + src);
  EXPECT_EQ(r.status, 0);
  const std::string at = "servdb: " + src + ":";
  const std::string note = " is already defined at line ";
  EXPECT_EQ(r.err, at + "2: note: a\\x1b[2Jb/tcp" + note + "1" +
                       ": this entry is not found by that name\n" + at +
                       "4: note: caf\xc3\xa9/tcp" + note + "3" +
                       ": this entry is not found by that name\n" + at +
                       "5: note: \\xc2\\x9b/tcp" + note + "4" +
                       ": this entry is not found by that name\n" + at +
                       "6: note: \\xff\\\\/tcp" + note + "4" +
                       ": this entry is not found by that name\n" + at +
                       "8: note: \\xed\\xa0\\x80/tcp" + note + "7" +
                       ": this entry is not found by that name\n");
}

// Runs `servdb ARGS` with a terminal as its standard output (and its
// standard error): what it printed there, the terminal's CR before each LF
// taken away.
Result servdb_on_terminal(const std::vector<std::string> &args) {
  std::vector<char *> argv = {const_cast<char *>(SERVDB_BINARY)};
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(SERVDB_BINARY, argv.data());
    _exit(127);
  }
  Result r{-1, "", ""};
  if (pid < 0) return r;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') r.out += buf[i];
  close(master);
  int raw;
  waitpid(pid, &raw, 0);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// On a terminal, entries are escaped as messages are; to a pipe or a file
// they stay the exact services syntax, which builds the same entries.
TEST(Cli, EntriesAreEscapedOnATerminal) {
  TempDir dir;
  const std::string src = dir.file("services"), db = dir.file("db");
  // Two entries: their names, what follows the port, and both escaped.
  const std::string name[2] = {"a\x1b[2Jb", "x\\y"},
                    rest[2] =
                        {"1/tcp c\x07"
                         "d caf\xc3\xa9",
                         "2/t\x01p \xc2\x9b"},
                    shown_name[2] = {"a\\x1b[2Jb", "x\\\\y"},
                    shown_rest[2] = {"1/tcp c\\x07d caf\xc3\xa9",
                                     "2/t\\x01p \\xc2\\x9b"};
  write_file(src,
             name[0] + " " + rest[0] + "\n" + name[1] + " " + rest[1] + "\n");
  ASSERT_EQ(servdb(dir, "build -q -o " + db + " " + src).status, 0);
  auto getent_line = [](const std::string &n, const std::string &r) {
    return n + std::string(n.size() < 21 ? 21 - n.size() : 0, ' ') + " " + r +
           "\n";
  };
  for (const std::string &form : {src, db}) {
    SCOPED_TRACE(form);
    Result r = servdb_on_terminal({"dump", "-d", form});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, shown_name[0] + "\t" + shown_rest[0] + "\n" +
                         shown_name[1] + "\t" + shown_rest[1] + "\n");
    r = servdb_on_terminal({"lookup", "-d", form, name[0], "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, getent_line(shown_name[0], shown_rest[0]) +
                         getent_line(shown_name[1], shown_rest[1]));
    r = servdb_on_terminal({"lookup", "-d", form});
    EXPECT_EQ(r.out, getent_line(shown_name[0], shown_rest[0]) +
                         getent_line(shown_name[1], shown_rest[1]));
    // Elsewhere, the bytes as they are.
    r = servdb(dir, "dump -d " + form);
    EXPECT_EQ(r.out, name[0] + "\t" + rest[0] + "\n" + name[1] + "\t" +
                         rest[1] + "\n");
    r = servdb(dir, "lookup -d " + form + " 1 2");
    EXPECT_EQ(r.out,
              getent_line(name[0], rest[0]) + getent_line(name[1], rest[1]));
  }
}

// status names its files as messages do, escaped.
TEST(Cli, StatusEscapesThePathsItNames) {
  TempDir dir;
  const std::string src = dir.file("ser\x1b[2Jvices"),
                    db = dir.file("d\x07\\b");
  write_file(src, "ssh 22/tcp\n");
  Result r = servdb(dir, "status -d " + db + " " + src);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "absent: no database at " + dir.file("d\\x07\\\\b") +
                       "; the text " + dir.file("ser\\x1b[2Jvices") +
                       " answers\n");
}

// "-o -" is refused: a database replaces a file atomically, and standard
// output is none. "./-" names a file "-".
TEST(Cli, BuildRefusesStandardOutputAsOutput) {
  TempDir dir;
  const std::string src = dir.file("services");
  write_file(src, "ssh 22/tcp\n");
  for (const char *args : {"-o -", "--output=-", "-o- -q"}) {
    SCOPED_TRACE(args);
    std::string cmd = "cd " + dir.file("") + " && " + SERVDB_BINARY +
                      " build " + args + " " + src + " >out 2>err";
    int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
    EXPECT_EQ(read_file(dir.file("err")),
              "servdb: OUTPUT '-': a database is not written to standard "
              "output (-o ./- names a file '-')\n"
              "Try 'servdb build --help'.\n");
    EXPECT_EQ(read_file(dir.file("out")), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("-")));
  }
  std::string cmd =
      "cd " + dir.file("") + " && " + SERVDB_BINARY + " build -q -o ./- " + src;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(servdb(dir, "lookup -d " + dir.file("-") + " 22").out,
            "ssh                   22/tcp\n");
}

// A failed build leaves the old database byte for byte.
TEST(Cli, FailedBuildKeepsTheOldDatabase) {
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src, "ssh 22/tcp\n");
  std::string db = dir.file("db");
  ASSERT_EQ(servdb(dir, "build -o " + db + " " + src).status, 0);
  const std::string old = read_file(db);

  write_file(src, kServices);  // has a warning
  Result r = servdb(dir, "build --strict -o " + db + " " + src);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not written"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(db), old);

  r = servdb(dir, "build -o " + db + " " + dir.file("missing"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(db), old);

  r = servdb(dir, "build -o " + dir.file("no/such/folder/db") + " " + src);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir.file("no/such/folder")), std::string::npos) << r.err;

  // A folder it may not write (root writes any): the database as it was,
  // and no temporary file beside it. The command's output is caught in
  // `dir`, which stays writable.
  if (geteuid() != 0) {
    namespace fs = std::filesystem;
    const std::string locked = dir.file("locked");
    fs::create_directory(locked);
    write_file(locked + "/db", old);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    r = servdb(dir, "build -o " + locked + "/db " + src);
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(locked), std::string::npos) << r.err;
    EXPECT_EQ(read_file(locked + "/db"), old);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(locked), fs::directory_iterator()),
        1);
    fs::remove_all(locked);
  }
  // Only the database and the source are left: no temporary file.
  size_t files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);

  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Two builds of one file, each process with its own random key for the
// writer's table, give the same bytes. A copy of the file (another inode,
// another ctime) gives the same database but for the source's identity in
// the header: the seed, the digest, the records and the slots are the same.
TEST(Cli, BuildsAreReproducible) {
  TempDir dir;
  std::string text = kServices;
  for (int i = 0; i < 3000; ++i)
    text += "gen" + std::to_string(i) + "\t" + std::to_string(1000 + i % 700) +
            "/" + (i % 3 ? "tcp" : "udp") + "\talias" + std::to_string(i) +
            " gen" + std::to_string(i / 2) + "\n";
  write_file(dir.file("services"), text);
  write_file(dir.file("copy"), text);
  for (auto [out, src] :
       {std::pair{"a", "services"}, {"b", "services"}, {"c", "copy"}})
    ASSERT_EQ(
        servdb(dir, "build -o " + dir.file(out) + " " + dir.file(src)).status,
        0)
        << out;
  std::string a = read_file(dir.file("a")), b = read_file(dir.file("b")),
              c = read_file(dir.file("c"));
  EXPECT_TRUE(a == b) << "two builds of one file differ";
  ASSERT_EQ(a.size(), c.size());
  // Nanoseconds of mtime and ctime; dev and ino; mtime and ctime seconds;
  // and the check of the header's block, which covers them.
  for (auto [from, to] :
       {std::pair{36, 44}, {64, 80}, {88, 104}, {4092, 4096}})
    for (int i = from; i < to; ++i) c[i] = a[i];
  EXPECT_TRUE(a == c) << "a copy of the file gives another database";
}

TEST(Cli, DumpListsEntriesInOrderFromEitherForm) {
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src, kServices);
  std::string db = dir.file("db");
  ASSERT_EQ(servdb(dir, "build -o " + db + " " + src).status, 0);
  const char want[] =
      "http\t80/tcp www www-http\n"
      "http\t80/udp www www-http\n"
      "ssh\t22/tcp\n"
      "www\t8080/tcp\n"
      "domain\t53/udp\n";
  EXPECT_EQ(servdb(dir, "dump -d " + src).out, want);
  EXPECT_EQ(servdb(dir, "dump -d " + db).out, want);
  // The dump is itself a services file that builds the same database.
  write_file(dir.file("again"), want);
  ASSERT_EQ(servdb(dir, "build -o " + dir.file("db2") + " " + dir.file("again"))
                .status,
            0);
  EXPECT_EQ(servdb(dir, "dump -d " + dir.file("db2")).out, want);
}

}  // namespace

namespace {

// A build replaces only a regular file, and a lost summary is a failure.
TEST(Cli, BuildRefusesWhatIsNotAFileAndLostOutput) {
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src, "ssh 22/tcp\n");
  std::string real = dir.file("real.cdb");
  ASSERT_EQ(servdb(dir, "build -o " + real + " " + src).status, 0);
  const std::string old = read_file(real);

  std::string link = dir.file("link.cdb"), fifo = dir.file("fifo");
  std::filesystem::create_symlink(real, link);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string &target : {link, fifo}) {
    Result r = servdb(dir, "build -o " + target + " " + src);
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(r.err,
              "servdb: " + target + ": not a regular file; not replaced\n");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(read_file(real), old);

  if (std::filesystem::exists("/dev/full")) {
    std::string cmd = std::string(SERVDB_BINARY) + " build -o " + real + " " +
                      src + " >/dev/full 2>/dev/null";
    int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
  }
}

}  // namespace

namespace {

// `build` never replaces its own source, and replaces a file that is not a
// servdb database only with --force, unless it is empty.
TEST(Cli, BuildRefusesTheSourceAndOtherFiles) {
  TempDir dir;
  const std::string src = dir.file("services"), other = dir.file("other"),
                    empty = dir.file("empty"), one = dir.file("one");
  const std::string text = "ssh 22/tcp\n";
  write_file(src, text);
  write_file(other, "http 80/tcp\n");
  write_file(empty, "");  // holds nothing to lose
  write_file(one, "\n");
  std::filesystem::create_hard_link(src, dir.file("hardlink"));
  const std::string db = dir.file("db");
  ASSERT_EQ(servdb(dir, "build -o " + db + " " + src).status, 0);
  const std::string same = ": is the source " + src + "; not replaced\n";
  const std::string not_db =
      ": not a servdb database; not replaced (--force replaces it)\n";
  struct {
    std::string args, output, err_tail;
    int status;
  } cases[] = {
      {"build -o " + src + " " + src, src, same, 1},
      {"build --force -o " + src + " " + src, src, same, 1},
      {"build -o " + dir.file("hardlink") + " " + src, dir.file("hardlink"),
       same, 1},
      {"build -o " + other + " " + src, other, not_db, 1},
      {"build -o " + db + " " + src, db, "", 0},  // a database: replaced
      {"build -o " + one + " " + src, one, not_db, 1},
      {"build -o " + empty + " " + src, empty, "", 0},
      {"build --force -o " + other + " " + src, other, "", 0},
  };
  for (const auto &c : cases) {
    const std::string before = read_file(c.output);
    Result r = servdb(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    if (c.status != 0) {
      EXPECT_EQ(r.err, "servdb: " + c.output + c.err_tail) << c.args;
      EXPECT_EQ(read_file(c.output), before) << c.args;
    } else {
      EXPECT_EQ(r.err, "") << c.args;
      EXPECT_EQ(read_file(c.output), read_file(db)) << c.args;
    }
  }
  EXPECT_EQ(read_file(src), text);
}

// A failed write of the output is a failure of the command.
TEST(Cli, LostOutputFailsLookupAndDump) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src, kServices);
  for (const std::string &args : {"dump -d " + src, "lookup -d " + src + " ssh",
                                  "lookup -d " + src + " ssh nosuch"}) {
    std::string cmd = std::string(SERVDB_BINARY) + " " + args +
                      " >/dev/full 2>" + dir.file("err");
    int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << args;
    EXPECT_EQ(
        read_file(dir.file("err")),
        std::string("servdb: standard output: ") + strerror(ENOSPC) + "\n")
        << args;
  }
}

// Pipes given with -d are read as streams, and as SOURCE too.
TEST(Cli, PipesAreReadAsStreams) {
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src, kServices);
  struct {
    std::string cmd, out;
    int status;
  } cases[] = {
      {"lookup -d /dev/stdin ssh http/udp domain < " + src,
       "ssh                   22/tcp\n"
       "http                  80/udp www www-http\n"
       "domain                53/udp\n",
       0},
      {"dump -d /dev/stdin < " + src, "", 0},
      {"check /dev/stdin < " + src, "", 1},
  };
  for (const auto &c : cases) {
    std::string cmd = "cat " + src + " | " + SERVDB_BINARY + " " +
                      c.cmd.substr(0, c.cmd.find(" <")) + " >" +
                      dir.file("out") + " 2>" + dir.file("err");
    int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == c.status)
        << c.cmd << ": " << read_file(dir.file("err"));
    if (!c.out.empty()) {
      EXPECT_EQ(read_file(dir.file("out")), c.out);
    }
  }
  EXPECT_EQ(read_file(dir.file("out")),
            "/dev/stdin: 7 lines, 5 entries, 1 error, 1 note\n");
}

// The default database's missing folders are made by build, readable by
// all whatever the umask, as the database is.
TEST(Cli, BuildMakesTheDefaultFoldersReadable) {
  TempDir dir;
  std::string src = dir.file("services");
  write_file(src, kServices);
  const std::filesystem::path db = SERVDB_TESTPATHS_DATABASE;
  const std::filesystem::path top = db.parent_path().parent_path();
  std::filesystem::remove_all(top);
  mode_t old = umask(077);
  Result r = servdb_test::run(dir, SERVDB_TESTPATHS_BINARY, {"build", src});
  umask(old);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  for (const std::filesystem::path &folder : {top, db.parent_path()}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::filesystem::remove_all(top);
}

// The machine's own services file has no errors, whatever notes it has.
TEST(Cli, TheSystemServicesFilePasses) {
  if (!std::filesystem::exists("/etc/services"))
    GTEST_SKIP() << "no /etc/services";
  TempDir dir;
  Result r = servdb(dir, "check /etc/services");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(", 0 errors, "), std::string::npos) << r.out;
  r = servdb(dir, "build --strict -o " + dir.file("db") + " /etc/services");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The help, servdb(1) and the README name the same commands and options.
TEST(Cli, HelpManualAndReadmeAgree) {
  TempDir dir;
  const std::string man = read_file(SERVDB_SOURCE_DIR "/man/servdb.1");
  const std::string readme = read_file(SERVDB_SOURCE_DIR "/README.md");
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(readme.empty());
  // The commands: the indented words of the top-level help that lead a line.
  std::vector<std::string> commands;
  std::string help = servdb(dir, "--help").out;
  for (size_t at = 0; at < help.size(); at = help.find('\n', at) + 1) {
    if (help.compare(at, 2, "  ") != 0 || help[at + 2] == '-' ||
        help[at + 2] == ' ')
      continue;
    size_t end = help.find(' ', at + 2);
    commands.push_back(help.substr(at + 2, end - at - 2));
  }
  ASSERT_GE(commands.size(), 5u) << help;
  for (const std::string &c : commands) {
    SCOPED_TRACE(c);
    EXPECT_NE(man.find(".SY \"servdb " + c + "\""), std::string::npos);
    EXPECT_NE(man.find(".B " + c + "\n"), std::string::npos);
    EXPECT_NE(readme.find("servdb " + c), std::string::npos);
    // Each option of the command's help, long and short, in both.
    std::string usage = servdb(dir, c + " --help").out;
    for (size_t at = usage.find("--"); at != std::string::npos;
         at = usage.find("--", at + 2)) {
      size_t end = usage.find_first_of(" =,.\n]", at);
      std::string opt = usage.substr(at, end - at);
      if (opt == "--" || opt == "--help") continue;
      EXPECT_NE(man.find("\\-\\-" + opt.substr(2)), std::string::npos) << opt;
      EXPECT_NE(readme.find(opt), std::string::npos) << opt;
    }
  }
}

}  // namespace
