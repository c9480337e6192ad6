// An edit of the services file while `servdb build` reads it: the build
// fails and the database in place stays as it was, whatever the edit left
// of the file's size and times; with --until-current it builds again, as
// it does after an edit made once the file was read. The edits are made by
// an interposer preloaded into the command (buildedit_inject.c).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

using servdb_test::read_file;
using servdb_test::TempDir;
using servdb_test::write_file;

// `servdb build -o DB SOURCE`, or with SOURCE on standard input (`-`).
servdb_test::Run build(const TempDir &dir, const std::string &db,
                       const std::string &src, bool stdin_,
                       const std::vector<std::string> &env = {}) {
  if (!stdin_) return servdb_test::servdb(dir, {"build", "-o", db, src}, env);
  return servdb_test::run(
      dir, "/bin/sh",
      {"-c", "exec \"$0\" build -o \"$1\" - < \"$2\"", SERVDB_BINARY, db, src},
      env);
}

TEST(BuildEdit, AnEditDuringTheBuildFailsIt) {
#ifdef SERVDB_TEST_EMULATOR
  // Seen under qemu-s390x: the host's shell of the pipeline gets the
  // preload too, and its loader's complaint lands on standard error.
  GTEST_SKIP() << "the injector is preloaded into host programs beside "
               << SERVDB_TEST_EMULATOR;
#endif
  for (auto [mode, stdin_] : {std::pair{"restore", false},
                              {"touch", false},
                              {"grow", false},
                              {"restore", true}}) {
    SCOPED_TRACE(std::string(mode) + (stdin_ ? ", standard input" : ""));
    TempDir dir;
    std::string src = dir.file("services"), db = dir.file("db");
    write_file(src, "svc 1/tcp\n");
    servdb_test::set_mtime(src, 1000000000);
    servdb_test::Run old = servdb_test::servdb(dir, {"build", "-o", db, src});
    ASSERT_EQ(old.status, 0) << old.err;
    std::string before = read_file(db);
    write_file(src, "svc 3/tcp\nnew 4/tcp\n");
    servdb_test::set_mtime(src, 1000000000);

    std::vector<std::string> env = {"LD_PRELOAD=" SERVDB_EDIT_LIB,
                                    "SERVDB_EDIT_FILE=" + src,
                                    std::string("SERVDB_EDIT_MODE=") + mode,
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    servdb_test::Run r = build(dir, db, src, stdin_, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "servdb: " + (stdin_ ? "standard input" : src) +
                         ": changed while it was read; try again\n");
    EXPECT_EQ(read_file(db), before);
    // The edit was made: the text is not what the build began with.
    EXPECT_NE(read_file(src), "svc 3/tcp\nnew 4/tcp\n");

    // Once the file stays still, the build is current for it.
    r = build(dir, db, src, stdin_);
    ASSERT_EQ(r.status, 0) << r.err;
    r = servdb_test::servdb(dir, {"status", "-d", db, src});
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

// --until-current: edits while the file is read and after, up to the
// rename that puts the database in place, are each followed by another
// build, silently, until the database is current for the file as it is.
// Without it, a build that read the file before such an edit succeeds and
// leaves the database stale.
TEST(BuildEdit, UntilCurrentBuildsAgainAfterEachEdit) {
#ifdef SERVDB_TEST_EMULATOR
  GTEST_SKIP() << "the injector is preloaded into host programs beside "
               << SERVDB_TEST_EMULATOR;
#endif
  struct {
    const char *mode, *at, *times;
  } cases[] = {
      {"restore", "read", "3"},   {"touch", "read", "1"},
      {"grow", "read", "2"},      {"restore", "rename", "1"},
      {"touch", "rename", "1"},   {"grow", "rename", "3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " at " + c.at + ", " + c.times);
    TempDir dir;
    std::string src = dir.file("services"), db = dir.file("db");
    auto fresh = [&] {
      write_file(src, "svc 1/tcp\nnew 4/tcp\n");
      servdb_test::set_mtime(src, 1000000000);
    };
    std::vector<std::string> env = {"LD_PRELOAD=" SERVDB_EDIT_LIB,
                                    "SERVDB_EDIT_FILE=" + src,
                                    std::string("SERVDB_EDIT_MODE=") + c.mode,
                                    std::string("SERVDB_EDIT_AT=") + c.at,
                                    std::string("SERVDB_EDIT_TIMES=") + c.times,
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (std::string(c.at) == "rename") {
      fresh();
      servdb_test::Run r = build(dir, db, src, false, env);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(servdb_test::servdb(dir, {"status", "-d", db, src}).status, 2)
          << "stale";
    }
    fresh();
    servdb_test::Run r = servdb_test::servdb(
        dir, {"build", "--until-current", "-o", db, src}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(db + ": "), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    // The edits were made, and the database holds the last text.
    EXPECT_NE(read_file(src), "svc 1/tcp\nnew 4/tcp\n");
    r = servdb_test::servdb(dir, {"status", "-d", db, src});
    EXPECT_EQ(r.status, 0) << r.out;
    servdb_test::Run from_db = servdb_test::servdb(dir, {"lookup", "-d", db});
    servdb_test::Run from_text = servdb_test::servdb(dir, {"lookup", "-d", src});
    EXPECT_EQ(from_db.out, from_text.out);
  }
}

// --until-current builds nothing for a whole database that records the
// file as it is, nor while the file is missing; a touched file, a database
// written within the stamp of the change it records (a later write could
// leave the same stat), or a damaged block behind a sound header is built
// again.
TEST(BuildEdit, UntilCurrentBuildsOnlyWhatIsNotCurrent) {
  TempDir dir;
  std::string src = dir.file("services"), db = dir.file("db");
  write_file(src, "svc 1/tcp\nnew 4/tcp\n");
  auto build = [&] {
    return servdb_test::servdb(dir, {"build", "--until-current", "-o", db, src});
  };
  auto inode = [&] {
    struct stat st;
    EXPECT_EQ(stat(db.c_str(), &st), 0);
    return st.st_ino;
  };
  servdb_test::Run r = build();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(db + ": 2 entries, "), 0u) << r.out;
  ino_t first = inode();

  r = build();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, db + ": current for " + src + "\n");
  EXPECT_EQ(inode(), first) << "rewritten";

  servdb_test::set_mtime(src, 1000000000);  // the same bytes, touched
  r = build();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(db + ": 2 entries, "), 0u) << r.out;
  ino_t touched = inode();
  EXPECT_NE(touched, first);

  // The database stamped as written at the file's change.
  struct stat src_st;
  ASSERT_EQ(stat(src.c_str(), &src_st), 0);
  servdb_test::set_mtime(db, src_st.st_ctim.tv_sec, src_st.st_ctim.tv_nsec);
  r = build();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(db + ": 2 entries, "), 0u) << r.out;

  // A byte of the last block flipped: the header still names the file.
  std::string bytes = read_file(db);
  bytes[bytes.size() - 9] ^= 0x40;
  write_file(db, bytes);
  ASSERT_NE(servdb_test::servdb(dir, {"status", "-d", db, src}).status, 0);
  r = build();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(db + ": 2 entries, "), 0u) << r.out;
  EXPECT_EQ(servdb_test::servdb(dir, {"status", "-d", db, src}).status, 0);

  std::string kept = read_file(db);
  ASSERT_EQ(unlink(src.c_str()), 0);
  r = build();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, db + ": left as it is: there is no " + src + "\n");
  EXPECT_EQ(read_file(db), kept);
  r = servdb_test::servdb(
      dir, {"build", "--until-current", "-q", "-o", dir.file("none"), src});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
