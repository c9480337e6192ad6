/* What the first-lookup programs share (bench_first_servdb, bench_first_nss):
 * the clock, the minor page faults, and the markers around the first call.
 *
 * Each program makes one lookup in a process that has made none, then the
 * same lookup again, and prints
 *   FIRST_NS SECOND_NS FIRST_MINFLT FOUND
 * the nanoseconds of each call, the minor page faults of the first (from
 * getrusage), and 1 when the first found the entry. getpid(), a system call
 * that nothing else here makes, marks the start and the end of the first
 * call for strace and perf (bench/first_breakdown.sh). */
#ifndef SERVDB_BENCH_FIRST_CHILD_H
#define SERVDB_BENCH_FIRST_CHILD_H

#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static inline long first_now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

static inline long first_minflt(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

/* Times `call` (which returns non-zero on a hit) as the first lookup of the
 * process and `call` again as the second, and prints the line above. The
 * clock and getrusage are called once before, so that their own first use
 * is not counted. */
#define FIRST_CHILD_RUN(call)                                           \
  do {                                                                  \
    (void)first_now_ns();                                               \
    (void)first_minflt();                                               \
    getpid();                                                           \
    long f0 = first_minflt(), t0 = first_now_ns();                      \
    int found = (call);                                                 \
    long t1 = first_now_ns(), f1 = first_minflt();                      \
    getpid();                                                           \
    long t2 = first_now_ns();                                           \
    (void)(call);                                                       \
    long t3 = first_now_ns();                                           \
    printf("%ld %ld %ld %d\n", t1 - t0, t3 - t2, f1 - f0, found ? 1 : 0); \
  } while (0)

#endif
