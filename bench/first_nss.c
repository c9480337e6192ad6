/* The first lookup of a process through the system's getservbyname_r, from
 * one source of the services database chosen as `services: SOURCE` in
 * nsswitch.conf would choose it (__nss_configure_lookup), or with "-" from
 * what nsswitch.conf says. Prints what first_child.h says.
 *   bench_first_nss SOURCE NAME PROTO */
#define _GNU_SOURCE
#include <netdb.h>
#include <nss.h>
#include <string.h>

#include "first_child.h"

/* Out of line, so that callgrind can collect this call alone
 * (--toggle-collect=first_lookup). */
__attribute__((noinline)) static int first_lookup(const char *name,
                                                  const char *proto) {
  struct servent se, *r = NULL;
  char buf[4096];
  return getservbyname_r(name, proto, &se, buf, sizeof buf, &r) == 0 &&
         r != NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  if (strcmp(argv[1], "-") != 0 &&
      __nss_configure_lookup("services", argv[1]) != 0)
    return 2;
  FIRST_CHILD_RUN(first_lookup(argv[2], argv[3]));
  return 0;
}
