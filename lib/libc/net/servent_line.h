// servdb: the text form's calls for the command's compiler (C++, internal):
// the services-line parser, the openers of a services text by path and by
// descriptor, and the line the reader read last.
#ifndef SERVDB_SERVENT_LINE_H
#define SERVDB_SERVENT_LINE_H

#include <stddef.h>

#include "netdb.h"
#include "servent.h"

namespace servdb {

// The `*error` of parse_line when memory ran out (compared by address).
inline constexpr char kOutOfMemory[] = "out of memory";

// Parses one services line of `len` bytes at `line` (its newline, if any,
// included; line[len] must be writable), splitting it in place and using
// the alias storage of `sd`. Returns `sp` filled, or null: with `*error`
// null when the line holds no entry (blank or comment only), else with
// `*error` saying why the line is malformed (or "out of memory").
__attribute__((visibility("hidden"))) struct servent *parse_line(
    struct servent_data *sd, struct servent *sp, char *line, size_t len,
    const char **error);

// Opens the services text at `path` into `sd` for _servent_getline,
// whatever its first bytes. Returns false with errno set when it cannot.
__attribute__((visibility("hidden"))) bool open_text_file(
    struct servent_data *sd, const char *path);

// The same for the text read from `fd`, which the state then owns (and
// closes, even when this fails).
__attribute__((visibility("hidden"))) bool open_text_descriptor(
    struct servent_data *sd, int fd);

// The line last read by _servent_getline, `*len` bytes with its newline;
// line[*len] is writable. Null for a line longer than 16 MiB, which is not
// kept.
__attribute__((visibility("hidden"))) char *current_line(
    struct servent_data *sd, size_t *len);

// Whether `sd` reads its text as a stream (a pipe, a terminal), which keeps
// every byte it has given, those of lines too long to parse included; if
// so, `*bytes` and `*len` are those bytes.
__attribute__((visibility("hidden"))) bool stream_bytes(struct servent_data *sd,
                                                        const char **bytes,
                                                        size_t *len);

}  // namespace servdb

#endif  // SERVDB_SERVENT_LINE_H
