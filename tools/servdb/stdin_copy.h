// servdb: standard input as a file that the library's opener can take.
#ifndef SERVDB_STDIN_COPY_H
#define SERVDB_STDIN_COPY_H

#include <string>

namespace servdb {

// A copy of standard input in an unnamed temporary file (in $TMPDIR, else
// /tmp), so that a database or a services text on standard input, from a
// pipe or a file, is opened by a path as any other: the opener tells the
// forms apart by their content, which a pipe would not let it read twice.
// The copy never has a name that a process killed while it reads could
// leave behind: its path is /proc/self/fd/N, a descriptor this holds, and
// the file goes with the last descriptor on it.
class StdinCopy {
 public:
  StdinCopy() = default;
  ~StdinCopy() { release(); }
  StdinCopy(const StdinCopy &) = delete;
  StdinCopy &operator=(const StdinCopy &) = delete;

  // Copies standard input to its end. Returns false with `*error` set to a
  // message that says what failed: the read of standard input, or the
  // copy in the temporary folder, and why.
  bool make(std::string *error);
  // The copy's path while this lives (and made it): what is opened there
  // after it goes is some other file, or none.
  const char *path() const { return path_; }

 private:
  void release();
  int fd_ = -1;
  char path_[32] = "";
};

}  // namespace servdb

#endif  // SERVDB_STDIN_COPY_H
