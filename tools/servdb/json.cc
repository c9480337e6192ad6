// JSON output.

#include "json.h"

#include <stdio.h>

#include "escape.h"

namespace servdb::json {

namespace {

// Vacuously true for empty input, so append() writes an empty value as "" and not as [].
bool is_utf8(std::string_view s) {
  uint32_t cp;
  for (size_t n; !s.empty(); s.remove_prefix(n))
    if ((n = utf8_sequence(s, &cp)) == 0) return false;
  return true;
}

void append_escaped(std::string *out, uint32_t cp) {
  static const char kHex[] = "0123456789abcdef";
  const char u[6] = {'\\',
                     'u',
                     kHex[cp >> 12 & 15],
                     kHex[cp >> 8 & 15],
                     kHex[cp >> 4 & 15],
                     kHex[cp & 15]};
  out->append(u, sizeof u);
}

// `s`, well-formed UTF-8, as a JSON string.
void append_string(std::string *out, std::string_view s) {
  out->push_back('"');
  uint32_t cp;
  for (size_t n; !s.empty(); s.remove_prefix(n)) {
    n = utf8_sequence(s, &cp);
    // append() has checked its bytes, but key() passes names unchecked; stepping one byte here
    // keeps the loop from standing still on n = 0.
    if (n == 0) {  // not UTF-8 after all: never taken for text
      out->append("\\ufffd");
      n = 1;
    } else if (cp == '"' || cp == '\\') {
      out->push_back('\\');
      out->push_back(char(cp));
    } else if (cp == '\n') {
      out->append("\\n");
    } else if (cp == '\t') {
      out->append("\\t");
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 ||
               cp == 0x2029) {
      append_escaped(out, cp);
    } else {
      out->append(s.data(), n);
    }
  }
  out->push_back('"');
}

}  // namespace

void append(std::string *out, std::string_view bytes) {
  if (is_utf8(bytes)) return append_string(out, bytes);
  out->push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out->append(", ");
    // Without the cast, byte 0xe9 would print as -23 where char is signed.
    out->append(std::to_string(static_cast<unsigned char>(bytes[i])));
  }
  out->push_back(']');
}

namespace {

// The last byte of `out` tells whether a member came before: an object just opened ends in '{' and
// gets no comma.
void key(std::string *out, std::string_view name) {
  if (!out->empty() && out->back() != '{') out->append(", ");
  append_string(out, name);
  out->append(": ");
}

}  // namespace

void member(std::string *out, std::string_view name, std::string_view bytes) {
  key(out, name);
  append(out, bytes);
}

void member(std::string *out, std::string_view name, uint64_t number) {
  key(out, name);
  out->append(std::to_string(number));
}

// Keeps no state, so a caller that has printed its own "[" can go straight to element().
void ArrayPrinter::begin() { fputs("[", stdout); }

void ArrayPrinter::element(const std::string &value) {
  // The comma comes before each later element, so the last one has none trailing.
  fputs(empty_ ? "\n" : ",\n", stdout);
  fputs(value.c_str(), stdout);
  empty_ = false;
}

// With no elements the bracket closes on the same line, giving "[]".
void ArrayPrinter::end() { fputs(empty_ ? "]\n" : "\n]\n", stdout); }

}  // namespace servdb::json
