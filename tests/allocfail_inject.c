/*
 * Preloaded into the servdb command by allocfail_test: memory that runs out
 * at a chosen allocation, as under a tight `ulimit -v`.
 *
 * SERVDB_ALLOCFAIL=N[:on] makes the Nth call of malloc, calloc or realloc
 * fail (with "on", that call and every later one). SERVDB_ALLOCFAIL_COUNT=FILE
 * writes, at exit, how many calls there were. Counting starts when main is
 * about to run: what the loader and the runtimes allocate before is not
 * the command's to handle.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

static long fail_at = -1;
static int fail_on;
static int started;
static long calls;

__attribute__((constructor(65535))) static void start(void) {
  const char *plan = getenv("SERVDB_ALLOCFAIL");
  char mode[4] = "";
  if (plan != NULL && sscanf(plan, "%ld:%3s", &fail_at, mode) >= 1)
    fail_on = mode[0] == 'o';
  started = 1;
}

__attribute__((destructor)) static void report(void) {
  started = 0;
  const char *path = getenv("SERVDB_ALLOCFAIL_COUNT");
  if (path == NULL) return;
  FILE *f = fopen(path, "w");
  if (f == NULL) return;
  fprintf(f, "%ld\n", calls);
  fclose(f);
}

static int fails(void) {
  if (!started) return 0;
  ++calls;
  if (fail_at < 0 || (fail_on ? calls < fail_at : calls != fail_at)) return 0;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t n) { return fails() ? NULL : __libc_malloc(n); }
void *calloc(size_t n, size_t size) {
  return fails() ? NULL : __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  return fails() ? NULL : __libc_realloc(p, n);
}
