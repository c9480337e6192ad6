// A copy of standard input, in a file that has no name.

#include "stdin_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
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

// A new file in `dir` without a name, open for writing; -1 with errno set.
// Where the file system has no unnamed files, a named one that is unlinked
// at once, with every signal that can be held off held off while the name
// exists (SIGKILL in that instant is the one way to leave it).
int open_unnamed(const char *dir) {
  int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    return fd;
  char path[PATH_MAX];
  int len = snprintf(path, sizeof path, "%s/servdb-stdin-XXXXXX", dir);
  if (len < 0 || size_t(len) >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  fd = mkostemp(path, O_CLOEXEC);
  int err = errno;
  if (fd >= 0 && unlink(path) != 0) {
    err = errno;
    close(fd);
    fd = -1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return fd;
}

}  // namespace

bool StdinCopy::make(std::string *error) {
  release();
  const char *dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  auto no_copy = [&](int err) {
    *error =
        std::string("standard input: no copy in ") + dir + ": " + strerror(err);
    return false;
  };
  int w = open_unnamed(dir);
  if (w < 0) return no_copy(errno);
  bool reading = false;
  int err = copy_input(w, &reading) ? 0 : errno;
  // The copy is read through a descriptor of its own, opened read-only by
  // its /proc path, so that the writer's close, which may report a write
  // error, is checked.
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", w);
  int r = err == 0 ? open(link, O_RDONLY | O_CLOEXEC) : -1;
  if (err == 0 && r < 0) err = errno;
  if (close(w) != 0 && err == 0) err = errno;
  if (err != 0) {
    if (r >= 0) close(r);
    if (!reading) return no_copy(err);
    *error = std::string("standard input: ") + strerror(err);
    return false;
  }
  fd_ = r;
  snprintf(path_, sizeof path_, "/proc/self/fd/%d", r);
  return true;
}

void StdinCopy::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_[0] = '\0';
}

}  // namespace servdb
