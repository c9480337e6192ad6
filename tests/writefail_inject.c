/*
 * Preloaded into `servdb build` by writefail_test: fails one chosen call on
 * the files of the build, as a full disk or a failing device would.
 *
 * SERVDB_INJECT=CALL:N:ERRNO[:short] makes the Nth call of CALL on a file
 * whose path contains SERVDB_INJECT_MATCH fail with ERRNO (a number). CALL
 * is write, fsync, fchmod, close, rename (matched on the old name),
 * mkostemp (on the template), fsyncdir (an fsync of a folder, whatever
 * its name) or getline (on the stream's file). With "short", the Nth write
 * writes half of what it is given and every later write fails: a disk that
 * fills up mid-write.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static char call_name[16];
static long fail_at = -1;
static int fail_errno;
static int fail_short;
static const char *match;
static long seen;
static int filled; /* a short write happened: the disk is full */

static void setup(void) {
  static int done;
  if (done) return;
  done = 1;
  const char *plan = getenv("SERVDB_INJECT");
  match = getenv("SERVDB_INJECT_MATCH");
  if (plan == NULL || match == NULL) return;
  char mode[16] = "";
  if (sscanf(plan, "%15[a-z]:%ld:%d:%15s", call_name, &fail_at, &fail_errno,
             mode) < 3)
    fail_at = -1;
  fail_short = strcmp(mode, "short") == 0;
}

static int fd_matches(int fd, int want_dir) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (S_ISDIR(st.st_mode) != 0) != want_dir) return 0;
  if (want_dir) return 1;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return strstr(path, match) != NULL;
}

/* Whether this call of `name` is the one to fail. */
static int hit(const char *name, int applies) {
  setup();
  if (fail_at < 0 || !applies || strcmp(name, call_name) != 0) return 0;
  return ++seen == fail_at;
}

/* dlsym gives an object pointer: its bytes are copied into the function
 * pointer, which ISO C allows where a cast would not be. */
#define LOAD_REAL(var, name)             \
  do {                                   \
    void *sym_ = dlsym(RTLD_NEXT, name); \
    memcpy(&(var), &sym_, sizeof(var));  \
  } while (0)

ssize_t write(int fd, const void *buf, size_t n) {
  ssize_t (*real)(int, const void *, size_t);
  LOAD_REAL(real, "write");
  setup();
  int mine =
      fail_at >= 0 && strcmp(call_name, "write") == 0 && fd_matches(fd, 0);
  if (mine && filled) {
    errno = fail_errno;
    return -1;
  }
  if (hit("write", mine)) {
    if (fail_short && n > 1) {
      filled = 1;
      return real(fd, buf, n / 2);
    }
    errno = fail_errno;
    return -1;
  }
  return real(fd, buf, n);
}

int fsync(int fd) {
  int (*real)(int);
  LOAD_REAL(real, "fsync");
  setup();
  int is_dir = strcmp(call_name, "fsyncdir") == 0;
  if (hit(is_dir ? "fsyncdir" : "fsync",
          fail_at >= 0 && fd_matches(fd, is_dir))) {
    errno = fail_errno;
    return -1;
  }
  return real(fd);
}

int fchmod(int fd, mode_t mode) {
  int (*real)(int, mode_t);
  LOAD_REAL(real, "fchmod");
  setup();
  if (hit("fchmod", fail_at >= 0 && fd_matches(fd, 0))) {
    errno = fail_errno;
    return -1;
  }
  return real(fd, mode);
}

/* Linux closes the descriptor even when close reports an error. */
int close(int fd) {
  int (*real)(int);
  LOAD_REAL(real, "close");
  setup();
  int fail = hit("close", fail_at >= 0 && fd_matches(fd, 0));
  int r = real(fd);
  if (fail) {
    errno = fail_errno;
    return -1;
  }
  return r;
}

int rename(const char *from, const char *to) {
  int (*real)(const char *, const char *);
  LOAD_REAL(real, "rename");
  setup();
  if (hit("rename", match != NULL && strstr(from, match) != NULL)) {
    errno = fail_errno;
    return -1;
  }
  return real(from, to);
}

int mkostemp(char *tmpl, int flags) {
  int (*real)(char *, int);
  LOAD_REAL(real, "mkostemp");
  setup();
  if (hit("mkostemp", match != NULL && strstr(tmpl, match) != NULL)) {
    errno = fail_errno;
    return -1;
  }
  return real(tmpl, flags);
}

/* getline, which glibc's headers turn into __getdelim when optimizing. */
static ssize_t read_line(const char *name, char **line, size_t *cap, int delim,
                         FILE *stream) {
  ssize_t (*real)(char **, size_t *, int, FILE *);
  LOAD_REAL(real, name);
  setup();
  if (hit("getline", fail_at >= 0 && fd_matches(fileno(stream), 0))) {
    errno = fail_errno;
    return -1;
  }
  return real(line, cap, delim, stream);
}

ssize_t getline(char **line, size_t *cap, FILE *stream) {
  return read_line("getdelim", line, cap, '\n', stream);
}
ssize_t getdelim(char **line, size_t *cap, int delim, FILE *stream) {
  return read_line("getdelim", line, cap, delim, stream);
}
ssize_t __getdelim(char **line, size_t *cap, int delim, FILE *stream) {
  return read_line("__getdelim", line, cap, delim, stream);
}
