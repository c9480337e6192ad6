// servdb: JSON for scripts and monitoring (--json).
//
// Names and paths are bytes, not always UTF-8. A value of bytes that are
// well-formed UTF-8 is a JSON string of that text; any other is an array of
// its bytes as numbers, 0 to 255 ("caf\xe9" is [99, 97, 102, 233]), so
// that every value gives back its bytes exactly and the output is valid
// UTF-8 for any parser. In strings, '"', '\' and the control characters
// (U+0000 to U+001F, U+007F, the C1 controls U+0080 to U+009F) are escaped,
// and U+2028 and U+2029 too: the output never changes a terminal's state.
#ifndef SERVDB_JSON_H
#define SERVDB_JSON_H

#include <stdint.h>

#include <string>
#include <string_view>

namespace servdb::json {

// Appends `bytes` as a JSON value, a string or an array of bytes (above).
void append(std::string *out, std::string_view bytes);

// Appends `"name": ` and then `bytes` as append() writes them, after ", "
// unless `out` ends with "{".
void member(std::string *out, std::string_view name, std::string_view bytes);
void member(std::string *out, std::string_view name, uint64_t number);

// Prints a JSON array on standard output one element a line, as its
// elements come: "[", the elements separated by ",", "]". An array that is
// never closed stays unfinished, so that no parser takes a cut-short
// listing for the whole.
class ArrayPrinter {
 public:
  void begin();
  void element(const std::string &value);
  void end();

 private:
  bool empty_ = true;
};

}  // namespace servdb::json

#endif  // SERVDB_JSON_H
