// The first lookup of a process through servdb, at the default locations
// (bench_lookup points them at its files): prints the nanoseconds it took.
//   bench_first_servdb NAME PROTO

#include <stdio.h>
#include <time.h>

#include "netdb.h"
#include "servent.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  struct servent_data sd = {};
  struct servent se;
  struct servent *r = getservbyname_r(argv[1], argv[2], &se, &sd);
  endservent_r(&sd);
  clock_gettime(CLOCK_MONOTONIC, &b);
  if (r == nullptr) return 1;
  printf("%ld\n",
         (b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec));
  return 0;
}
