/* A library built against the system's C library: its foo_port() asks the
 * system's six-argument getservbyname_r for a TCP service's port. */
#define _GNU_SOURCE 1
#include <arpa/inet.h>
#include <netdb.h>
#include <stddef.h>

int foo_port(const char *name) {
  struct servent se, *res = NULL;
  char buf[1024];
  if (getservbyname_r(name, "tcp", &se, buf, sizeof buf, &res) != 0 ||
      res == NULL)
    return -1;
  return ntohs((unsigned short)res->s_port);
}
