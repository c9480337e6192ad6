/* The C test clients' text of an answer: "name port/proto alias ...", or
   "-" for none, cut to `size` bytes. Answers are compared as these lines. */
#ifndef SERVDB_TESTS_SHOW_SERVENT_H
#define SERVDB_TESTS_SHOW_SERVENT_H

#include <arpa/inet.h>
#include <netdb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static void show_servent(const struct servent *se, char *out, int size) {
  if (se == NULL) {
    strcpy(out, "-");
    return;
  }
  int n = snprintf(out, (size_t)size, "%s %d/%s", se->s_name,
                   ntohs((uint16_t)se->s_port), se->s_proto);
  for (char **a = se->s_aliases; *a != NULL && n < size; ++a)
    n += snprintf(out + n, (size_t)(size - n), " %s", *a);
}

#endif
