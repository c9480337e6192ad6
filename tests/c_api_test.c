/* The public headers, as installed, compile as C11, and a C program can use
 * the installed library: zero-filled state, a hit, a miss, enumeration,
 * release. Each call is made under its underscored name, and under its
 * public name too where the header declares it (SERVDB_UNPREFIXED): where
 * the system's C library has a call of that spelling, the public name is
 * the system's, and calling it with servdb's arguments would crash. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <servdb/cdbr.h>
#include <servdb/netdb.h>
#include <servdb/servent.h>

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
  CHECK(_servent_open(&sd, argv[1]) == 0);
  sp = _getservbyname_r("http", "tcp", &se, &sd);
  CHECK(sp == &se);
  if (sp != NULL) {
    CHECK(strcmp(sp->s_name, "http") == 0);
    CHECK(ntohs((unsigned short)sp->s_port) == 80);
    CHECK(strcmp(sp->s_proto, "tcp") == 0);
    CHECK(sp->s_aliases[0] != NULL && strcmp(sp->s_aliases[0], "www") == 0);
  }
  CHECK(_getservbyname_r("no-such-service", NULL, &se, &sd) == NULL);
  sp = _getservbyport_r(htons(80), "tcp", &se, &sd);
  CHECK(sp != NULL && strcmp(sp->s_name, "http") == 0);
  CHECK(_setservent_r(1, &sd) == 0);
  CHECK(_getservent_r(&se, &sd) != NULL);
  _endservent_r(&sd);
  CHECK(sd.flags == 0 && sd.plainfile == NULL && sd.cdb == NULL);

  /* The same through the public names the header declares. */
#if SERVDB_UNPREFIXED(servent_open)
  CHECK(servent_open(&sd, argv[1]) == 0);
#else
  CHECK(_servent_open(&sd, argv[1]) == 0);
#endif
#if SERVDB_UNPREFIXED(getservbyname_r)
  sp = getservbyname_r("http", "tcp", &se, &sd);
  CHECK(sp != NULL && ntohs((unsigned short)sp->s_port) == 80);
  CHECK(getservbyname_r("no-such-service", NULL, &se, &sd) == NULL);
#endif
#if SERVDB_UNPREFIXED(getservbyport_r)
  sp = getservbyport_r(htons(80), "tcp", &se, &sd);
  CHECK(sp != NULL && strcmp(sp->s_name, "http") == 0);
#endif
#if SERVDB_UNPREFIXED(setservent_r)
  CHECK(setservent_r(1, &sd) == 0);
#endif
#if SERVDB_UNPREFIXED(getservent_r)
  CHECK(getservent_r(&se, &sd) != NULL);
#endif
#if SERVDB_UNPREFIXED(endservent_r)
  endservent_r(&sd);
#else
  _endservent_r(&sd);
#endif
  CHECK(sd.flags == 0 && sd.plainfile == NULL && sd.cdb == NULL);
  return failures != 0;
}
