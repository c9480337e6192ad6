// Write failures during `servdb build`: injected into the calls that write
// the database, by the file size limit, and by a full file system. Each
// ends with exit status 1 and a message naming the file and the error;
// the old database stays byte for byte, and no temporary file is left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace {

using servdb_test::read_file;
using servdb_test::TempDir;
using servdb_test::write_file;

// About 450 KB of database: several writes of the writer's 64 KB buffer.
std::string services(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "svc-" + std::to_string(i) + "\t" + std::to_string(i % 65536) +
            "/tcp\tsvc-alias-" + std::to_string(i) + "\n";
  return text;
}

using Outcome = servdb_test::Run;

// Runs `servdb build -o db source` with the variables `extra_env` set.
Outcome build(const TempDir &dir, const std::string &db,
              const std::string &source,
              const std::vector<std::string> &extra_env = {}) {
  return servdb_test::servdb(dir, {"build", "-o", db, source}, extra_env);
}

// The environment that loads the failure injector for files whose path
// holds `match`, with the injection `plan` (CALL:N:ERRNO[:short]) if given.
std::vector<std::string> inject_env(const std::string &match,
                                    const std::string &plan = "") {
  std::vector<std::string> env = {
      "LD_PRELOAD=" SERVDB_INJECT_LIB, "SERVDB_INJECT_MATCH=" + match,
      // The sanitizers' runtime wants to be loaded first; here it cannot.
      std::string("ASAN_OPTIONS=verify_asan_link_order=0:") +
          (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "")};
  if (!plan.empty()) env.push_back("SERVDB_INJECT=" + plan);
  return env;
}

size_t leftovers(const std::string &folder) {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".services.cdb.")) ++n;
  return n;
}

// How many calls of each kind a build made on its temporary file (and
// the folder's fsync, the rename, the link), from the injector's count.
std::map<std::string, long> count_calls(const TempDir &dir,
                                        const std::string &db,
                                        const std::string &source,
                                        std::vector<std::string> env) {
  env.push_back("SERVDB_INJECT_COUNT=" + dir.file("counts"));
  EXPECT_EQ(build(dir, db, source, env).status, 0);
  std::map<std::string, long> counts;
  std::istringstream in(read_file(dir.file("counts")));
  std::string kind;
  long n;
  while (in >> kind >> n) counts[kind] = n;
  std::filesystem::remove(dir.file("counts"));
  return counts;
}

// Every call on the database's temporary file and the build's scratch file
// made to fail in turn, the last of each kind included, with the files
// unnamed (O_TMPFILE) and named (a file system without O_TMPFILE). Each
// fails the build, names the target and the error, keeps the old database
// and leaves nothing.
TEST(WriteFail, EveryCallOfEachKindFailsTheBuild) {
  TempDir dir;
  const std::string db = dir.file("services.cdb");
  write_file(dir.file("old"), "ssh 22/tcp\n");
  write_file(dir.file("new"), services(3000));
  ASSERT_EQ(build(dir, db, dir.file("old")).status, 0);
  const std::string old = read_file(db);
  ASSERT_EQ(build(dir, dir.file("new.cdb"), dir.file("new")).status, 0);
  const std::string fresh = read_file(dir.file("new.cdb"));

  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
    std::vector<std::string> env = inject_env("/.services.cdb.");
    if (!unnamed) env.push_back("SERVDB_INJECT_NOTMPFILE=1");
    std::map<std::string, long> counts =
        count_calls(dir, db, dir.file("new"), env);
    ASSERT_TRUE(read_file(db) == fresh);
    ASSERT_EQ(build(dir, db, dir.file("old")).status, 0);
    // The calls each way makes, at least once each: the build reads back
    // what it wrote too.
    std::vector<std::string> kinds = {"write", "pread", "fchmod",
                                      "fsync", "close", "rename"};
    kinds.push_back(unnamed ? "tmpfile" : "mkostemp");
    if (unnamed) kinds.push_back("linkat");
    EXPECT_GT(counts["write"], 2) << "the writes are few";
    for (const std::string &kind : kinds) {
      ASSERT_GT(counts[kind], 0) << kind;
      for (long n = 1; n <= counts[kind]; ++n) {
        for (int err : {EIO, ENOSPC}) {
          std::string plan =
              kind + ":" + std::to_string(n) + ":" + std::to_string(err);
          std::vector<std::string> e = env;
          e.push_back("SERVDB_INJECT=" + plan);
          Outcome r = build(dir, db, dir.file("new"), e);
          EXPECT_EQ(r.status, 1) << plan << ": " << r.err;
          EXPECT_EQ(r.err, "servdb: " + db + ": " + strerror(err) + "\n")
              << plan;
          EXPECT_TRUE(read_file(db) == old) << plan;
          EXPECT_EQ(leftovers(dir.path()), 0u) << plan;
        }
      }
    }

    // A disk that fills up in the middle of a write.
    for (long n = 1; n <= counts["write"]; ++n) {
      std::vector<std::string> e = env;
      e.push_back("SERVDB_INJECT=write:" + std::to_string(n) + ":" +
                  std::to_string(ENOSPC) + ":short");
      Outcome r = build(dir, db, dir.file("new"), e);
      EXPECT_EQ(r.status, 1) << n;
      EXPECT_EQ(r.err, "servdb: " + db + ": " + strerror(ENOSPC) + "\n");
      EXPECT_TRUE(read_file(db) == old) << n;
      EXPECT_EQ(leftovers(dir.path()), 0u) << n;
    }
    // A short write that the next one completes: the whole database.
    for (long n = 1; n <= counts["write"]; ++n) {
      std::vector<std::string> e = env;
      e.push_back("SERVDB_INJECT=write:" + std::to_string(n) + ":" +
                  std::to_string(EIO) + ":retry");
      Outcome r = build(dir, db, dir.file("new"), e);
      EXPECT_EQ(r.status, 0) << n << ": " << r.err;
      EXPECT_TRUE(read_file(db) == fresh) << n;
      ASSERT_EQ(build(dir, db, dir.file("old")).status, 0);
    }

    // After the rename only the folder's fsync can fail: the new database
    // is in place, and the failure to make that durable is reported.
    std::vector<std::string> e = env;
    e.push_back("SERVDB_INJECT=fsyncdir:1:" + std::to_string(EIO));
    Outcome r = build(dir, db, dir.file("new"), e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "servdb: " + dir.path() + ": " + strerror(EIO) + "\n");
    EXPECT_TRUE(read_file(db) == fresh);
    EXPECT_EQ(leftovers(dir.path()), 0u);
    ASSERT_EQ(build(dir, db, dir.file("old")).status, 0);
  }
}

// A source that cannot be read to its end fails the build: a database of
// the lines before it would lack the rest.
TEST(WriteFail, SourceReadFailure) {
  TempDir dir;
  const std::string db = dir.file("services.cdb");
  write_file(dir.file("old"), "ssh 22/tcp\n");
  write_file(dir.file("new"), services(3000));
  ASSERT_EQ(build(dir, db, dir.file("old")).status, 0);
  const std::string old = read_file(db);

  for (int n : {1, 3}) {
    Outcome r = build(dir, db, dir.file("new"),
                      inject_env("/new", "pread:" + std::to_string(n) + ":" +
                                             std::to_string(EIO)));
    EXPECT_EQ(r.status, 1) << n;
    EXPECT_EQ(r.err,
              "servdb: " + dir.file("new") + ": " + strerror(EIO) + "\n");
    EXPECT_TRUE(read_file(db) == old);
  }
}

// A read error of a services file in the middle of a lookup or a dump is
// a failure that names the file, not "not found" or a short listing that
// passes for the whole. A file above the size of a text image is streamed,
// and its second block fails (the first pread reads the header); a smaller
// one is read whole once, and a failure there that persists fails the
// streaming reader that then takes over, while one that does not leaves
// it nothing to report.
TEST(WriteFail, ReadErrorsOfTheTextAreFailures) {
  TempDir dir;
  const std::string small = dir.file("services");
  const std::string large = dir.file("services-large");
  write_file(small, services(3000));
  write_file(large, services(130000));
  ASSERT_GT(std::filesystem::file_size(large), size_t{4} << 20);
  const std::string eio = std::to_string(EIO);
  struct {
    std::string file, plan;
    std::vector<std::string> args;
    int status;
    std::string out_starts;
  } cases[] = {
      {large, "pread:3:" + eio, {"dump", "-d", large}, 1,
       "svc-0\t0/tcp svc-alias-0\n"},
      {large, "pread:3:" + eio, {"lookup", "-d", large, "svc-0", "svc-2999"}, 1,
       "svc-0 "},
      {large, "pread:3:" + eio, {"lookup", "-d", large, "nosuch"}, 1, ""},
      {small, "pread:2:" + eio + ":on", {"dump", "-d", small}, 1, ""},
      {small, "pread:2:" + eio + ":on", {"lookup", "-d", small, "svc-0"}, 1,
       ""},
      {small, "pread:2:" + eio + ":on", {"lookup", "-d", small, "nosuch"}, 1,
       ""},
      {small, "pread:2:" + eio, {"lookup", "-d", small, "svc-0", "svc-2999"},
       0, "svc-0 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plan + " " + c.args[0] + " " + c.args.back());
    Outcome r = servdb_test::servdb(dir, c.args, inject_env(c.file, c.plan));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.status == 0 ? ""
                                   : "servdb: " + c.file + ": " +
                                         strerror(EIO) + "\n");
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out.substr(0, 80);
    // Without the failure, the same command succeeds.
    Outcome ok = servdb_test::servdb(dir, c.args);
    EXPECT_EQ(ok.status, c.args.back() == "nosuch" ? 2 : 0);
  }
}

// The file size limit, with SIGXFSZ ignored by the caller or not: the
// write fails with EFBIG and the build says so, not killed by the signal.
TEST(WriteFail, FileSizeLimit) {
  TempDir dir;
  const std::string db = dir.file("services.cdb");
  write_file(dir.file("old"), "ssh 22/tcp\n");
  write_file(dir.file("new"), services(3000));
  ASSERT_EQ(build(dir, db, dir.file("old")).status, 0);
  const std::string old = read_file(db);

  const std::string err = dir.file("stderr");
  for (auto disposition : {SIG_IGN, SIG_DFL}) {
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      struct rlimit lim = {100000, 100000};
      signal(SIGXFSZ, disposition);
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0 || fd < 0 || dup2(fd, 2) < 0)
        _exit(99);
      execl(SERVDB_BINARY, SERVDB_BINARY, "build", "-o", db.c_str(),
            dir.file("new").c_str(), static_cast<char *>(nullptr));
      _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(err), "servdb: " + db + ": " + strerror(EFBIG) + "\n");
    EXPECT_TRUE(read_file(db) == old);
    EXPECT_EQ(leftovers(dir.path()), 0u);
  }
}

// A real full file system: a 256 KB tmpfs in a mount namespace of its own,
// holding the old database. Needs the right to mount; skipped without it.
TEST(WriteFail, FullFileSystem) {
  TempDir dir;
  const std::string mnt = dir.file("mnt"), db = mnt + "/services.cdb";
  std::filesystem::create_directory(mnt);
  write_file(dir.file("old"), "ssh 22/tcp\n");
  write_file(dir.file("new"), services(3000));
  ASSERT_EQ(build(dir, dir.file("old.cdb"), dir.file("old")).status, 0);
  const std::string old = read_file(dir.file("old.cdb"));

  // The child mounts, builds, and writes what it found outside the mount:
  // the exit status, whether the old database is intact, the leftovers.
  const std::string report = dir.file("report");
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
      _exit(77);
    write_file(db, old);
    if (read_file(db) != old) _exit(99);
    Outcome r = build(dir, db, dir.file("new"));
    write_file(report, std::to_string(r.status) + "\n" +
                           (read_file(db) == old ? "same" : "changed") + "\n" +
                           std::to_string(leftovers(mnt)) + "\n" + r.err);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(report),
            "1\nsame\n0\nservdb: " + db + ": " + strerror(ENOSPC) + "\n");
}

}  // namespace
