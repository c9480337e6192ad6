// A temporary copy of standard input.

#include "stdin_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace servdb {

namespace {

// Writes all of `p[0..n)` to `fd`; false with errno set when it cannot.
bool write_all(int fd, const char *p, size_t n) {
  while (n != 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Copies standard input to `fd`. False with errno set when it cannot, with
// `*reading` telling whether it was the read.
bool copy_input(int fd, bool *reading) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    *reading = n < 0;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(fd, buf, static_cast<size_t>(n))) return false;
  }
}

}  // namespace

bool StdinCopy::make(std::string *error) {
  remove();
  const char *dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  int len = snprintf(path_, sizeof path_, "%s/servdb-stdin-XXXXXX", dir);
  if (len < 0 || size_t(len) >= sizeof path_) {
    path_[0] = '\0';
    *error = std::string("standard input: no copy in ") + dir + ": " +
             strerror(ENAMETOOLONG);
    return false;
  }
  int fd = mkostemp(path_, O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("standard input: no copy in ") + dir + ": " +
             strerror(errno);
    path_[0] = '\0';
    return false;
  }
  bool reading = false;
  int err = copy_input(fd, &reading) ? 0 : errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return true;
  *error =
      std::string(reading ? "standard input" : path_) + ": " + strerror(err);
  remove();
  return false;
}

void StdinCopy::remove() {
  if (path_[0] != '\0') unlink(path_);
  path_[0] = '\0';
}

}  // namespace servdb
