// servdb status: its verdict, reason and exit code in each state of the two
// files, and, at the default locations of a library built to find them in
// the build tree, agreement with the form a fresh state opens.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

using servdb_test::read_file;
using servdb_test::servdb;
using servdb_test::set_mtime;
using servdb_test::TempDir;
using servdb_test::write_file;

namespace fs = std::filesystem;

// The two files a case is about.
struct Files {
  std::string src, db;
};

constexpr time_t kBuilt = 1000000000;  // the source's mtime at build time
// 2040-01-01: past the end of a 32-bit time_t.
constexpr time_t kAfter2038 = 2208988800;
static_assert(kAfter2038 > 0, "time_t ends in 2038: build with _TIME_BITS=64");

// The source as the database is built from it.
void text(const Files &f, const std::string &content = "svc 1/tcp\n") {
  write_file(f.src, content);
  set_mtime(f.src, kBuilt);
}

// `servdb build`, which must succeed.
void build(const Files &f) {
  servdb_test::Run r = servdb(TempDir(), {"build", "-o", f.db, f.src});
  ASSERT_EQ(r.status, 0) << r.err;
}

// A database built from a stream of `content`: it records the size and
// the digest of the bytes alone.
void build_stream(const Files &f, const std::string &content) {
  servdb_test::build_db_text(content, f.db);
}

// Replaces the database's bytes with `change(bytes)`.
void edit_db(const Files &f, const std::function<void(std::string *)> &change) {
  std::string bytes = read_file(f.db);
  change(&bytes);
  write_file(f.db, bytes);
}

// The database made to record the source's stat as it is now, as a build
// would have recorded it had the source been rewritten (same size) within
// the tick of its last change, and its modification time set `built_ns`
// past that change: 0 for a build made within the tick (by a builder that
// did not wait it out), three seconds for one made after it.
void record_stat_now(const Files &f, int64_t built_ns) {
  struct stat st;
  ASSERT_EQ(stat(f.src.c_str(), &st), 0);
  edit_db(f, [&](std::string *b) {
    auto put64 = [&](size_t at, uint64_t v) {
      servdb_test::put_le32(b, at, uint32_t(v));
      servdb_test::put_le32(b, at + 4, uint32_t(v >> 32));
    };
    put64(64, uint64_t(st.st_dev));
    put64(72, uint64_t(st.st_ino));
    put64(80, uint64_t(st.st_size));
    put64(88, uint64_t(st.st_mtim.tv_sec));
    servdb_test::put_le32(b, 36, uint32_t(st.st_mtim.tv_nsec));
    put64(96, uint64_t(st.st_ctim.tv_sec));
    servdb_test::put_le32(b, 40, uint32_t(st.st_ctim.tv_nsec));
    servdb_test::db_fix_blocks(b);
  });
  int64_t at = int64_t(st.st_ctim.tv_nsec) + built_ns;
  set_mtime(f.db, st.st_ctim.tv_sec + at / 1000000000, at % 1000000000);
}

struct Case {
  const char *name;
  std::function<void(const Files &)> make;
  int code;
  // How the line starts, and a part of the rest; {db} and {src} stand for
  // the files' paths.
  const char *start;
  const char *also = "";
  bool needs_permissions = false;  // chmod takes nothing from root
};

const Case kCases[] = {
    {"Current",
     [](const Files &f) {
       text(f);
       build(f);
     },
     0, "current: {db} answers (built ", "from {src}; 1 entry, 4 keys)"},
    // Times are compared whole: an equal stat, not the digest, decides.
    {"CurrentWithSourceDatedAfter2038",
     [](const Files &f) {
       text(f);
       set_mtime(f.src, kAfter2038);
       build(f);
     },
     0, "current: {db} answers (built ", "from {src}; 1 entry, 4 keys)"},
    {"CurrentWithoutSource",
     [](const Files &f) {
       text(f);
       build(f);
       fs::remove(f.src);
     },
     0, "current: {db} answers alone: there is no {src} (built ",
     "1 entry, 4 keys)"},
    // The identity differs, the bytes do not: the digest keeps it current.
    {"CurrentAfterTouch",
     [](const Files &f) {
       text(f);
       build(f);
       set_mtime(f.src, kBuilt + 7);
     },
     0, "current: {db} answers (built ", "holds the same bytes"},
    {"CurrentAfterReplaceBySameBytes",
     [](const Files &f) {
       text(f);
       build(f);
       write_file(f.src + ".new", "svc 1/tcp\n");
       fs::rename(f.src + ".new", f.src);
     },
     0, "current: {db} answers (built ", "holds the same bytes"},
    {"CurrentFromStream",
     [](const Files &f) {
       text(f);
       build_stream(f, "svc 1/tcp\n");
     },
     0, "current: {db} answers (built ",
     "from standard input, byte for byte what {src} holds"},
    {"StaleFromStream",
     [](const Files &f) {
       text(f);
       build_stream(f, "svc 9/tcp\n");
     },
     2,
     "stale: {db} was built from standard input and {src} holds other bytes "
     "(same size); the text {src} answers"},
    {"StaleAfterSameSizeEdit",
     [](const Files &f) {
       text(f);
       build(f);
       write_file(f.src, "svc 2/tcp\n");
       set_mtime(f.src, kBuilt + 1);
     },
     2,
     "stale: {src} was modified since {db} was built (same size, other bytes; "
     "modified 2001-09-09T01:46:41Z); the text {src} answers"},
    // The seconds are those recorded: the nanoseconds alone tell the edit.
    {"StaleAfterSameSizeEditInTheSameSecond",
     [](const Files &f) {
       text(f);
       build(f);
       write_file(f.src, "svc 2/tcp\n");
       set_mtime(f.src, kBuilt, 5);
     },
     2,
     "stale: {src} was modified since {db} was built (same size, other bytes; "
     "modified 2001-09-09T01:46:40Z); the text {src} answers"},
    // Only the ctime tells this one; the digest then decides.
    {"StaleAfterEditThatRestoresTheMtime",
     [](const Files &f) {
       text(f);
       build(f);
       write_file(f.src, "svc 2/tcp\n");
       set_mtime(f.src, kBuilt);
     },
     2,
     "stale: {src} was rewritten since {db} was built (same size and "
     "modification time, other bytes)"},
    // The stat is as recorded, but the database was written within the
    // tick of that change: a rewrite in the same tick would have left it so.
    {"StaleAfterRewriteWithinTheTick",
     [](const Files &f) {
       text(f);
       build(f);
       write_file(f.src, "svc 2/tcp\n");
       set_mtime(f.src, kBuilt);
       record_stat_now(f, 0);
     },
     2,
     "stale: {src} was rewritten since {db} was built (same size and times, "
     "within one tick of its file system's clock; other bytes); the text "
     "{src} answers"},
    // Written after the tick, the database trusts the stat alone: the bytes
    // (other ones, here) are not read.
    {"CurrentByStatOnceTheTickHasPassed",
     [](const Files &f) {
       text(f);
       build(f);
       write_file(f.src, "svc 2/tcp\n");
       set_mtime(f.src, kBuilt);
       record_stat_now(f, 3000000000);
     },
     0, "current: {db} answers (built ", "from {src}; 1 entry, 4 keys)"},
    {"StaleAfterSizeChange",
     [](const Files &f) {
       text(f);
       build(f);
       write_file(f.src, "svc 22/tcp\n");
       set_mtime(f.src, kBuilt);
     },
     2,
     "stale: {src} changed size since {db} was built (10 bytes then, 11 "
     "now); the text {src} answers"},
    {"StaleAfterReplace",
     [](const Files &f) {
       text(f);
       build(f);
       write_file(f.src + ".new", "svc 2/tcp\n");
       set_mtime(f.src + ".new", kBuilt);
       fs::rename(f.src + ".new", f.src);
     },
     2,
     "stale: {src} was replaced since {db} was built (another file, same "
     "size, other bytes); the text {src} answers"},
    {"Absent", [](const Files &f) { text(f); }, 3,
     "absent: no database at {db}; the text {src} answers"},
    {"AbsentWithoutSource", [](const Files &) {}, 3,
     "absent: no database at {db}; there is no {src} either: lookups find "
     "nothing"},
    {"DamagedGarbage",
     [](const Files &f) {
       text(f);
       write_file(f.db, "svc 7/tcp\n");  // a text is no database
     },
     4, "damaged: {db}: not a valid servdb database; the text {src} answers"},
    {"DamagedEmpty",
     [](const Files &f) {
       text(f);
       write_file(f.db, "");
     },
     4, "damaged: {db}: not a valid servdb database; the text {src} answers"},
    {"DamagedTruncated",
     [](const Files &f) {
       text(f);
       build(f);
       edit_db(f, [](std::string *b) { b->resize(b->size() - 1); });
     },
     4, "damaged: {db}: not a valid servdb database; the text {src} answers"},
    {"DamagedHeaderOnly",
     [](const Files &f) {
       text(f);
       build(f);
       edit_db(f, [](std::string *b) { b->resize(40); });
     },
     4, "damaged: {db}: not a valid servdb database"},
    {"DamagedOldFormat",
     [](const Files &f) {
       text(f);
       build(f);
       edit_db(f, [](std::string *b) { (*b)[4] = 1; });  // version 1
     },
     4, "damaged: {db}: old format; run servdb build; the text {src} answers"},
    // Nothing waits for a writer that never comes.
    {"DamagedFifo",
     [](const Files &f) {
       text(f);
       ASSERT_EQ(mkfifo(f.db.c_str(), 0644), 0);
     },
     4, "damaged: {db}: "},
    {"DamagedWithoutSource",
     [](const Files &f) { write_file(f.db, "garbage"); }, 4,
     "damaged: {db}: not a valid servdb database; there is no {src} either: "
     "lookups find nothing"},
    {"UnreadableDatabaseIsADirectory",
     [](const Files &f) {
       text(f);
       fs::create_directory(f.db);
     },
     5, "unreadable: {db}: Is a directory; the text {src} answers"},
    {"UnreadableDatabase",
     [](const Files &f) {
       text(f);
       build(f);
       fs::permissions(f.db, fs::perms::none);
     },
     5, "unreadable: {db}: Permission denied; the text {src} answers", "",
     true},
    {"UnreadableSourceIsADirectory",
     [](const Files &f) {
       text(f);
       build(f);
       fs::remove(f.src);
       fs::create_directory(f.src);
     },
     5,
     "unreadable: {src}: Is a directory; lookups fail ({db} is not used "
     "while {src} cannot be checked)"},
    {"UnreadableSourceWithoutDatabase",
     [](const Files &f) { fs::create_directory(f.src); }, 5,
     "unreadable: {src}: Is a directory; lookups fail (no database at {db})"},
    {"UnreadableStaleSource",
     [](const Files &f) {
       text(f);
       build(f);
       write_file(f.src, "svc 22/tcp\n");
       fs::permissions(f.src, fs::perms::none);
     },
     5, "unreadable: {src}: Permission denied; lookups fail", "", true},
};

std::string subst(std::string s, const Files &f) {
  for (auto [key, value] : {std::pair{"{db}", &f.db}, {"{src}", &f.src}})
    for (size_t at; (at = s.find(key)) != std::string::npos;)
      s.replace(at, strlen(key), *value);
  return s;
}

#ifdef SERVDB_PYTHON
// What Python's json module reads in status --json: the state, who answers,
// the message, and "built entries keys" or "-", one a line.
std::string python_reads(const std::string &json) {
  TempDir dir;
  write_file(dir.file("status.json"), json);
  servdb_test::Run r = servdb_test::run(
      dir, SERVDB_PYTHON,
      {"-c",
       "import json, sys\n"
       "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
       "figures = ('%s %d %d' % (d['built'], d['entries'], d['keys'])\n"
       "           if 'built' in d else '-')\n"
       "for v in (d['state'], d['answers'], d['message'], figures):\n"
       "  sys.stdout.buffer.write(v.encode() + b'\\n')\n",
       dir.file("status.json")});
  EXPECT_EQ(r.status, 0) << r.err << json;
  return r.out;
}
#endif

// Runs status on `f` and checks the line and the exit code against `c`;
// then that -q says it by the exit code alone and --json as the line does.
// Returns the line.
std::string expect_status(const Case &c, const Files &f) {
  servdb_test::Run r = servdb(TempDir(), {"status", "-d", f.db, f.src});
  EXPECT_EQ(r.status, c.code) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(subst(c.start, f))) << r.out;
  EXPECT_NE(r.out.find(subst(c.also, f)), std::string::npos) << r.out;
  // One line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;

  servdb_test::Run q = servdb(TempDir(), {"status", "-q", "-d", f.db, f.src});
  EXPECT_EQ(q.status, c.code);
  EXPECT_EQ(q.out + q.err, "");
#ifdef SERVDB_PYTHON
  servdb_test::Run j =
      servdb(TempDir(), {"status", "--json", "-d", f.db, f.src});
  EXPECT_EQ(j.status, c.code) << j.err;
  EXPECT_EQ(j.out.find('\n'), j.out.size() - 1) << j.out;  // one line
  const std::string line = r.out.substr(0, r.out.size() - 1);
  std::vector<std::string> got;
  const std::string read = python_reads(j.out);
  for (size_t at = 0, end; (end = read.find('\n', at)) != std::string::npos;
       at = end + 1)
    got.push_back(read.substr(at, end - at));
  got.resize(4);  // a missing line shows as ""
  EXPECT_EQ(got[0], line.substr(0, line.find(':')));
  EXPECT_EQ(got[1],
            c.code == 0 ? "database"
            : line.find(subst("; the text {src} answers", f)) !=
                    std::string::npos
                ? "text"
                : "nothing");
  EXPECT_EQ(got[2], line);
  // A valid database's figures: as the line gives them when it answers.
  const bool valid = c.code == 0 || c.code == 2 ||
                     line.find(" is not used while ") != std::string::npos;
  if (size_t at = line.find("(built "); at != std::string::npos) {
    std::vector<std::string> w =
        servdb_test::words(line.substr(line.rfind("; ") + 2));
    EXPECT_EQ(got[3], line.substr(at + 7, 20) + " " + w.at(0) + " " + w.at(2));
  } else {
    EXPECT_EQ(got[3] != "-", valid) << got[3];
  }
#endif
  return r.out;
}

std::string case_name(const testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

// Root reads a file of mode 000 all the same.
bool permissions_apply(const Case &c) {
  return !c.needs_permissions || geteuid() != 0;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Status : public testing::TestWithParam<Case> {};

TEST_P(Status, SaysTheStateAndWhy) {
  const Case &c = GetParam();
  if (!permissions_apply(c)) GTEST_SKIP() << "as root, mode 000 denies nothing";
  TempDir dir;
  Files f{dir.file("services"), dir.file("services.cdb")};
  c.make(f);
  expect_status(c, f);
}

INSTANTIATE_TEST_SUITE_P(States, Status, testing::ValuesIn(kCases), case_name);

// What a fresh state at the default locations does: the form it opens, and
// the port it finds for svc/tcp (-1: none).
struct Fresh {
  int form;
  int port;
};

Fresh fresh_default() {
  struct servent_data sd = {};
  struct servent se;
  Fresh got{0, -1};
  if (setservent_r(1, &sd) == 0)
    got.form = sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE);
  if (getservbyname_r("svc", "tcp", &se, &sd) != nullptr)
    got.port = ntohs(uint16_t(se.s_port));
  endservent_r(&sd);
  return got;
}

// The port that `path` itself, opened by name, gives svc/tcp.
int port_in(const std::string &path) {
  struct servent_data sd = {};
  struct servent se;
  int port = -1;
  if (servent_open(&sd, path.c_str()) == 0 &&
      getservbyname_r("svc", "tcp", &se, &sd) != nullptr)
    port = ntohs(uint16_t(se.s_port));
  endservent_r(&sd);
  return port;
}

class StatusAtDefaults : public testing::TestWithParam<Case> {
 protected:
  const Files f{SERVDB_TEST_SERVICES, SERVDB_TEST_DATABASE};
  void SetUp() override {
    TearDown();
    fs::create_directories(fs::path(f.db).parent_path());
  }
  void TearDown() override {
    for (const std::string &p : {f.src, f.db}) {
      std::error_code ec;
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(p, ec);
    }
  }
};

// The form status names is the one that answers: the database, the text,
// or neither.
TEST_P(StatusAtDefaults, NamesTheFormThatAnswers) {
  const Case &c = GetParam();
  if (!permissions_apply(c)) GTEST_SKIP() << "as root, mode 000 denies nothing";
  c.make(f);
  std::string line = expect_status(c, f);
  Fresh got = fresh_default();
  if (c.code == 0) {
    EXPECT_EQ(got.form, SERVENT_CDB) << line;
    EXPECT_EQ(got.port, port_in(f.db)) << line;
  } else if (line.find(subst("; the text {src} answers", f)) !=
             std::string::npos) {
    EXPECT_EQ(got.form, SERVENT_PLAINFILE) << line;
    EXPECT_EQ(got.port, port_in(f.src)) << line;
    EXPECT_NE(got.port, -1) << line;
  } else {
    ASSERT_TRUE(line.find("lookups fail") != std::string::npos ||
                line.find("lookups find nothing") != std::string::npos)
        << line;
    EXPECT_NE(got.form, SERVENT_CDB) << line;
    EXPECT_EQ(got.port, -1) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(States, StatusAtDefaults, testing::ValuesIn(kCases),
                         case_name);

// The keys status counts in the file are the ones build stored: aliases,
// with and without protocol, ports, less the names an earlier line took.
TEST(StatusFigures, EntriesAndKeysAreThoseBuildReports) {
  TempDir dir;
  Files f{dir.file("services"), dir.file("services.cdb")};
  write_file(f.src,
             "svc 1/tcp a1 a2\n"
             "svc 1/udp a1\n"
             "other 2/tcp svc\n"  // svc/tcp is taken: one key fewer
             "bad line\n");
  servdb_test::Run b = servdb(TempDir(), {"build", "-o", f.db, f.src});
  ASSERT_EQ(b.status, 0) << b.err;
  // "DB: 3 entries, K keys, B bytes"
  std::string figures = b.out.substr(b.out.find(": ") + 2);
  figures.resize(figures.rfind(','));
  servdb_test::Run r = servdb(TempDir(), {"status", "-d", f.db, f.src});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("; " + figures + ")"), std::string::npos)
      << r.out << " against " << b.out;
}

// The build time is the database file's modification time, in UTC.
TEST(StatusFigures, BuiltIsTheDatabasesMtimeInUtc) {
  TempDir dir;
  Files f{dir.file("services"), dir.file("services.cdb")};
  text(f);
  build(f);
  set_mtime(f.db, 1234567890);
  servdb_test::Run r = servdb(TempDir(), {"status", "-d", f.db, f.src});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(built 2009-02-13T23:31:30Z from "), std::string::npos)
      << r.out;
}

// The command line: each form, its exit code, and the first line it prints
// (on standard output, else standard error).
TEST(StatusCommandLine, FormsAndExitCodes) {
  TempDir dir;
  Files f{dir.file("services"), dir.file("services.cdb")};
  text(f);
  build(f);
  struct {
    std::vector<std::string> args;
    int code;
    std::string first;
  } cases[] = {
      {{"--help"}, 0, "usage: servdb status [-q | --json] [-d DATABASE]"},
      {{"-h"}, 0, "usage: servdb status [-q | --json] [-d DATABASE]"},
      {{"-d", f.db, f.src}, 0, "current: " + f.db},
      {{"-d" + f.db, f.src}, 0, "current: " + f.db},
      {{"-d", f.db, "--", f.src}, 0, "current: " + f.db},
      {{"-d", f.db, dir.file("none")},
       0,
       "current: " + f.db + " answers alone"},
      {{"-d", dir.file("none"), f.src}, 3, "absent: no database at "},
      {{"--database=" + f.db, f.src}, 0, "current: " + f.db},
      {{"--database", f.db, f.src}, 0, "current: " + f.db},
      {{f.src, "-d", f.db}, 0, "current: " + f.db},
      {{"-d"}, 1, "servdb: option requires an argument -- 'd'"},
      {{"-x"}, 1, "servdb: invalid option -- 'x'"},
      {{"-q", "--json"}, 1, "servdb: --quiet and --json exclude each other"},
      {{"--js", "-d", f.db, f.src}, 0, "{\"state\": \"current\", "},
      {{"-d", f.db, f.src, f.src}, 1, "servdb: extra operand '" + f.src + "'"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "status");
    servdb_test::Run r = servdb(TempDir(), args);
    const std::string &shown = r.out.empty() ? r.err : r.out;
    std::string desc;
    for (const std::string &a : args) desc += a + " ";
    EXPECT_EQ(r.status, c.code) << desc << r.err;
    EXPECT_EQ(shown.substr(0, shown.find('\n')).substr(0, c.first.size()),
              c.first)
        << desc;
    // A usage error is one line and a hint.
    if (c.code == 1) {
      EXPECT_EQ(r.out, "") << desc;
      EXPECT_EQ(r.err.substr(r.err.find('\n') + 1),
                "Try 'servdb status --help'.\n")
          << desc;
    }
  }
}

// How long after a stamp a change may still get it: a tick of the clock for
// a stamp of nanoseconds, 10^k ns for one of k trailing zeros, a second for
// an odd whole second and two for an even one (FAT keeps two). A stamp
// ahead of the clock counts in full.
TEST(Stamps, AChangeGetsTheSameStampOnlyWithinItsSpan) {
  constexpr int64_t kSec = 1000000000;
  const struct {
    int64_t sec;
    uint32_t nsec;
    struct timespec at;
    int64_t left;
  } cases[] = {
      {100, 123456789, {100, 123456789}, 1},
      {100, 123456789, {100, 123456790}, 0},
      {100, 123456789, {100, 123456788}, 2},
      {100, 123456000, {100, 123456000}, 1000},
      {100, 123456000, {100, 123456999}, 1},
      {100, 123456000, {100, 123457000}, 0},
      {101, 0, {101, 0}, kSec},
      {101, 0, {101, 999999999}, 1},
      {101, 0, {102, 0}, 0},
      {100, 0, {101, 999999999}, 1},
      {100, 0, {102, 0}, 0},
      {100, 0, {103, 5}, 0},
      {-3, 0, {-3, 0}, kSec},
      {100, 500000000, {99, 0}, kSec + 500000000 + 100000000},
      {100, 0, {96, 999999999}, INT64_MAX},
  };
  for (const auto &c : cases)
    EXPECT_EQ(servdb::restamp_ns(c.sec, c.nsec, c.at), c.left)
        << c.sec << "." << c.nsec << " at " << c.at.tv_sec << "."
        << c.at.tv_nsec;
}

}  // namespace
