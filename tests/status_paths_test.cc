// servdb status at the edges of its output and of its SOURCE path: a line
// that cannot be written is a failure whatever the verdict, and a SOURCE
// under a regular file is absent, as the library's rule sees it.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "test_util.h"

namespace {

using servdb_test::TempDir;
using servdb_test::write_file;

// The two files, and a database built from the first.
struct Files {
  std::string src, db;
};

void build(const TempDir &dir, const Files &f) {
  servdb_test::Run r =
      servdb_test::servdb(dir, {"build", "-q", "-o", f.db, f.src});
  ASSERT_EQ(r.status, 0) << r.err;
}

struct State {
  const char *name;
  std::function<void(const TempDir &, const Files &)> make;
  int code;  // status's exit code when its line is written
};

const State kStates[] = {
    {"current", [](const TempDir &d, const Files &f) { build(d, f); }, 0},
    {"stale",
     [](const TempDir &d, const Files &f) {
       build(d, f);
       write_file(f.src, "svc 22/tcp\n");
     },
     2},
    {"absent", [](const TempDir &, const Files &) {}, 3},
    {"damaged",
     [](const TempDir &, const Files &f) { write_file(f.db, "garbage"); }, 4},
    {"unreadable",
     [](const TempDir &, const Files &f) {
       std::filesystem::create_directory(f.db);
     },
     5},
};

// Standard output on a full device: in every state, exit 1 and the reason.
TEST(StatusOutput, AFailedWriteIsAFailure) {
  for (const State &s : kStates) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    Files f{dir.file("services"), dir.file("db")};
    write_file(f.src, "svc 1/tcp\n");
    s.make(dir, f);
    servdb_test::Run plain =
        servdb_test::servdb(dir, {"status", "-d", f.db, f.src});
    EXPECT_EQ(plain.status, s.code) << plain.out;
    servdb_test::Run full = servdb_test::run(
        dir, "/bin/sh",
        {"-c", "exec \"$0\" status -d \"$1\" \"$2\" > /dev/full", SERVDB_BINARY,
         f.db, f.src});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "servdb: standard output: No space left on device\n");
  }
}

// SOURCE under a regular file (stat says ENOTDIR) is simply not there:
// the database answers alone, or lookups find nothing.
TEST(StatusSource, UnderARegularFileIsAbsent) {
  struct Case {
    const char *name;
    bool database, damaged;
    int code;
    const char *line;  // {db} and {src} stand for the paths
  } cases[] = {
      {"a database", true, false, 0,
       "current: {db} answers alone: there is no {src} (built "},
      {"no database", false, false, 3,
       "absent: no database at {db}; there is no {src} either: lookups find "
       "nothing\n"},
      {"a damaged database", false, true, 4,
       "damaged: {db}: not a valid servdb database; there is no {src} "
       "either: lookups find nothing\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Files f{dir.file("services"), dir.file("db")};
    write_file(f.src, "svc 1/tcp\n");
    if (c.database) build(dir, f);
    if (c.damaged) write_file(f.db, "garbage");
    const std::string under = f.src + "/x";
    servdb_test::Run r =
        servdb_test::servdb(dir, {"status", "-d", f.db, under});
    std::string want = c.line;
    for (auto [key, value] : {std::pair{"{db}", f.db}, {"{src}", under}})
      want.replace(want.find(key), strlen(key), value);
    EXPECT_EQ(r.status, c.code) << r.out;
    EXPECT_TRUE(r.out.starts_with(want)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
