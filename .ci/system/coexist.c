/* Includes the system's <netdb.h> and servdb's, in the order that ORDER
 * gives (1: the system's first), and calls getaddrinfo and both lookups:
 * servdb's over the file named on the command line, getaddrinfo over the
 * system's services. Compiled as C and as C++. Prints servdb's port and the
 * system's (-1 where either has no entry). */
/* The order of these two is the test. */
/* clang-format off */
#if ORDER == 1
#include <netdb.h>
#include <servdb/netdb.h>
#else
#include <servdb/netdb.h>
#include <netdb.h>
#endif
/* clang-format on */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

static int system_port(const char *name) {
  struct addrinfo hints, *ai = NULL;
  int port = -1;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (getaddrinfo(NULL, name, &hints, &ai) == 0 && ai != NULL) {
    struct sockaddr_in sin;
    memcpy(&sin, ai->ai_addr, sizeof sin);
    port = ntohs(sin.sin_port);
    freeaddrinfo(ai);
  }
  return port;
}

int main(int argc, char **argv) {
  struct servent_data sd;
  struct servent se, *sp;
  int ours;
  if (argc != 2) return 2;
  memset(&sd, 0, sizeof sd);
  if (_servent_open(&sd, argv[1]) != 0) return 1;
  sp = _getservbyname_r("ssh", "tcp", &se, &sd);
  ours = sp != NULL ? ntohs((unsigned short)sp->s_port) : -1;
  _endservent_r(&sd);
  printf("%d %d\n", ours, system_port("ssh"));
  return 0;
}
