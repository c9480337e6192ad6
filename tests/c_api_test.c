/* The public headers compile as C11, and a C program can use the lookup:
 * zero-filled state, a hit, a miss, enumeration, release. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "cdbr.h"
#include "netdb.h"
#include "servent.h"

static int failures;

#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                               \
      ++failures;                                                   \
    }                                                               \
  } while (0)

int main(int argc, char **argv) {
  struct servent_data sd;
  struct servent se, *sp;
  if (argc != 2) {
    fprintf(stderr, "usage: %s SERVICES-FILE\n", argv[0]);
    return 2;
  }
  memset(&sd, 0, sizeof sd);
  CHECK(servent_open(&sd, argv[1]) == 0);
  sp = getservbyname_r("http", "tcp", &se, &sd);
  CHECK(sp == &se);
  if (sp != NULL) {
    CHECK(strcmp(sp->s_name, "http") == 0);
    CHECK(ntohs((unsigned short)sp->s_port) == 80);
    CHECK(strcmp(sp->s_proto, "tcp") == 0);
    CHECK(sp->s_aliases[0] != NULL && strcmp(sp->s_aliases[0], "www") == 0);
  }
  CHECK(_getservbyname_r("no-such-service", NULL, &se, &sd) == NULL);
  CHECK(setservent_r(1, &sd) == 0);
  CHECK(getservent_r(&se, &sd) != NULL);
  endservent_r(&sd);
  CHECK(sd.flags == 0 && sd.plainfile == NULL && sd.cdb == NULL);
  return failures != 0;
}
