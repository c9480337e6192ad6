// servdb: bytes from files and the command line, made safe for a terminal.
#ifndef SERVDB_ESCAPE_H
#define SERVDB_ESCAPE_H

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <string_view>

namespace servdb {

// Gives `text` to `out(context, bytes, n)` piece by piece, escaped: control
// bytes, bytes that are not UTF-8 and the C1 controls as \xNN, the
// backslash doubled; printable ASCII and well-formed UTF-8 pass as they are.
// No byte of a file can then move the cursor or change the terminal's
// state. Allocates nothing.
void escape_to(std::string_view text,
               void (*out)(void *context, const char *bytes, size_t n),
               void *context);

// `text` escaped, as a string.
std::string escape(std::string_view text);

// Writes `text` escaped to `f`; returns the bytes written. Allocates
// nothing.
size_t escape_to_file(std::string_view text, FILE *f);

}  // namespace servdb

#endif  // SERVDB_ESCAPE_H
