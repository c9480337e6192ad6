// Helpers shared by the fuzz targets: an in-memory file that the library can
// open by path, copies of entries, and the checks every entry must pass.
#ifndef SERVDB_FUZZ_UTIL_H
#define SERVDB_FUZZ_UTIL_H

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netdb.h"
#include "servent.h"

namespace servdb_fuzz {

// Stops the run: libFuzzer saves the input that led here.
[[noreturn]] inline void fail(const char *what) {
  fprintf(stderr, "servdb fuzz check failed: %s\n", what);
  abort();
}

inline void check(bool ok, const char *what) {
  if (!ok) fail(what);
}

// A file in memory with a path, for the calls that open files by name. One
// per process, rewritten for each input.
class MemFile {
 public:
  explicit MemFile(const char *name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemFile(const MemFile &) = delete;
  MemFile &operator=(const MemFile &) = delete;

  void set(const void *data, size_t size) {
    if (ftruncate(fd_, 0) != 0) fail("ftruncate");
    const char *p = static_cast<const char *>(data);
    for (size_t off = 0; off < size;) {
      ssize_t n = pwrite(fd_, p + off, size - off, off_t(off));
      if (n <= 0) fail("pwrite");
      off += size_t(n);
    }
  }
  const char *path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// An entry copied out of the storage of the state that filled it.
struct Entry {
  std::vector<std::string> names;  // official name first
  int port;
  std::string proto;
  bool operator==(const Entry &) const = default;
};

// How far an alias array may run before it is taken for unterminated.
inline constexpr size_t kMaxNames = 1 << 20;

// Checks the shape every filled entry has, and copies it.
inline Entry copy_entry(const struct servent *se) {
  check(se->s_name != nullptr && se->s_name[0] != '\0', "entry without name");
  check(se->s_proto != nullptr, "entry without protocol");
  check(se->s_aliases != nullptr, "entry without alias array");
  check(se->s_port >= 0 && se->s_port <= 0xffff, "port out of range");
  Entry e{{se->s_name}, se->s_port, se->s_proto};
  for (char **a = se->s_aliases; *a != nullptr; ++a) {
    check(e.names.size() < kMaxNames, "alias array not terminated");
    e.names.push_back(*a);
  }
  return e;
}

inline bool has_name(const Entry &e, std::string_view name) {
  for (const std::string &n : e.names)
    if (n == name) return true;
  return false;
}

// The entry a lookup of (name, proto) must give on a database whose
// entries are `entries` in database order: the first that has the name
// and the protocol, or none.
inline const Entry *first_match(const std::vector<Entry> &entries,
                                const std::string &name,
                                const std::string *proto) {
  for (const Entry &e : entries)
    if (has_name(e, name) && (proto == nullptr || e.proto == *proto)) return &e;
  return nullptr;
}

// Every entry of the database open in `sd`, in order, at most `limit`.
inline std::vector<Entry> enumerate(struct servent_data *sd, size_t limit) {
  std::vector<Entry> out;
  struct servent se;
  while (out.size() < limit && _getservent_r(&se, sd) != nullptr)
    out.push_back(copy_entry(&se));
  return out;
}

}  // namespace servdb_fuzz

#endif  // SERVDB_FUZZ_UTIL_H
