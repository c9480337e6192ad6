/*
 * Preloaded into `servdb build` by build_edit_test: edits the services file
 * while the build reads it, as an editor saving in place would.
 *
 * SERVDB_EDIT_FILE=PATH: at the first pread(2) of PATH (after its digest is
 * taken: the build reads it with read(2) first), before that read is done,
 * the file is edited as SERVDB_EDIT_MODE says:
 *   restore  its last byte before the newline changes, and its access and
 *            modification times are set back as they were: only the
 *            change time tells;
 *   touch    the same byte changes, and the times with it;
 *   grow     a line is added.
 * SERVDB_EDIT_AT=rename: at the first rename(2) instead, the database's
 * over its name, once the file was read. SERVDB_EDIT_TIMES=N: at the first
 * N such calls (default 1), each of its own build.
 */
#define _GNU_SOURCE
/* pread and pread64 are defined here by their own names and types: the
 * build's 64-bit offsets would rename pread to pread64, and the C library's
 * fortified inline ones (a distribution's -D_FORTIFY_SOURCE=2) must not be
 * in their way. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int done;  // edits made

static int is_target(int fd, const char *path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

static void edit(const char *path, const char *mode) {
  struct stat st;
  if (stat(path, &st) != 0 || st.st_size < 2) return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (strcmp(mode, "grow") == 0) {
    static const char line[] = "added 9/tcp\n";
    if (pwrite(fd, line, sizeof line - 1, st.st_size) < 0) abort();
  } else {
    char c;
    off_t at = st.st_size - 2;
    if (pread(fd, &c, 1, at) != 1) abort();
    c = c == '1' ? '2' : '1';
    if (pwrite(fd, &c, 1, at) != 1) abort();
  }
  close(fd);
  if (strcmp(mode, "restore") == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, path, times, 0) != 0) abort();
  }
}

/* Edits the file when this call, "read" or "rename", is where it is due
 * and edits remain; `fd` is the file read (-1 for a rename). */
static void edit_at(const char *call, int fd) {
  const char *path = getenv("SERVDB_EDIT_FILE");
  const char *mode = getenv("SERVDB_EDIT_MODE");
  const char *at = getenv("SERVDB_EDIT_AT");
  const char *times = getenv("SERVDB_EDIT_TIMES");
  if (path == NULL || mode == NULL ||
      strcmp(at != NULL ? at : "read", call) != 0 ||
      done >= (times != NULL ? atoi(times) : 1))
    return;
  if (fd >= 0 && !is_target(fd, path)) return;
  ++done;
  edit(path, mode);
}

/* Each build reads the text with pread(2) from its start on. */
static ssize_t edit_then_read(int fd, void *buf, size_t n, off64_t at) {
  if (at == 0) edit_at("read", fd);
  return syscall(SYS_pread64, fd, buf, n, at);
}

int rename(const char *from, const char *to) {
  edit_at("rename", -1);
#ifdef SYS_renameat
  return syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
#else
  return syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
#endif
}

ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  return edit_then_read(fd, buf, n, at);
}
ssize_t pread64(int fd, void *buf, size_t n, off64_t at) {
  return edit_then_read(fd, buf, n, at);
}
