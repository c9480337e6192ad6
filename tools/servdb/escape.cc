// Escaping for the terminal.

#include "escape.h"

#include <stdint.h>

namespace servdb {

size_t utf8_sequence(std::string_view s, uint32_t *cp) {
  *cp = 0;
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n = c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (n == 0 || n > s.size()) return 0;
  uint32_t v = n == 4 ? c & 0x07u : n == 3 ? c & 0x0fu : c & 0x1fu;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xc0) != 0x80) return 0;
    v = v << 6 | (b & 0x3fu);
  }
  if (n == 3 && (v < 0x800 || (v >= 0xd800 && v < 0xe000))) return 0;
  if (n == 4 && (v < 0x10000 || v > 0x10ffff)) return 0;
  *cp = v;
  return n;
}

namespace {

// The length of the UTF-8 sequence at the start of `s` when it is well
// formed and not a C1 control; else 0.
size_t utf8_length(std::string_view s) {
  uint32_t cp;
  size_t n = utf8_sequence(s, &cp);
  return cp >= 0xa0 ? n : 0;
}

// How many bytes at the start of `s` pass as they are: 0 for one to escape.
size_t passing(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c >= 0x80) return utf8_length(s);
  return c >= 0x20 && c < 0x7f && c != '\\' ? 1 : 0;
}

}  // namespace

void escape_to(std::string_view text,
               void (*out)(void *context, const char *bytes, size_t n),
               void *context) {
  static const char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    size_t n = passing(text);
    if (n != 0) {
      out(context, text.data(), n);
    } else if (text[0] == '\\') {
      out(context, "\\\\", 2);
      n = 1;
    } else {
      auto c = static_cast<unsigned char>(text[0]);
      const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out(context, hex, sizeof hex);
      n = 1;
    }
    text.remove_prefix(n);
  }
}

std::string escape(std::string_view text) {
  std::string s;
  escape_to(
      text,
      [](void *context, const char *p, size_t n) {
        static_cast<std::string *>(context)->append(p, n);
      },
      &s);
  return s;
}

size_t escape_to_file(std::string_view text, FILE *f) {
  struct Target {
    FILE *f;
    size_t written;
  } target = {f, 0};
  escape_to(
      text,
      [](void *context, const char *p, size_t n) {
        auto *t = static_cast<Target *>(context);
        t->written += fwrite(p, 1, n, t->f);
      },
      &target);
  return target.written;
}

}  // namespace servdb
