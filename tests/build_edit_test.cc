// An edit of the services file while `servdb build` reads it: the build
// fails and the database in place stays as it was, whatever the edit left
// of the file's size and times. The edit is made by an interposer
// preloaded into the command (buildedit_inject.c).

#include <gtest/gtest.h>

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

}  // namespace
