/*
 * A program on the system's calls, with the services sources
 * "servdb [NOTFOUND=return] files": a miss from the module is final, so a
 * failure inside it must say "unavailable" for `files` to be asked.
 *
 *   nss_fault_client SERVDB OWN
 *
 * OWN is the folder of the module's own copy (found through
 * LD_LIBRARY_PATH), whose services file and database this program writes,
 * with SERVDB, the command. Its ssh entry has more names than a fresh
 * state holds, so that a lookup of it allocates. It checks that
 *   - memory running out at each of the module's allocations in turn
 *     gives servdb's entry or the files entry, never a miss;
 *   - a database that cannot be read (EIO), or a services file that cannot
 *     be read for its digest, gives the files entry: the module says
 *     "unavailable" with that EIO, and answers again once the reads do,
 *     the failure not taken for the database's verdict; so too a block
 *     that cannot be read once the database is in use;
 *   - after getservent_r answers ERANGE, endservent (or setservent) starts
 *     the enumeration over: the entry held back is not returned first.
 * Exits 0 when every check held, 1 otherwise, 77 when /etc/services has no
 * ssh/tcp, 2 on bad usage.
 */
#define _GNU_SOURCE
/* pread and pread64 are defined here by their own names and types: the
 * build's 64-bit offsets would rename pread to pread64. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <netdb.h>
#include <nss.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "show_servent.h"

enum { kAnswer = 4096 };

static const char kSources[] = "servdb [NOTFOUND=return] files";
static const char kOwnText[] =
    "ssh 22/tcp a01 a02 a03 a04 a05 a06 a07 a08 a09 a10 a11 a12 a13 a14 a15 "
    "a16 a17 a18 a19 a20\n"
    "second 2/tcp\n"
    "third 3/tcp\n";
static const char kOwnSsh[] =
    "ssh 22/tcp a01 a02 a03 a04 a05 a06 a07 a08 a09 a10 a11 a12 a13 a14 a15 "
    "a16 a17 a18 a19 a20";

static int failed;
static void fail(const char *what, const char *got) {
  fprintf(stderr, "nss_fault_client: %s: got '%s'\n", what, got);
  failed = 1;
}

/* ---- Allocations made by the module fail on demand. ---- */

void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

static uintptr_t module_lo, module_hi; /* the module's mapped segments */
static long alloc_fail_at;             /* 0: none */
static long alloc_calls;

static int alloc_fails(const void *caller) {
  uintptr_t at = (uintptr_t)caller;
  if (alloc_fail_at == 0 || at < module_lo || at >= module_hi) return 0;
  if (++alloc_calls != alloc_fail_at) return 0;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t n) {
  return alloc_fails(__builtin_return_address(0)) ? NULL : __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
  return alloc_fails(__builtin_return_address(0)) ? NULL
                                                  : __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  return alloc_fails(__builtin_return_address(0)) ? NULL : __libc_realloc(p, n);
}

static int find_module(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  (void)data;
  const char *slash = strrchr(info->dlpi_name, '/');
  if (slash == NULL || strcmp(slash + 1, "libnss_servdb.so.2") != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    uintptr_t lo = info->dlpi_addr + ph->p_vaddr;
    uintptr_t hi = lo + ph->p_memsz;
    if (module_lo == 0 || lo < module_lo) module_lo = lo;
    if (hi > module_hi) module_hi = hi;
  }
  return 1;
}

/* ---- Reads of a chosen file fail with EIO. ---- */

static struct stat read_fail_file; /* st_ino 0: none */

static int read_fails(int fd) {
  struct stat st;
  if (read_fail_file.st_ino == 0 || fstat(fd, &st) != 0 ||
      st.st_dev != read_fail_file.st_dev || st.st_ino != read_fail_file.st_ino)
    return 0;
  errno = EIO;
  return 1;
}

ssize_t read(int fd, void *buf, size_t n) {
  return read_fails(fd) ? -1 : syscall(SYS_read, fd, buf, n);
}
ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  return read_fails(fd) ? -1 : syscall(SYS_pread64, fd, buf, n, at);
}
ssize_t pread64(int fd, void *buf, size_t n, off64_t at) {
  return read_fails(fd) ? -1 : syscall(SYS_pread64, fd, buf, n, at);
}

/* ---- Lookups, as text. ---- */

/* ssh/tcp by name (by_port 0) or 22/tcp by port, into `out`. */
static void lookup(int by_port, char *out) {
  static char buf[65536];
  struct servent se, *res = NULL;
  int rc = by_port
               ? getservbyport_r(htons(22), "tcp", &se, buf, sizeof buf, &res)
               : getservbyname_r("ssh", "tcp", &se, buf, sizeof buf, &res);
  if (rc != 0 && res != NULL) res = NULL;
  show_servent(res, out, kAnswer);
}

static void run(const char *command) {
  if (system(command) != 0) {
    fprintf(stderr, "nss_fault_client: %s: failed\n", command);
    exit(2);
  }
}

/* ---- The checks. ---- */

static void check_memory(const char *files) {
  for (int by_port = 0; by_port < 2; ++by_port) {
    for (long n = 1;; ++n) {
      char got[kAnswer];
      alloc_calls = 0;
      alloc_fail_at = n;
      lookup(by_port, got);
      alloc_fail_at = 0;
      int hit = alloc_calls >= n;
      if (strcmp(got, kOwnSsh) != 0 && (!hit || strcmp(got, files) != 0)) {
        char what[96];
        snprintf(what, sizeof what, "%s, module allocation %ld of %ld failed",
                 by_port ? "by port" : "by name", n, alloc_calls);
        fail(what, got);
      }
      if (!hit || n > 1000) break;
    }
  }
}

/* The module's entry point `name`, which the system has loaded. */
static void *module_entry(const char *name) {
  void *module = dlopen("libnss_servdb.so.2", RTLD_LAZY | RTLD_NOLOAD);
  void *sym = module ? dlsym(module, name) : NULL;
  if (sym == NULL) {
    fprintf(stderr, "nss_fault_client: the module's %s not found\n", name);
    exit(1);
  }
  dlclose(module); /* the system's reference keeps it */
  return sym;
}

/* The module's own lookup of ssh/tcp (`listing`: its first entry), as the
 * system calls it: its status, and its errno in `*err`. */
static enum nss_status module_lookup(int listing, int *err) {
  static char buf[65536];
  struct servent se;
  *err = 0;
  if (listing) {
    void *set = module_entry("_nss_servdb_setservent");
    void *get = module_entry("_nss_servdb_getservent_r");
    void *end = module_entry("_nss_servdb_endservent");
    enum nss_status (*setent)(int), (*endent)(void);
    enum nss_status (*getent)(struct servent *, char *, size_t, int *);
    memcpy(&setent, &set, sizeof setent);
    memcpy(&getent, &get, sizeof getent);
    memcpy(&endent, &end, sizeof endent);
    enum nss_status st = setent(0);
    if (st == NSS_STATUS_SUCCESS) st = getent(&se, buf, sizeof buf, err);
    endent();
    return st;
  }
  void *sym = module_entry("_nss_servdb_getservbyname_r");
  enum nss_status (*byname)(const char *, const char *, struct servent *,
                            char *, size_t, int *);
  memcpy(&byname, &sym, sizeof byname);
  return byname("ssh", "tcp", &se, buf, sizeof buf, err);
}

/* Unless the module said "unavailable" with EIO: a failure, `what`. */
static void expect_eio(enum nss_status st, int err, const char *what) {
  if (st == NSS_STATUS_UNAVAIL && err == EIO) return;
  char said[64];
  snprintf(said, sizeof said, "status %d, %s", (int)st, strerror(err));
  fail(what, said);
}

/* Reads of `path` fail while `change` makes the module look at it again;
 * then they do not, and the module answers; then `rebuild` makes the
 * database current again. */
static void check_read(const char *path, const char *change,
                       const char *rebuild, const char *files) {
  run(change);
  if (stat(path, &read_fail_file) != 0) exit(2);
  char what[160];
  for (int by_port = 0; by_port < 2; ++by_port) {
    char got[kAnswer];
    lookup(by_port, got);
    if (strcmp(got, files) != 0) {
      snprintf(what, sizeof what, "%s unreadable, by %s", path,
               by_port ? "port" : "name");
      fail(what, got);
    }
  }
  int err;
  enum nss_status st = module_lookup(0, &err);
  snprintf(what, sizeof what, "%s unreadable, the module's lookup", path);
  expect_eio(st, err, what);
  read_fail_file.st_ino = 0;
  char again[kAnswer];
  lookup(0, again);
  if (strcmp(again, kOwnSsh) != 0) {
    snprintf(what, sizeof what, "%s readable again, the module is not asked",
             path);
    fail(what, again);
  }
  run(rebuild);
  usleep(30 * 1000);  /* a stale database's file is looked at once per 10 ms */
  char got[kAnswer];
  lookup(0, got);
  if (strcmp(got, kOwnSsh) != 0) fail("rebuilt, the module is not asked", got);
}

/* A database in use whose reads fail from then on: a listing, which needs
 * the record index that no lookup read, says "unavailable" with EIO.
 * `build` makes a new database and has the module take it up. */
static void check_block_read(const char *db, const char *build) {
  run(build);
  usleep(30 * 1000);
  char got[kAnswer];
  lookup(0, got);
  if (strcmp(got, kOwnSsh) != 0) fail("built, the module is not asked", got);
  if (stat(db, &read_fail_file) != 0) exit(2);
  int err;
  enum nss_status st = module_lookup(1, &err);
  read_fail_file.st_ino = 0;
  expect_eio(st, err, "the record index unreadable, the module's listing");
}

static void check_enumeration(void) {
  static char buf[65536];
  const char *want[] = {kOwnSsh, "second 2/tcp"};
  for (int restart = 0; restart < 2; ++restart) {
    struct servent se, *res = NULL;
    char got[kAnswer];
    setservent(0);
    if (getservent_r(&se, buf, sizeof buf, &res) != 0) res = NULL;
    show_servent(res, got, kAnswer);
    if (strcmp(got, want[0]) != 0) fail("the first getservent_r", got);
    int rc = getservent_r(&se, buf, 1, &res);
    if (rc != ERANGE) fail("getservent_r with 1 byte", rc == 0 ? "0" : "?");
    if (restart)
      setservent(0);
    else
      endservent();
    for (int i = 0; i < 2; ++i) {
      if (getservent_r(&se, buf, sizeof buf, &res) != 0) res = NULL;
      show_servent(res, got, kAnswer);
      if (strcmp(got, want[i]) != 0)
        fail(restart ? "after ERANGE and setservent"
                     : "after ERANGE and endservent",
             got);
    }
    endservent();
  }
}

int main(int argc, char **argv) {
  if (argc != 3 || strlen(argv[1]) > 1000 || strlen(argv[2]) > 1000) {
    fprintf(stderr, "usage: nss_fault_client SERVDB OWN\n");
    return 2;
  }
  char files[kAnswer], got[kAnswer], text[1024], db[1024], cmd[4096];
  snprintf(text, sizeof text, "%s/services", argv[2]);
  snprintf(db, sizeof db, "%s/services.cdb", argv[2]);
  snprintf(cmd, sizeof cmd, "'%s' build -q -o '%s' '%s'", argv[1], db, text);

  if (__nss_configure_lookup("services", "files") != 0) return 2;
  lookup(0, files);
  if (strcmp(files, "-") == 0) {
    puts("no ssh/tcp in /etc/services: skipped");
    return 77;
  }
  FILE *f = fopen(text, "w");
  if (f == NULL || fputs(kOwnText, f) < 0 || fclose(f) != 0) return 2;
  run(cmd);
  if (__nss_configure_lookup("services", kSources) != 0) return 2;
  lookup(0, got);
  if (strcmp(got, kOwnSsh) != 0) fail("the module is not asked", got);
  dl_iterate_phdr(find_module, NULL);
  if (module_lo == 0) {
    fprintf(stderr, "nss_fault_client: libnss_servdb.so.2 not loaded\n");
    return 1;
  }

  check_memory(files);
  /* A new database is read when the services file has changed; a services
   * file of the same size but other times, for its digest. */
  char touch[1100], both[8192];
  snprintf(touch, sizeof touch, "touch -d @1 '%s'", text);
  snprintf(both, sizeof both, "%s && %s", cmd, touch);
  check_read(db, both, cmd, files);
  check_read(text, touch, cmd, files);
  check_block_read(db, both);
  check_enumeration();
  if (failed == 0) puts("nss_fault_client: every check held");
  return failed;
}
