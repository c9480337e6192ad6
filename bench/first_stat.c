/* The floor of any first call that makes a system call: one stat of the
 * services file, as the first call of a process and again. Prints what
 * first_child.h says.
 *   bench_first_stat NAME PROTO   (both unused) */
#include <sys/stat.h>

#include "first_child.h"

__attribute__((noinline)) static int first_lookup(void) {
  struct stat st;
  return stat("/etc/services", &st) == 0;
}

int main(int argc, char **argv) {
  (void)argv;
  if (argc != 3) return 2;
  FIRST_CHILD_RUN(first_lookup());
  return 0;
}
