// Helpers shared by the test suites: temporary folders and files.
#ifndef SERVDB_TEST_UTIL_H
#define SERVDB_TEST_UTIL_H

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

// SERVDB_TSAN: built with the thread sanitizer, which makes every call many
// times slower (suites scale their loops down).
#if defined(__SANITIZE_THREAD__)
#define SERVDB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SERVDB_TSAN 1
#endif
#endif
// SERVDB_ASAN: built with the address sanitizer. SERVDB_TEST_SANITIZER: a
// sanitizer owns malloc, so an interposed allocator cannot be used.
#if defined(__SANITIZE_ADDRESS__)
#define SERVDB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SERVDB_ASAN 1
#endif
#endif
#if defined(SERVDB_ASAN) || defined(SERVDB_TSAN)
#define SERVDB_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define SERVDB_TEST_SANITIZER 1
#endif
#endif

namespace servdb_test {

// A fresh folder under TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "servdb-test-XXXXXX")
            .string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a finished command left: its exit status (-1 when a signal ended
// it), its standard output and its standard error.
struct Run {
  int status;
  std::string out, err;
};

// Runs `binary args...` with its output caught in files of `dir`, and the
// environment's variables, with those of `env` (NAME=value) set or replaced.
inline Run run(const TempDir &dir, const std::string &binary,
               std::vector<std::string> args,
               const std::vector<std::string> &env = {}) {
  std::vector<std::string> vars = env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    var = var.substr(0, var.find('=') + 1);
    bool replaced = false;
    for (const std::string &x : env) replaced |= x.starts_with(var);
    if (!replaced) vars.push_back(*e);
  }
  std::vector<char *> envp;
  for (std::string &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), binary);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string out = dir.file("stdout"), err = dir.file("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int spawned =
      posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  Run r{spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        read_file(out), read_file(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

}  // namespace servdb_test

#endif  // SERVDB_TEST_UTIL_H
