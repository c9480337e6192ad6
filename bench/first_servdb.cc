// The first lookup of a process through servdb linked statically, at its
// default locations (this copy's database is the one built from
// /etc/services in the build tree): a fresh state per lookup, as most
// callers make. Prints what first_child.h says.
//   bench_first_servdb NAME PROTO

#include "first_child.h"
#include "netdb.h"
#include "servent.h"

namespace {

// Out of line, so that callgrind can collect this call alone
// (--toggle-collect=first_lookup).
__attribute__((noinline)) int first_lookup(const char *name,
                                           const char *proto) {
  struct servent_data sd = {};
  struct servent se;
  struct servent *r = getservbyname_r(name, proto, &se, &sd);
  endservent_r(&sd);
  return r != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  FIRST_CHILD_RUN(first_lookup(argv[1], argv[2]));
  return 0;
}
