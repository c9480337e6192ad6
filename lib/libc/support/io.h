// servdb support: system calls retried after a signal, a close that keeps
// errno, and the read of a whole file. C library headers only.
#ifndef SERVDB_SUPPORT_IO_H
#define SERVDB_SUPPORT_IO_H

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

namespace servdb::support {

// Calls `call` again for as long as it fails with EINTR; returns its last
// result (-1 with errno set on failure, as the call itself).
template <typename Call>
inline auto retry_eintr(Call call) -> decltype(call()) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

// Closes `fd` and leaves errno as it was: for the failure paths, which
// report the errno of what failed before.
inline void close_keep_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Reads the `size` bytes at offset `at` of `fd` into `buf`, with pread (the
// descriptor's offset is left alone). False with errno set when it cannot:
// the read's errno, or EIO for a file that ended early.
inline bool read_at(int fd, void *buf, size_t size, off_t at) {
  unsigned char *to = static_cast<unsigned char *>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = retry_eintr(
        [&] { return pread(fd, to + done, size - done, at + off_t(done)); });
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// The `size` bytes at offset 0 of `fd`, as read_at reads them.
inline bool read_whole(int fd, void *buf, size_t size) {
  return read_at(fd, buf, size, 0);
}

}  // namespace servdb::support

#endif  // SERVDB_SUPPORT_IO_H
