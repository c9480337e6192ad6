/*
 * Preloaded into `servdb build` by writefail_test: fails one chosen call on
 * the files of the build, as a full disk or a failing device would.
 *
 * SERVDB_INJECT=CALL:N:ERRNO[:MODE] makes the Nth call of CALL on a file
 * whose path contains SERVDB_INJECT_MATCH, or on a temporary file the
 * process made, fail with ERRNO (a number). CALL is write, fsync, fchmod,
 * close, pread, rename (matched on the old name), linkat (on the new name),
 * mkostemp (on the template), tmpfile (an open with O_TMPFILE, whatever its
 * folder), fsyncdir (an fsync of a folder, whatever its name), getline (on
 * the stream's file). MODE:
 *   short  the Nth write writes half of what it is given and every later
 *          write fails: a disk that fills up mid-write;
 *   retry  the Nth write writes half, later ones all they are given;
 *   on     every call from the Nth on fails;
 *   stop   the Nth rename stops the process (SIGSTOP) and, once it is
 *          continued, is made: ERRNO is not used.
 * SERVDB_INJECT_NOTMPFILE=1 fails every O_TMPFILE open with EOPNOTSUPP, as
 * a file system without unnamed files does.
 * SERVDB_INJECT_COUNT=FILE writes, at exit, how many calls of each kind
 * matched: lines "CALL COUNT".
 */
#define _GNU_SOURCE
/* The C library's own symbols are interposed, by their own names and
 * types: on 32-bit targets the build's 64-bit offsets would rename open and
 * pread to open64 and pread64, which are defined here as well. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static char call_name[16];
static long fail_at = -1;
static int fail_errno;
static int fail_short, fail_retry, fail_on, stop;
static const char *match;
static long seen;
static int filled; /* a short write happened: the disk is full */

/* The temporary files this process made, by descriptor. */
static unsigned char temporary[4096];

static const char *const kinds[] = {"write",   "fsync",    "fchmod", "close",
                                    "pread",   "rename",   "linkat", "mkostemp",
                                    "tmpfile", "fsyncdir", "getline"};
#define NKINDS (sizeof kinds / sizeof kinds[0])
static long counts[NKINDS];

static void count(const char *name) {
  for (size_t i = 0; i < NKINDS; ++i)
    if (strcmp(kinds[i], name) == 0) ++counts[i];
}

__attribute__((destructor)) static void write_counts(void) {
  const char *path = getenv("SERVDB_INJECT_COUNT");
  if (path == NULL) return;
  FILE *f = fopen(path, "w");
  if (f == NULL) return;
  for (size_t i = 0; i < NKINDS; ++i)
    fprintf(f, "%s %ld\n", kinds[i], counts[i]);
  fclose(f);
}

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
  fail_retry = strcmp(mode, "retry") == 0;
  fail_on = strcmp(mode, "on") == 0;
  stop = strcmp(mode, "stop") == 0;
}

static int fd_matches(int fd, int want_dir) {
  if (!want_dir && fd >= 0 && fd < (int)sizeof temporary && temporary[fd])
    return 1;
  if (match == NULL) return 0;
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
  if (!applies) return 0;
  count(name);
  if (fail_at < 0 || strcmp(name, call_name) != 0) return 0;
  ++seen;
  return fail_on ? seen >= fail_at : seen == fail_at;
}

static void track(int fd) {
  if (fd >= 0 && fd < (int)sizeof temporary) temporary[fd] = 1;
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
  int mine = fd_matches(fd, 0);
  if (mine && filled) {
    errno = fail_errno;
    return -1;
  }
  if (hit("write", mine)) {
    if ((fail_short || fail_retry) && n > 1) {
      filled = fail_short;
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
  if (hit(is_dir ? "fsyncdir" : "fsync", fd_matches(fd, is_dir))) {
    errno = fail_errno;
    return -1;
  }
  return real(fd);
}

int fchmod(int fd, mode_t mode) {
  int (*real)(int, mode_t);
  LOAD_REAL(real, "fchmod");
  setup();
  if (hit("fchmod", fd_matches(fd, 0))) {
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
  int fail = hit("close", fd_matches(fd, 0));
  if (fd >= 0 && fd < (int)sizeof temporary) temporary[fd] = 0;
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
    if (stop) {
      raise(SIGSTOP);
      return real(from, to);
    }
    errno = fail_errno;
    return -1;
  }
  return real(from, to);
}

/* mkostemp and its 64-bit name, which 64-bit offsets call on every
 * target. */
static int make_temp(const char *name, char *tmpl, int flags) {
  int (*real)(char *, int);
  LOAD_REAL(real, name);
  setup();
  if (hit("mkostemp", match != NULL && strstr(tmpl, match) != NULL)) {
    errno = fail_errno;
    return -1;
  }
  int fd = real(tmpl, flags);
  if (match != NULL && strstr(tmpl, match) != NULL) track(fd);
  return fd;
}

int mkostemp(char *tmpl, int flags) {
  return make_temp("mkostemp", tmpl, flags);
}
int mkostemp64(char *tmpl, int flags) {
  return make_temp("mkostemp64", tmpl, flags);
}

int linkat(int olddir, const char *from, int newdir, const char *to,
           int flags) {
  int (*real)(int, const char *, int, const char *, int);
  LOAD_REAL(real, "linkat");
  setup();
  if (hit("linkat", match != NULL && strstr(to, match) != NULL)) {
    errno = fail_errno;
    return -1;
  }
  return real(olddir, from, newdir, to, flags);
}

/* open and its 64-bit name: an O_TMPFILE open makes a temporary file. */
static int open_file(const char *name, const char *path, int flags,
                     mode_t mode) {
  int (*real)(const char *, int, ...);
  LOAD_REAL(real, name);
  setup();
  int tmp = (flags & O_TMPFILE) == O_TMPFILE;
  if (tmp && getenv("SERVDB_INJECT_NOTMPFILE") != NULL) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (hit("tmpfile", tmp)) {
    errno = fail_errno;
    return -1;
  }
  int fd = real(path, flags, mode);
  if (tmp) track(fd);
  return fd;
}

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
                    ? va_arg(ap, mode_t)
                    : 0;
  va_end(ap);
  return open_file("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
                    ? va_arg(ap, mode_t)
                    : 0;
  va_end(ap);
  return open_file("open64", path, flags, mode);
}

/* Whether this pread or pread64 on `fd` is to fail (errno is then set). */
static int read_fails(int fd) {
  setup();
  if (!hit("pread", fd_matches(fd, 0))) return 0;
  errno = fail_errno;
  return 1;
}

ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  ssize_t (*real)(int, void *, size_t, off_t);
  LOAD_REAL(real, "pread");
  return read_fails(fd) ? -1 : real(fd, buf, n, at);
}
ssize_t pread64(int fd, void *buf, size_t n, off64_t at) {
  ssize_t (*real)(int, void *, size_t, off64_t);
  LOAD_REAL(real, "pread64");
  return read_fails(fd) ? -1 : real(fd, buf, n, at);
}

/* getline, which glibc's headers turn into __getdelim when optimizing. Those
 * headers then declare getline inline, so what it calls may not be static:
 * hidden keeps read_line out of the module's exports all the same. */
__attribute__((visibility("hidden"))) ssize_t read_line(const char *name,
                                                        char **line,
                                                        size_t *cap, int delim,
                                                        FILE *stream) {
  ssize_t (*real)(char **, size_t *, int, FILE *);
  LOAD_REAL(real, name);
  setup();
  if (hit("getline", fd_matches(fileno(stream), 0))) {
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
