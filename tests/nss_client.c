/*
 * A program of the system's own: it selects the sources of the services
 * database with glibc's __nss_configure_lookup and looks keys up through
 * the system's calls.
 *
 *   nss_client SOURCES KEYS
 *
 * SOURCES is a services line ("servdb", "servdb files", "files"); KEYS a
 * file of keys as getent takes them, one a line: NAME, NAME/PROTO, PORT or
 * PORT/PROTO. For each key it prints the entry found (or "-") by
 * getservbyname or getservbyport. It checks, and says on standard error
 * when not, that
 *   - getservbyname_r, given buffers from 1 byte up, answers ERANGE until
 *     one fits, never writes past the buffer, then answers the same entry;
 *   - 16 threads calling getservbyname_r and getservbyport_r (buffers grown
 *     by doubling) all get the same answers.
 * Exits 0 when every check held, 1 otherwise, 2 on bad usage.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <nss.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "show_servent.h"

enum { kThreads = 16, kRounds = 1, kGuard = 64, kAnswer = 4096 };

struct key {
  char *text;  /* as read */
  char *name;  /* service name, or null for a port */
  int port;    /* in network byte order */
  char *proto; /* or null */
  char answer[kAnswer];
};

static struct key *keys;
static size_t nkeys;

static int lookup_r(const struct key *k, struct servent *se, char *buf,
                    size_t len, struct servent **res) {
  if (k->name != NULL)
    return getservbyname_r(k->name, k->proto, se, buf, len, res);
  return getservbyport_r(k->port, k->proto, se, buf, len, res);
}

/* Buffers from 1 byte up, each followed by guard bytes that must stay. */
static int check_retry(const struct key *k) {
  char answer[kAnswer];
  for (size_t len = 1; len <= 65536; ++len) {
    char *mem = malloc(len + kGuard);
    if (mem == NULL) return 1;
    memset(mem + len, 0x5a, kGuard);
    struct servent se, *res = NULL;
    int rc = lookup_r(k, &se, mem, len, &res);
    int guard_ok = 1;
    for (size_t i = 0; i < kGuard; ++i) guard_ok &= mem[len + i] == 0x5a;
    if (rc == 0) show_servent(res, answer, kAnswer);
    free(mem);
    if (!guard_ok) {
      fprintf(stderr, "%s: written past a buffer of %zu bytes\n", k->text, len);
      return 1;
    }
    if (rc == ERANGE) continue;
    if (rc != 0 && res != NULL) {
      fprintf(stderr, "%s: error %d with a result\n", k->text, rc);
      return 1;
    }
    if (rc != 0) strcpy(answer, "-");
    if (strcmp(answer, k->answer) != 0) {
      fprintf(stderr, "%s: '%s' by the _r call, not '%s'\n", k->text, answer,
              k->answer);
      return 1;
    }
    return 0;
  }
  fprintf(stderr, "%s: ERANGE up to 64 KiB\n", k->text);
  return 1;
}

static void *thread_main(void *arg) {
  (void)arg;
  size_t failed = 0;
  char answer[kAnswer];
  static char buf_storage[kThreads][65536];
  static int next;
  char *buf = buf_storage[__atomic_fetch_add(&next, 1, __ATOMIC_RELAXED)];
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < nkeys; ++i) {
      const struct key *k = &keys[(i * 7 + round) % nkeys];
      struct servent se, *res = NULL;
      int rc = ERANGE;
      for (size_t len = 1; rc == ERANGE && len <= 65536; len *= 2)
        rc = lookup_r(k, &se, buf, len, &res);
      show_servent(rc == 0 ? res : NULL, answer, kAnswer);
      if (strcmp(answer, k->answer) != 0) {
        if (failed++ == 0)
          fprintf(stderr, "%s: '%s' in a thread, not '%s'\n", k->text, answer,
                  k->answer);
      }
    }
  }
  return (void *)failed;
}

static int read_keys(const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL) return -1;
  char line[1024];
  size_t cap = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    if (nkeys == cap) {
      cap = cap ? cap * 2 : 256;
      keys = realloc(keys, cap * sizeof *keys);
      if (keys == NULL) return -1;
    }
    struct key *k = &keys[nkeys++];
    k->text = strdup(line);
    char *slash = strchr(line, '/');
    k->proto = slash ? strdup(slash + 1) : NULL;
    if (slash) *slash = '\0';
    char *end;
    long port = strtol(line, &end, 10);
    if (line[0] >= '0' && line[0] <= '9' && *end == '\0') {
      k->name = NULL;
      k->port = htons((uint16_t)port);
    } else {
      k->name = strdup(line);
    }
  }
  fclose(f);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: nss_client SOURCES KEYS\n");
    return 2;
  }
  if (__nss_configure_lookup("services", argv[1]) != 0) {
    perror("__nss_configure_lookup");
    return 2;
  }
  if (read_keys(argv[2]) != 0) {
    perror(argv[2]);
    return 2;
  }
  int failed = 0;
  for (size_t i = 0; i < nkeys; ++i) {
    struct key *k = &keys[i];
    const struct servent *se = k->name ? getservbyname(k->name, k->proto)
                                       : getservbyport(k->port, k->proto);
    show_servent(se, k->answer, kAnswer);
    printf("%s => %s\n", k->text, k->answer);
  }
  for (size_t i = 0; i < nkeys; ++i) failed |= check_retry(&keys[i]);

  pthread_t threads[kThreads];
  for (int t = 0; t < kThreads; ++t)
    if (pthread_create(&threads[t], NULL, thread_main, NULL) != 0) return 2;
  for (int t = 0; t < kThreads; ++t) {
    void *r;
    pthread_join(threads[t], &r);
    if (r != NULL) {
      fprintf(stderr, "thread %d: %zu wrong answers\n", t, (size_t)r);
      failed = 1;
    }
  }
  return failed;
}
