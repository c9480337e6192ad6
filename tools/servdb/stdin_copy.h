// servdb: standard input as a file that the library's opener can take.
#ifndef SERVDB_STDIN_COPY_H
#define SERVDB_STDIN_COPY_H

#include <limits.h>

#include <string>

namespace servdb {

// A copy of standard input in a temporary file (in $TMPDIR, else /tmp), so
// that a database or a services text on standard input, from a pipe or a
// file, is opened by its path as any other: the opener tells the forms
// apart by their content, which a pipe would not let it read twice. The
// copy is removed when this goes, and once the opener has it open
// (remove() is then enough: what is open stays readable).
class StdinCopy {
 public:
  StdinCopy() = default;
  ~StdinCopy() { remove(); }
  StdinCopy(const StdinCopy &) = delete;
  StdinCopy &operator=(const StdinCopy &) = delete;

  // Copies standard input to its end. Returns false with `*error` set to a
  // message naming the file that failed and why.
  bool make(std::string *error);
  const char *path() const { return path_; }
  void remove();

 private:
  char path_[PATH_MAX] = "";
};

}  // namespace servdb

#endif  // SERVDB_STDIN_COPY_H
