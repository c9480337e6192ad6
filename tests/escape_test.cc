// The command's escaping of bytes for the terminal: a table of cases, and
// for every short string, that nothing a terminal acts on survives and that
// the text can be read back.

#include "escape.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

namespace {

using servdb::escape;

TEST(Escape, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"ssh 22/tcp", "ssh 22/tcp"},
      {"a\\b", "a\\\\b"},
      {"\\x41", "\\\\x41"},  // a backslash in the text is never an escape
      {std::string("\0", 1), "\\x00"},
      {"\t\n\r", "\\x09\\x0a\\x0d"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\x7f", "\\x7f"},
      {"~ ", "~ "},
      // Well-formed UTF-8 passes: two, three and four bytes, the last
      // code point, the first after the C1 controls.
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"\xee\x80\x80", "\xee\x80\x80"},  // just past the surrogates
      // The C1 controls (CSI among them), though well formed.
      {"\xc2\x80", "\\xc2\\x80"},
      {"\xc2\x9b", "\\xc2\\x9b"},
      {"\xc2\x9f", "\\xc2\\x9f"},
      // Overlong forms, surrogates, past U+10FFFF, bytes never in UTF-8.
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xc1\xbf", "\\xc1\\xbf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
      {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
      // A lone continuation byte; a sequence cut short, by the end or by
      // another byte, which then stands on its own.
      {"\x80", "\\x80"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
      {"\xe2(\xa1", "\\xe2(\\xa1"},
      {"\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
      {"\xe2\x82\x1b", "\\xe2\\x82\\x1b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(escape(c.in));
    EXPECT_EQ(escape(c.in), c.out);
    char buf[256] = {};
    FILE *f = fmemopen(buf, sizeof buf - 1, "w");
    ASSERT_NE(f, nullptr);
    servdb::escape_to_file(c.in, f);
    fclose(f);
    EXPECT_EQ(std::string(buf), c.out);
  }
}

// Reads escaped text back; false when it holds what escape never writes.
bool unescape(const std::string &s, std::string *out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      *out += s[i];
    } else if (s.compare(i, 2, "\\\\") == 0) {
      *out += '\\';
      ++i;
    } else if (s.compare(i, 2, "\\x") == 0 && i + 4 <= s.size()) {
      *out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// What a terminal acts on: C0 controls and DEL, and the C1 controls as
// bytes or as UTF-8.
bool has_control(const std::string &s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) < 0xa0)
      return true;
  }
  return false;
}

// Every string of one and two bytes, and of three over a set of bytes that
// meet every rule: no control survives, and the input reads back.
TEST(Escape, NothingSurvivesAndEverythingReadsBack) {
  const unsigned char kEdges[] = {0x00, 0x1b, 0x20, 0x5c, 0x7f, 0x80,
                                  0x9b, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                  0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5};
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b)
      inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (unsigned char a : kEdges)
    for (unsigned char b : kEdges)
      for (unsigned char c : kEdges)
        inputs.push_back(
            {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
  size_t failures = 0;
  for (const std::string &in : inputs) {
    std::string out = escape(in), back;
    bool ok = !has_control(out) && unescape(out, &back) && back == in;
    if (!ok && ++failures <= 5) ADD_FAILURE() << escape(in) << " -> " << out;
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
