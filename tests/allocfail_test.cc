// Memory running out at every allocation of a small build, check (of a
// source and of a database), lookup and dump in turn: each run ends with
// its normal result or with "servdb: FILE: Cannot allocate memory" and exit
// status 1, never a signal, and a failed build leaves the old database as
// it was.

#include <gtest/gtest.h>
#include <string.h>

#include <cerrno>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using servdb_test::read_file;
using servdb_test::TempDir;
using servdb_test::write_file;

// Each service under two protocols: under the second, only the keys with
// the protocol are new, so that a key with its protocol is, at some
// point, the one whose storage must grow.
std::string services(int n) {
  std::string text = "# a small services file\n";
  for (int i = 0; i < n; ++i)
    for (const char *proto : {"tcp", "udp"})
      text += "svc-" + std::to_string(i) + "\t" + std::to_string(i) + "/" +
              proto + "\talias-" + std::to_string(i) + " other-" +
              std::to_string(i % 7) + "\n";
  return text + "bad 99999/tcp\n";
}

struct Command {
  std::vector<std::string> args;
  int status;             // without a failure
  std::string file;       // named when memory runs out
  std::string untouched;  // a file a failure must leave as it was
};

TEST(AllocFail, EveryAllocationOfASmallRun) {
#ifdef SERVDB_TEST_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator cannot be interposed";
#endif
  TempDir dir;
  const std::string src = dir.file("services"), db = dir.file("db");
  write_file(src, services(150));
  ASSERT_EQ(servdb_test::servdb(dir, {"build", "-o", db, src}).status, 0);
  const std::string image = read_file(db);
  const std::vector<Command> commands = {
      {{"build", "-o", db, src}, 0, src + "|" + db, db},
      {{"check", src}, 1, src, ""},
      {{"check", "-d", db}, 0, db, ""},
      {{"lookup", "-d", src, "svc-149", "nosuch"}, 2, src, ""},
      {{"lookup", "-d", db, "svc-149", "other-3"}, 0, db, ""},
      {{"dump", "-d", db}, 0, db, ""},
  };
  const std::string message_end = std::string(": ") + strerror(ENOMEM) + "\n";
  for (const Command &c : commands) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const std::string counts = dir.file("count");
    servdb_test::Run clean =
        servdb_test::servdb(dir, c.args,
                            {"LD_PRELOAD=" SERVDB_ALLOCFAIL_LIB,
                             "SERVDB_ALLOCFAIL_COUNT=" + counts});
    ASSERT_EQ(clean.status, c.status) << clean.err;
    long total = std::stol(read_file(counts));
    ASSERT_GT(total, 3);
    int failed = 0;
    for (long n = 1; n <= total; ++n) {
      for (const char *mode : {"", ":on"}) {
        std::string plan = std::to_string(n) + mode;
        servdb_test::Run r = servdb_test::servdb(
            dir, c.args,
            {"LD_PRELOAD=" SERVDB_ALLOCFAIL_LIB, "SERVDB_ALLOCFAIL=" + plan});
        ASSERT_NE(r.status, -1) << plan << ": ended by a signal";
        if (r.status == c.status && r.out == clean.out) continue;
        ++failed;
        EXPECT_EQ(r.status, 1) << plan << ": " << r.err;
        // The last line names the file; warnings before it are the run's.
        std::string last =
            r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        bool named = false;
        for (size_t at = 0; at <= c.file.size();) {
          size_t bar = std::min(c.file.find('|', at), c.file.size());
          named |=
              last == "servdb: " + c.file.substr(at, bar - at) + message_end;
          at = bar + 1;
        }
        EXPECT_TRUE(named) << plan << ": " << r.err;
        if (!c.untouched.empty()) {
          EXPECT_TRUE(read_file(c.untouched) == image) << plan;
        }
      }
    }
    EXPECT_GT(failed, 0);
  }
}

}  // namespace
