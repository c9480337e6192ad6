// The copy of standard input that `servdb lookup -d -` and `dump -d -`
// read: a signal that ends the command while it copies leaves nothing in
// $TMPDIR, with unnamed files and without; each failure of the copy says
// whether standard input or the copy failed, and why.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

extern char **environ;

namespace {

using servdb_test::read_file;
using servdb_test::TempDir;
using servdb_test::write_file;

// What is left in folder `dir`, by name.
std::vector<std::string> left_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// The variables that load the failure injector for the copy in `tmpdir`
// (its path names the copy's folder), with `plan` (CALL:N:ERRNO[:MODE]);
// `named`: as on a file system without unnamed files.
std::vector<std::string> inject_env(const std::string &tmpdir,
                                    const std::string &plan, bool named) {
  std::vector<std::string> env = {
      "TMPDIR=" + tmpdir, "LD_PRELOAD=" SERVDB_INJECT_LIB,
      "SERVDB_INJECT_MATCH=" + tmpdir + "/",
      // The sanitizers' runtime wants to be loaded first; here it cannot.
      std::string("ASAN_OPTIONS=verify_asan_link_order=0:") +
          (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "")};
  if (!plan.empty()) env.push_back("SERVDB_INJECT=" + plan);
  if (named) env.push_back("SERVDB_INJECT_NOTMPFILE=1");
  return env;
}

// `servdb ARGS... < input` with the variables `env` set: no shell between,
// which the injector would be preloaded into too.
servdb_test::Run servdb_from(const TempDir &dir, const std::string &input,
                             std::vector<std::string> args,
                             const std::vector<std::string> &env) {
  return servdb_test::run(dir, SERVDB_BINARY, std::move(args), env, input);
}

class StdinCopy : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.file("services"), "ssh 22/tcp\nhttp 80/tcp www\n");
    // Three blocks and more: the copy is written in more than one piece
    // when a write is cut short.
    std::string many = "ssh 22/tcp\nhttp 80/tcp www\n";
    for (int i = 0; i < 400; ++i)
      many += "svc-" + std::to_string(i) + " " + std::to_string(1000 + i) +
              "/tcp\n";
    write_file(dir_.file("many"), many);
    ASSERT_EQ(
        servdb_test::servdb(dir_, {"build", "-q", "-o", db_, dir_.file("many")})
            .status,
        0);
    ASSERT_GT(std::filesystem::file_size(db_), 3 * 4096u);
    std::filesystem::create_directory(tmp_);
  }

  TempDir dir_;
  const std::string db_ = dir_.file("db"), tmp_ = dir_.file("tmp");
};

// A command killed while it reads standard input, which is still open and
// has given it part of a database, leaves no file in $TMPDIR, whatever the
// signal, unnamed temporary files or not.
TEST_F(StdinCopy, ASignalLeavesNothing) {
  const std::string part = read_file(db_).substr(0, 5000);
  for (bool named : {false, true}) {
    for (int sig : {SIGKILL, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(strsignal(sig)) +
                   (named ? ", named temporary" : ", unnamed temporary"));
      int p[2];
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      std::vector<std::string> vars = inject_env(tmp_, "", named);
      for (char **e = environ; *e != nullptr; ++e) {
        std::string var(*e);
        bool replaced = false;
        for (size_t i = 0, n = vars.size(); i < n; ++i)
          replaced |= var.starts_with(vars[i].substr(0, vars[i].find('=') + 1));
        if (!replaced) vars.push_back(var);
      }
      std::vector<char *> envp;
      for (std::string &v : vars) envp.push_back(v.data());
      envp.push_back(nullptr);
      std::string bin = SERVDB_BINARY, a1 = "lookup", a2 = "-d", a3 = "-",
                  a4 = "ssh";
      char *argv[] = {bin.data(), a1.data(), a2.data(),
                      a3.data(),  a4.data(), nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, p[0], 0);
      pid_t pid;
      int spawned =
          posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
      posix_spawn_file_actions_destroy(&fa);
      close(p[0]);
      ASSERT_EQ(spawned, 0);
      // Once the command has read what was written, its copy exists.
      ASSERT_EQ(write(p[1], part.data(), part.size()), ssize_t(part.size()));
      int waiting = 1;
      for (int k = 0; k < 5000 && waiting > 0; ++k) {
        ASSERT_EQ(ioctl(p[1], FIONREAD, &waiting), 0);
        if (waiting > 0) usleep(1000);
      }
      EXPECT_EQ(waiting, 0) << "the command read nothing";
      ASSERT_EQ(kill(pid, sig), 0);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      close(p[1]);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_EQ(left_in(tmp_), std::vector<std::string>{});
    }
  }
}

// Each failure of the copy, and a short write that the next one completes;
// nothing is left in $TMPDIR either way.
TEST_F(StdinCopy, FailuresAreNamed) {
  const std::string no_copy =
                        "servdb: standard input: no copy in " + tmp_ + ": ",
                    dump = servdb_test::servdb(dir_, {"dump", "-d", db_}).out;
  const std::string eio = std::to_string(EIO), enospc = std::to_string(ENOSPC);
  struct {
    const char *what;
    std::string input, plan;
    bool named;
    int status;
    std::string err;
  } cases[] = {
      {"intact, unnamed", db_, "", false, 0, ""},
      {"intact, named", db_, "", true, 0, ""},
      // A folder: its read fails, and that is standard input's failure.
      {"standard input unreadable", dir_.path(), "", false, 1,
       std::string("servdb: standard input: ") + strerror(EISDIR) + "\n"},
      {"no unnamed file", db_, "tmpfile:1:" + std::to_string(EACCES), false, 1,
       no_copy + strerror(EACCES) + "\n"},
      {"no named file", db_, "mkostemp:1:" + std::to_string(EACCES), true, 1,
       no_copy + strerror(EACCES) + "\n"},
      {"a write fails", db_, "write:1:" + enospc, false, 1,
       no_copy + strerror(ENOSPC) + "\n"},
      {"the disk fills up in a write", db_, "write:1:" + enospc + ":short",
       true, 1, no_copy + strerror(ENOSPC) + "\n"},
      // A file system may report a failed write only at the close.
      {"the close fails, unnamed", db_, "close:1:" + eio, false, 1,
       no_copy + strerror(EIO) + "\n"},
      {"the close fails, named", db_, "close:1:" + eio, true, 1,
       no_copy + strerror(EIO) + "\n"},
      // The rest of a write cut short goes where it stopped.
      {"a short write, unnamed", db_, "write:1:" + eio + ":retry", false, 0,
       ""},
      {"a short write, named", db_, "write:1:" + eio + ":retry", true, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    servdb_test::Run r = servdb_from(dir_, c.input, {"dump", "-d", "-"},
                                     inject_env(tmp_, c.plan, c.named));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.status == 0 ? dump : "");
    EXPECT_EQ(left_in(tmp_), std::vector<std::string>{});
  }
}

// An empty TMPDIR is no folder: it stands for none, as unset does, and the
// copy goes to /tmp. A folder that is not there is named.
TEST_F(StdinCopy, TheTemporaryFolder) {
  const std::string ssh = "ssh                   22/tcp\n";
  for (const char *tmpdir : {"TMPDIR=", "TMPDIR=/tmp"}) {
    SCOPED_TRACE(tmpdir);
    servdb_test::Run r = servdb_from(dir_, dir_.file("services"),
                                     {"lookup", "-d", "-", "ssh"}, {tmpdir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ssh);
    EXPECT_EQ(r.err, "");
  }
  const std::string gone = dir_.file("gone");
  servdb_test::Run r =
      servdb_from(dir_, dir_.file("services"), {"lookup", "-d", "-", "ssh"},
                  {"TMPDIR=" + gone});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "servdb: standard input: no copy in " + gone + ": " +
                       strerror(ENOENT) + "\n");
}

}  // namespace
