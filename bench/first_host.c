/* The first lookup of a process through the host C library's
 * getservbyname_r: prints the nanoseconds it took.
 *   bench_first_host NAME PROTO */
#define _GNU_SOURCE
#include <netdb.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  struct timespec a, b;
  struct servent se, *r = NULL;
  char buf[4096];
  clock_gettime(CLOCK_MONOTONIC, &a);
  getservbyname_r(argv[1], argv[2], &se, buf, sizeof buf, &r);
  clock_gettime(CLOCK_MONOTONIC, &b);
  if (r == NULL) return 1;
  printf("%ld\n",
         (b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec));
  return 0;
}
