// servdb: the services-line parser of the text form, for the compiler of the
// command (C++, internal).
#ifndef SERVDB_SERVENT_LINE_H
#define SERVDB_SERVENT_LINE_H

#include <stddef.h>

#include "servent.h"

namespace servdb {

// Parses one services line of `len` bytes at `line` (its newline, if any,
// included; line[len] must be writable), splitting it in place and using
// the alias storage of `sd`. Returns `sp` filled, or null: with `*error`
// null when the line holds no entry (blank or comment only), else with
// `*error` saying why the line is malformed (or "out of memory").
__attribute__((visibility("hidden"))) struct servent *parse_line(
    struct servent_data *sd, struct servent *sp, char *line, size_t len,
    const char **error);

}  // namespace servdb

#endif  // SERVDB_SERVENT_LINE_H
