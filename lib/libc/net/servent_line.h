// servdb: the text form's calls for the command's compiler (C++, internal):
// the services-line parser, the openers of a services text by path and by
// descriptor as a text stream, and the line the stream read last.
#ifndef SERVDB_SERVENT_LINE_H
#define SERVDB_SERVENT_LINE_H

#include <stddef.h>

#include "netdb.h"
#include "support/macros.h"

namespace servdb {

// Parses one services line of `len` bytes at `line` (its newline, if any,
// included; line[len] must be writable, and no byte after it is read),
// splitting it in place and using the alias storage of `sd`. True, with
// `*entry` set to `sp` filled, or to null and `*error` null when the line
// holds no entry (blank or comment only), else saying why the line is
// malformed. False (errno ENOMEM) when memory ran out.
SERVDB_HIDDEN bool parse_line(struct servent_data *sd, struct servent *sp,
                              char *line, size_t len, struct servent **entry,
                              const char **error);

// Opens the services text at `path` into `sd` as a text stream for
// _servent_getline, whatever its first bytes. False with errno set when it
// cannot.
SERVDB_HIDDEN bool open_text_file(struct servent_data *sd, const char *path);

// The same for the text read from `fd`, which the state then owns (and
// closes, even when this fails).
SERVDB_HIDDEN bool open_text_descriptor(struct servent_data *sd, int fd);

// The line the text stream of `sd` read last, `*len` bytes with its
// newline; line[*len] is writable. Null for a line longer than 16 MiB,
// which is not kept, or when `sd` holds no text stream.
SERVDB_HIDDEN char *current_line(struct servent_data *sd, size_t *len);

// Whether `sd` reads its text from a pipe or a terminal, which keeps every
// byte it has given, those of lines too long to parse included; if so,
// `*bytes` and `*len` are those bytes.
SERVDB_HIDDEN bool stream_bytes(struct servent_data *sd, const char **bytes,
                                size_t *len);

}  // namespace servdb

#endif  // SERVDB_SERVENT_LINE_H
