/*
 * A program of the system's C library alone: it includes only the system's
 * <netdb.h> and calls its six-argument re-entrant lookups, and is linked
 * with servdb, which it never calls. It must get the system's answers.
 *
 *   clash_system [KEY...]
 *
 * Each KEY is as getent takes it: NAME/PROTO or PORT/PROTO. For each KEY it
 * prints the entry found by getservbyname_r or getservbyport_r as
 * `NAME PORT/PROTO ALIAS...`, or nothing on a miss; with no KEY it prints
 * every entry of getservent_r. Exits 0, 2 when some key was not found, 1 on
 * an error (as getent does).
 */
#define _GNU_SOURCE 1
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *buf;
static size_t buflen = 4096;

static void show(const struct servent *se) {
  printf("%s %d/%s", se->s_name, ntohs((unsigned short)se->s_port),
         se->s_proto);
  for (char **a = se->s_aliases; *a != NULL; ++a) printf(" %s", *a);
  putchar('\n');
}

/* Grows the buffer after ERANGE; 0 when it could. */
static int grow(void) {
  char *more = buflen < 1u << 24 ? realloc(buf, buflen * 2) : NULL;
  if (more == NULL) return -1;
  buf = more;
  buflen *= 2;
  return 0;
}

/* One key: 0 found, 2 not found, 1 error. */
static int lookup(char *key) {
  char *slash = strchr(key, '/'), *end;
  const char *proto = NULL;
  struct servent se, *res;
  long port;
  int rc;
  if (slash != NULL) {
    *slash = '\0';
    proto = slash + 1;
  }
  port = strtol(key, &end, 10);
  do {
    res = NULL;
    if (*key != '\0' && *end == '\0' && port >= 0 && port <= 65535)
      rc = getservbyport_r(htons((unsigned short)port), proto, &se, buf, buflen,
                           &res);
    else
      rc = getservbyname_r(key, proto, &se, buf, buflen, &res);
  } while (rc == ERANGE && grow() == 0);
  if (rc != 0) {
    fprintf(stderr, "clash_system: %s: error %d\n", key, rc);
    return 1;
  }
  if (res == NULL) return 2;
  if (res != &se) {
    fprintf(stderr, "clash_system: %s: a result that is not ours\n", key);
    return 1;
  }
  show(res);
  return 0;
}

int main(int argc, char **argv) {
  struct servent se, *res;
  int status = 0, rc;
  buf = malloc(buflen);
  if (buf == NULL) return 1;
  for (int i = 1; i < argc; ++i) {
    rc = lookup(argv[i]);
    if (rc == 1 || (rc == 2 && status == 0)) status = rc;
  }
  if (argc > 1) return status;
  setservent(0);
  for (;;) {
    res = NULL;
    rc = getservent_r(&se, buf, buflen, &res);
    if (rc == ERANGE && grow() == 0) continue;
    if (rc != 0 || res == NULL) break;
    show(res);
  }
  endservent();
  if (rc != 0 && rc != ENOENT) {
    fprintf(stderr, "clash_system: getservent_r: error %d\n", rc);
    return 1;
  }
  return 0;
}
