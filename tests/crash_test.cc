// `servdb build` killed with SIGKILL at random moments: the target is
// always the old or the new database, byte for byte, and the temporary
// files that killed builds leave behind never make a later build fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

extern char **environ;

namespace {

using servdb_test::read_file;
using servdb_test::TempDir;
using servdb_test::write_file;

constexpr int kKills = 120;

// A services file large enough that a build takes some tens of
// milliseconds; `variant` changes every port.
std::string big_services(int variant) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "service-" + std::to_string(i) + "\t" +
            std::to_string((i + variant * 7) % 65536) + "/tcp\talias-" +
            std::to_string(i) + "-a alias-" + std::to_string(i) + "-b\n";
  return text;
}

// Starts `servdb build -o db source` with its output discarded, and the
// variables `env` (NAME=value) added to the environment.
pid_t start_build(const std::string &source, const std::string &db,
                  const std::vector<std::string> &env = {}) {
  std::vector<std::string> vars = env;
  for (char **e = environ; *e != nullptr; ++e) vars.push_back(*e);
  std::vector<char *> envp;
  for (std::string &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string bin = SERVDB_BINARY;
  std::vector<char *> argv = {bin.data(),
                              const_cast<char *>("build"),
                              const_cast<char *>("-o"),
                              const_cast<char *>(db.c_str()),
                              const_cast<char *>(source.c_str()),
                              nullptr};
  pid_t pid = -1;
  int err =
      posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(err, 0);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return status;
}

int build(const std::string &source, const std::string &db,
          const std::vector<std::string> &env = {}) {
  int status = wait_for(start_build(source, db, env));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Files the writer left beside `db`: its temporaries.
size_t leftovers(const std::string &dir) {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".services.cdb.")) ++n;
  return n;
}

// Whether process `pid` holds an unnamed temporary (O_TMPFILE) in `dir`:
// /proc shows its descriptor as "DIR/#INODE (deleted)".
bool holds_unnamed_temporary(pid_t pid, const std::string &dir) {
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &e : std::filesystem::directory_iterator(fds, ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(dir + "/#") && target.ends_with("(deleted)"))
      return true;
  }
  return false;
}

TEST(Crash, KilledBuildsLeaveTheOldOrTheNewDatabase) {
  TempDir dir;
  const std::string source[2] = {dir.file("services0"), dir.file("services1")};
  std::string image[2];
  for (int v = 0; v < 2; ++v) {
    write_file(source[v], big_services(v));
    ASSERT_EQ(build(source[v], dir.file("image")), 0);
    image[v] = read_file(dir.file("image"));
  }
  ASSERT_TRUE(image[0] != image[1]);

  // The time a whole build takes here, the median of five: kills are
  // spread over it and a little beyond, so that some land after the end.
  const std::string db = dir.file("services.cdb");
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(build(source[i % 2], db), 0);
    times.push_back(std::chrono::duration<double, std::micro>(
                        std::chrono::steady_clock::now() - t0)
                        .count());
  }
  std::sort(times.begin(), times.end());
  const double full_us = times[2];
  ASSERT_TRUE(read_file(db) == image[0]);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<long> delay(0, long(full_us * 1.1));
  int current = 0;  // the version `db` holds
  int kept_old = 0, got_new = 0, completed = 0, later_builds = 0;
  for (int k = 0; k < kKills; ++k) {
    int target = 1 - current;
    pid_t pid = start_build(source[target], db);
    long us = delay(rng);
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
    kill(pid, SIGKILL);
    int status = wait_for(pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ++completed;
    }

    std::string now = read_file(db);
    ASSERT_TRUE(now == image[current] || now == image[target])
        << "kill " << k << " after " << us << " us left a database that is "
        << "neither the old nor the new one (" << now.size() << " bytes)";
    if (now == image[target]) {
      ++got_new;
      current = target;
    } else {
      ++kept_old;
    }
    // Now and then a build to the end, beside whatever temporaries the
    // kills left: it must succeed.
    if (k % 10 == 9) {
      ASSERT_EQ(build(source[1 - current], db), 0) << "after kill " << k;
      current = 1 - current;
      ASSERT_TRUE(read_file(db) == image[current]);
      ++later_builds;
    }
  }
  size_t left = leftovers(dir.path());
  ASSERT_EQ(build(source[1 - current], db), 0);
  EXPECT_TRUE(read_file(db) == image[1 - current]);
  // A successful build leaves no temporary, whatever the kills left.
  EXPECT_EQ(leftovers(dir.path()), 0u);
  EXPECT_GT(kept_old, 0);
  EXPECT_GT(got_new, 0);
  std::printf(
      "%d builds killed (a build takes %.0f ms): %d kept the old database, "
      "%d left the new one (%d had already finished); %zu temporary files "
      "left; %d later builds succeeded\n",
      kKills, full_us / 1000, kept_old, got_new, completed, left,
      later_builds + 1);
}

}  // namespace

namespace {

// Builds ended by a signal in the middle of their write leave no temporary
// that outlives them: none at all with an unnamed temporary; with a named
// one (a file system without O_TMPFILE), none once the signal is one that
// can be caught, and none after the next build when it is SIGKILL.
TEST(Crash, KilledBuildsLeaveNoTemporary) {
  TempDir dir;
  const std::string source = dir.file("services");
  write_file(source, big_services(0));
  const std::string db = dir.file("services.cdb");
  ASSERT_EQ(build(source, db), 0);
  const std::string image = read_file(db);
  const std::vector<std::string> named = {
      "LD_PRELOAD=" SERVDB_INJECT_LIB, "SERVDB_INJECT_NOTMPFILE=1",
      std::string("ASAN_OPTIONS=verify_asan_link_order=0:") +
          (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "")};
  // When the temporary exists: from its first byte to its rename. Found
  // by watching the folder.
  for (bool unnamed : {true, false}) {
    for (int sig : {SIGKILL, SIGTERM, SIGHUP, SIGINT}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + ", signal " +
                   std::to_string(sig));
      int killed = 0;
      const int kills = sig == SIGKILL ? 20 : 5;
      for (int k = 0; k < kills; ++k) {
        pid_t pid = start_build(source, db,
                                unnamed ? std::vector<std::string>{} : named);
        // Wait for the database's write to begin: a temporary appears, in
        // the folder or, unnamed, among the build's descriptors.
        for (int spin = 0; spin < 20000; ++spin) {
          if (!unnamed && leftovers(dir.path()) != 0) break;
          if (unnamed && holds_unnamed_temporary(pid, dir.path())) break;
          struct timespec ts = {0, 50000};
          nanosleep(&ts, nullptr);
        }
        kill(pid, sig);
        int status = wait_for(pid);
        killed += WIFSIGNALED(status);
        if (sig != SIGKILL || unnamed) {
          EXPECT_EQ(leftovers(dir.path()), 0u) << "kill " << k;
        }
        EXPECT_TRUE(read_file(db) == image);
      }
      EXPECT_GT(killed, kills / 2);
      ASSERT_EQ(build(source, db), 0);
      EXPECT_EQ(leftovers(dir.path()), 0u);
    }
  }
}

// A build whose temporary has its name, stopped at its rename, while
// another build of the same database runs: that one's removal of the
// temporaries killed builds left passes the live one over (it is locked
// from before it had a name), and both builds succeed.
TEST(Crash, AnotherBuildLeavesALiveTemporaryAlone) {
  TempDir dir;
  const std::string source = dir.file("services");
  write_file(source, "svc 1/tcp\n");
  const std::string db = dir.file("services.cdb");
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    std::vector<std::string> env = {
        "LD_PRELOAD=" SERVDB_INJECT_LIB, "SERVDB_INJECT_MATCH=/.services.cdb.",
        "SERVDB_INJECT=rename:1:0:stop",
        std::string("ASAN_OPTIONS=verify_asan_link_order=0:") +
            (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "")};
    if (!unnamed) env.push_back("SERVDB_INJECT_NOTMPFILE=1");
    pid_t pid = start_build(source, db, env);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(leftovers(dir.path()), 1u);
    EXPECT_EQ(build(source, db), 0);
    EXPECT_EQ(leftovers(dir.path()), 1u);
    kill(pid, SIGCONT);
    status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(leftovers(dir.path()), 0u);
  }
}

}  // namespace
