// A read error while the services file is hashed: the digest fails, and
// neither the build nor the choice of form at the default locations takes
// the bytes read so far for the whole file. read(2) is interposed in this
// program: on the file named by fail_path, its fail_at-th call fails.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "sha256.h"
#include "test_util.h"

namespace {

// The plan: the fail_at-th read of the file at fail_path fails with
// fail_errno (1 for the first). reads counts the calls on that file.
std::string fail_path;
int fail_at, fail_errno, reads;

bool names_fail_path(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 && fail_path == std::string(target, size_t(n));
}

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n) {
  using Read = ssize_t (*)(int, void *, size_t);
  static Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
  if (!fail_path.empty() && names_fail_path(fd) && ++reads == fail_at) {
    errno = fail_errno;
    return -1;
  }
  return real(fd, buf, n);
}

namespace {

using servdb_test::read_file;
using servdb_test::TempDir;
using servdb_test::write_file;

// Fails the `at`-th read of `path` with `err` while in scope.
struct FailRead {
  FailRead(const std::string &path, int at, int err) {
    fail_path = std::filesystem::canonical(path).string();
    fail_at = at;
    fail_errno = err;
    reads = 0;
  }
  ~FailRead() { fail_path.clear(); }
};

// Some 40 KB of services lines: three blocks of the digest's reads and the
// read that finds the end.
std::string big_text() {
  std::string text;
  for (int i = 1; text.size() < 40000; ++i)
    text += "svc" + std::to_string(i) + " " + std::to_string(i) + "/tcp\n";
  return text;
}

std::string digest_of(const std::string &path, bool *ok) {
  int fd = open(path.c_str(), O_RDONLY);
  unsigned char d[32];
  *ok = _servdb_sha256_fd(fd, d);
  int err = errno;
  close(fd);
  errno = err;
  return std::string(reinterpret_cast<char *>(d), sizeof d);
}

TEST(Digest, ReadErrorFailsTheDigest) {
  TempDir dir;
  const std::string path = dir.file("services");
  write_file(path, big_text());
  bool ok;
  const std::string want = digest_of(path, &ok);
  ASSERT_TRUE(ok);
  for (int at : {1, 2, 4}) {  // the first, one in the middle, the last
    SCOPED_TRACE(at);
    FailRead plan(path, at, EIO);
    errno = 0;
    digest_of(path, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(reads, at);
  }
  // An interrupted read is read again.
  FailRead plan(path, 2, EINTR);
  EXPECT_EQ(digest_of(path, &ok), want);
  EXPECT_TRUE(ok);
}

// servdb build: the digest is recorded only when the whole file was read.
TEST(Digest, BuildFailsOnAReadErrorOfTheSource) {
  TempDir dir;
  const std::string path = dir.file("services");
  write_file(path, big_text());
  for (int at : {1, 4}) {
    SCOPED_TRACE(at);
    FailRead plan(path, at, EIO);
    servdb::CdbWriter writer;
    servdb::CompileResult result;
    std::string error;
    EXPECT_FALSE(servdb::compile_services(path, &writer, &result, &error));
    EXPECT_EQ(error, path + ": " + strerror(EIO));
  }
}

#ifdef SERVDB_TEST_SERVICES
// The defaults: a services file of the database's bytes, but another file
// than the one it was built from, is current by its digest alone; when that
// digest cannot be read whole, the text answers.
TEST(Digest, ReadErrorOfTheSourceKeepsTheDatabaseOut) {
  const std::string text = SERVDB_TEST_SERVICES, db = SERVDB_TEST_DATABASE;
  std::filesystem::create_directories(std::filesystem::path(db).parent_path());
  write_file(text, big_text());
  servdb_test::build_db(text, db);
  auto form = [] {
    struct servent_data sd = {};
    int f = setservent_r(1, &sd) == 0
                ? sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE)
                : 0;
    endservent_r(&sd);
    return f;
  };
  for (int at : {1, 4, 0}) {  // 0: no failure
    SCOPED_TRACE(at);
    // The same bytes, a new file: only the digest tells it is current.
    write_file(text + ".new", big_text());
    std::filesystem::rename(text + ".new", text);
    FailRead plan(text, at, EIO);
    EXPECT_EQ(form(), at == 0 ? SERVENT_CDB : SERVENT_PLAINFILE);
    EXPECT_EQ(reads, at == 0 ? 4 : at);
  }
  std::filesystem::remove(text);
  std::filesystem::remove(db);
}
#endif

}  // namespace
