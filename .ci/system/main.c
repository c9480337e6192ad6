/* A program that chose servdb and links libfoo: prints servdb's port for
 * ssh/tcp from the services file named on the command line, then libfoo's
 * answer, which must be the system's. */
#include <arpa/inet.h>
#include <servdb/netdb.h>
#include <stdio.h>
#include <string.h>

int foo_port(const char *name);

int main(int argc, char **argv) {
  struct servent_data sd;
  struct servent se, *sp;
  if (argc != 2) return 2;
  memset(&sd, 0, sizeof sd);
  if (_servent_open(&sd, argv[1]) != 0) return 1;
  sp = _getservbyname_r("ssh", "tcp", &se, &sd);
  printf("%d %d\n", sp != NULL ? ntohs((unsigned short)sp->s_port) : -1,
         foo_port("ssh"));
  _endservent_r(&sd);
  return 0;
}
