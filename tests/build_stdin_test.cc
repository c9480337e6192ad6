// `servdb build -`, run as a process from a pipe and from a redirected
// file: the database records the size and digest of the bytes it read, so
// that status and a fresh state at the default locations (those of
// servdb_testpaths) take it as current exactly while the services file
// holds those bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

using servdb_test::TempDir;
using servdb_test::write_file;

namespace fs = std::filesystem;

const std::string kSrc = SERVDB_TEST_SERVICES;
const std::string kDb = SERVDB_TEST_DATABASE;

// `servdb build -o DB -` with `text` on standard input, through a pipe or
// redirected from a regular file.
servdb_test::Run build_from_stdin(const TempDir &dir, const std::string &text,
                                  bool pipe) {
  std::string input = dir.file("input");
  write_file(input, text);
  const char *script = pipe ? "cat \"$1\" | \"$0\" build -q -o \"$2\" -"
                            : "\"$0\" build -q -o \"$2\" - < \"$1\"";
  return servdb_test::run(dir, "/bin/sh",
                          {"-c", script, SERVDB_BINARY, input, kDb});
}

// The form a fresh state at the default locations opens.
int fresh_form() {
  struct servent_data sd = {};
  int form = 0;
  if (setservent_r(1, &sd) == 0)
    form = sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE);
  endservent_r(&sd);
  return form;
}

class BuildStdin : public testing::Test {
 protected:
  void SetUp() override {
    TearDown();
    fs::create_directories(fs::path(kDb).parent_path());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(kSrc, ec);
    fs::remove_all(kDb, ec);
  }

  // status's exit code and line for the default files.
  servdb_test::Run status() {
    return servdb_test::run(dir_, SERVDB_BINARY, {"status", "-d", kDb, kSrc});
  }

  TempDir dir_;
};

// Each text, through each form of standard input, then judged against the
// services file holding the same bytes, one byte changed, and one more
// byte.
TEST_F(BuildStdin, CurrentExactlyWhileTheSourceHoldsTheBytesRead) {
  const std::string long_line =
      "long 7/tcp " + std::string(200000, 'a') + "\n";  // many blocks
  const std::vector<std::string> texts = {
      "svc 1/tcp\n",
      "# a comment\n\nsvc 1/tcp a1 a2\t# and another\nsvc 1/udp\n",
      "svc 1/tcp\r\nother 2/tcp\r\n",
      "svc 1/tcp\nlast 3/udp",  // no newline at the end
      "svc 1/tcp\nbad 99999/tcp\nsvc 2/udp\n",
      long_line + "svc 1/tcp\n",
      // Past the longest line read: an error, its bytes still the source's.
      "svc 1/tcp\nhuge 2/tcp " + std::string((16 << 20) + 1, 'h') +
          "\nafter 3/tcp\n",
      "",
  };
  for (const std::string &text : texts) {
    for (bool pipe : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << (pipe ? "pipe, " : "file, ") << text.size()
                   << " bytes: " << text.substr(0, 40));
      SetUp();
      servdb_test::Run b = build_from_stdin(dir_, text, pipe);
      ASSERT_EQ(b.status, 0) << b.err.substr(0, 200);

      write_file(kSrc, text);
      servdb_test::Run s = status();
      EXPECT_EQ(s.status, 0) << s.out;
      EXPECT_NE(s.out.find("from standard input, byte for byte what " + kSrc +
                           " holds"),
                std::string::npos)
          << s.out;
      EXPECT_EQ(fresh_form(), SERVENT_CDB);

      // Other bytes, same size: only the digest tells them apart.
      std::string other = text.empty() ? "x" : text;
      if (!text.empty()) other[other.size() / 2] ^= 1;
      write_file(kSrc, other);
      s = status();
      EXPECT_EQ(s.status, 2) << s.out;
      EXPECT_TRUE(
          s.out.starts_with("stale: " + kDb + " was built from standard input"))
          << s.out;
      EXPECT_EQ(fresh_form(), SERVENT_PLAINFILE);

      write_file(kSrc, text + "\n");
      s = status();
      EXPECT_EQ(s.status, 2) << s.out;
      EXPECT_EQ(fresh_form(), SERVENT_PLAINFILE);
    }
  }
}

// A pipe's bytes are digested only at their end, so the records the build
// streamed to the database before it knew the seed are sealed again: the
// database is the one built from the same bytes in a file, every block of
// it whole.
TEST_F(BuildStdin, PipeGivesTheDatabaseOfAFile) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "svc-" + std::to_string(i) + "\t" + std::to_string(i % 65536) +
            (i % 2 ? "/udp" : "/tcp") + "\talias-" + std::to_string(i) + "\n";
  ASSERT_EQ(build_from_stdin(dir_, text, false).status, 0);
  const std::string from_file = servdb_test::read_file(kDb);
  ASSERT_GT(from_file.size(), size_t{1} << 20);
  ASSERT_EQ(build_from_stdin(dir_, text, true).status, 0);
  EXPECT_TRUE(servdb_test::read_file(kDb) == from_file);
  servdb_test::Run c =
      servdb_test::run(dir_, SERVDB_BINARY, {"check", "-d", kDb});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("every block holds its check"), std::string::npos)
      << c.out;
}

}  // namespace
