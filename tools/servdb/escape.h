// servdb: bytes from files and the command line, made safe for a terminal.
#ifndef SERVDB_ESCAPE_H
#define SERVDB_ESCAPE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>

namespace servdb {

// The length of the well-formed UTF-8 sequence at the start of `s`
// (shortest form, no surrogate, at most U+10FFFF; ASCII is one byte), with
// its code point in `*cp`; 0 when there is none (and `*cp` is 0).
size_t utf8_sequence(std::string_view s, uint32_t *cp);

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
