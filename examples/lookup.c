/* Looks services up with servdb and prints them as "name port/protocol".
 *
 *   lookup [-f FILE] [SERVICE[/PROTOCOL]...]
 *
 * FILE is a services file or a compiled database; without it the lookup
 * uses the default database (the compiled one when it is current, else the
 * services file). Without SERVICE it looks up ssh/tcp. Exits 0 when every
 * service was found, 2 when one was not, 1 on a usage or open error.
 *
 * It calls the underscored names, which no other C library defines, so the
 * calls reach servdb however the program is linked. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <servdb/netdb.h>

static int lookup(const char *key, struct servent_data *sd) {
  char name[256];
  const char *slash = strrchr(key, '/');
  size_t len = slash ? (size_t)(slash - key) : strlen(key);
  struct servent se;
  if (len >= sizeof name) return 2;
  memcpy(name, key, len);
  name[len] = '\0';
  if (_getservbyname_r(name, slash ? slash + 1 : NULL, &se, sd) == NULL) {
    fprintf(stderr, "lookup: %s: not found\n", key);
    return 2;
  }
  printf("%s %d/%s\n", se.s_name, ntohs((unsigned short)se.s_port),
         se.s_proto);
  return 0;
}

int main(int argc, char **argv) {
  struct servent_data sd;
  int first = 1, status = 0;
  memset(&sd, 0, sizeof sd); /* a fresh state: nothing open */
  if (argc > 2 && strcmp(argv[1], "-f") == 0) {
    if (_servent_open(&sd, argv[2]) != 0) {
      fprintf(stderr, "lookup: %s: %s\n", argv[2], strerror(errno));
      _endservent_r(&sd); /* a failed open may leave memory in the state */
      return 1;
    }
    first = 3;
  } else if (argc > 1 && argv[1][0] == '-') {
    fprintf(stderr, "usage: lookup [-f FILE] [SERVICE[/PROTOCOL]...]\n");
    return 1;
  }
  if (first == argc) {
    status = lookup("ssh/tcp", &sd);
  }
  for (int i = first; i < argc; ++i) {
    if (lookup(argv[i], &sd) != 0) status = 2;
  }
  _endservent_r(&sd);
  return status;
}
