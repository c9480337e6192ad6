// Helpers shared by the test suites: temporary folders and files, running
// the command, entries as text, building databases, reading their bytes.
#ifndef SERVDB_TEST_UTIL_H
#define SERVDB_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netdb.h"
// The builders need the command's compiler headers (servdb_add_test puts
// them on every suite's path); a suite added without them has the rest.
#if __has_include("compile.h")
#include "compile.h"
#define SERVDB_TEST_HAS_COMPILER 1
#endif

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
  // Folders a test made unreadable or unwritable are opened first.
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(path_, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_directory(ec))
        fs::permissions(it->path(), fs::perms::owner_all,
                        fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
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
// environment's variables, with those of `env` (NAME=value) set or replaced;
// its standard input the file `input` when one is named, else the caller's.
inline Run run(const TempDir &dir, const std::string &binary,
               std::vector<std::string> args,
               const std::vector<std::string> &env = {},
               const std::string &input = "") {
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
  if (!input.empty())
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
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

// `line` split at spaces, empty words dropped.
inline std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  for (size_t at = 0; at < line.size();) {
    size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

#ifdef SERVDB_BINARY
// `servdb args...`: the command under test (SERVDB_BINARY), as run() runs
// it; or `servdb ARGS`, ARGS split at spaces.
inline Run servdb(const TempDir &dir, std::vector<std::string> args,
                  const std::vector<std::string> &env = {}) {
  return run(dir, SERVDB_BINARY, std::move(args), env);
}
inline Run servdb(const TempDir &dir, const std::string &args) {
  return servdb(dir, words(args));
}
#endif

// Sets the modification and access times of `path`.
inline void set_mtime(const std::string &path, time_t sec, long nsec = 0) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// An entry as one line, "name port/proto alias...", or "-" for none.
inline std::string show(const struct servent *se) {
  if (se == nullptr) return "-";
  std::string s = std::string(se->s_name) + " " +
                  std::to_string(ntohs(uint16_t(se->s_port))) + "/" +
                  se->s_proto;
  for (char **a = se->s_aliases; *a != nullptr; ++a) s += std::string(" ") + *a;
  return s;
}

// An entry as a test states it, port in host order.
struct Entry {
  std::vector<std::string> names;  // official name first
  int port;
  std::string proto;
  bool operator==(const Entry &) const = default;
};

inline Entry entry_of(const struct servent *se) {
  Entry e{{se->s_name}, ntohs(uint16_t(se->s_port)), se->s_proto};
  for (char **a = se->s_aliases; *a != nullptr; ++a) e.names.push_back(*a);
  return e;
}

// As show() writes a servent.
inline std::string show(const Entry &e) {
  std::string s = e.names.at(0) + " " + std::to_string(e.port) + "/" + e.proto;
  for (size_t i = 1; i < e.names.size(); ++i) s += " " + e.names[i];
  return s;
}

#ifdef SERVDB_TEST_HAS_COMPILER
// `servdb build` in the process: the services file `source` compiled into
// the database `db`, which must succeed; `*result` gets what the compiler
// found.
inline void build_db(const std::string &source, const std::string &db,
                     servdb::CompileResult *result = nullptr) {
  servdb::CdbWriter writer;
  servdb::CompileResult own;
  if (result == nullptr) result = &own;
  result->wait_for_stamp = true;
  std::string error;
  ASSERT_TRUE(servdb::compile_services(source, &writer, result, &error))
      << error;
  ASSERT_TRUE(writer.write_file(db, &error)) << error;
}

// Waits until a change of `path` would show in its stat: the clock the
// file system stamps changes with has moved past its last change. Until
// then a process does not hold the text, and each state reads it.
inline void wait_past_change(const std::string &path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  for (int k = 0; k < 5000; ++k) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const struct timespec &c = st.st_ctim;
    if (c.tv_nsec == 0 ? now.tv_sec > c.tv_sec + 2
                       : now.tv_sec > c.tv_sec ||
                             (now.tv_sec == c.tv_sec && now.tv_nsec > c.tv_nsec))
      return;
    usleep(1000);
  }
  FAIL() << "the clock stands still";
}

// While the default locations answer from the services text, a process
// looks at the database file once per 10 ms: waits until a database built
// now is taken up by the next lookup.
inline void wait_for_database_look() { usleep(30 * 1000); }

// The same for a services text held in memory: the database records its
// size and digest alone.
inline void build_db_text(const std::string &text, const std::string &db) {
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  ASSERT_TRUE(servdb::compile_text(text, &writer, &result));
  std::string error;
  ASSERT_TRUE(writer.write_file(db, &error)) << error;
}
#endif

// Little-endian fields of a database image, written out here rather than
// taken from the reader, which they check.
inline uint32_t le32(const std::string &img, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(img.at(at + size_t(i)));
  return v;
}

inline uint64_t le64(const std::string &img, size_t at) {
  return uint64_t{le32(img, at + 4)} << 32 | le32(img, at);
}

inline void put_le32(std::string *img, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i)
    img->at(at + i) = static_cast<char>(v >> (8 * i));
}

// The layout of format 4 that the helpers below read, from doc/format.md:
// blocks of 4096 bytes, each its payload of 4092 logical bytes, then its
// check.
inline constexpr size_t kDbBlockSize = 4096;
inline constexpr size_t kDbBlockPayload = 4092;

// The file offset of logical offset `at`.
inline size_t db_file_at(size_t at) {
  return at / kDbBlockPayload * kDbBlockSize + at % kDbBlockPayload;
}

// The logical bytes of a database image: its blocks' payloads one after
// another (a last block cut short gives what it has).
inline std::string db_logical(const std::string &img) {
  std::string out;
  for (size_t at = 0; at < img.size(); at += kDbBlockSize)
    out += img.substr(at, std::min(kDbBlockPayload, img.size() - at));
  return out;
}

// The logical u32 at `at` of an image, and its store.
inline uint32_t db_le32(const std::string &img, size_t at) {
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;)
    v = v << 8 | static_cast<unsigned char>(img.at(db_file_at(at + i)));
  return v;
}

inline void db_put_le32(std::string *img, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i)
    img->at(db_file_at(at + i)) = static_cast<char>(v >> (8 * i));
}

#if __has_include("support/crc32c.h")
// The check block `i` of an image should hold: the CRC-32C of the seed's
// k0 and k1 from the header (u64 each), the version 4 and `i` (u32 each),
// all little-endian, then the block's 4092 payload bytes. Written out from
// the text here, the CRC itself aside (tests/crc32c_test.cc checks it).
inline uint32_t db_block_check(const std::string &img, size_t i) {
  std::string head = img.substr(48, 16);
  for (uint32_t v : {uint32_t{4}, static_cast<uint32_t>(i)})
    for (int b = 0; b < 4; ++b) head += static_cast<char>(v >> (8 * b));
  uint32_t crc = servdb::support::crc32c(0, head.data(), head.size());
  return servdb::support::crc32c(crc, img.data() + i * kDbBlockSize,
                                 kDbBlockPayload);
}

// Makes the check of every whole block of an image hold again, as a writer
// would: a test that changes a field on purpose then reaches the check it
// aims at, not the block's.
inline void db_fix_blocks(std::string *img) {
  for (size_t i = 0; (i + 1) * kDbBlockSize <= img->size(); ++i)
    put_le32(img, i * kDbBlockSize + kDbBlockPayload, db_block_check(*img, i));
}
#endif

// Where record `i` (from 0) of a database image lies: its length field's
// logical offset and file offset, and its logical size with its length.
struct RecordSpan {
  size_t logical, at, size;
};
inline RecordSpan record_span(const std::string &img, size_t i) {
  size_t logical = db_le32(img, le32(img, 16) + 4 * i);
  return {logical, db_file_at(logical), 4 + size_t{db_le32(img, logical)}};
}

// The file at `path` with bit `bit` of byte `at` flipped.
inline void flip_bit(const std::string &path, size_t at, int bit) {
  std::string img = read_file(path);
  img.at(at) = static_cast<char>(img.at(at) ^ (1 << bit));
  write_file(path, img);
}

}  // namespace servdb_test

#endif  // SERVDB_TEST_UTIL_H
