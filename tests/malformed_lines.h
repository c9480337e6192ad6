// The services lines `servdb check` speaks of, in one table for the line
// parser's unit test (text_test.cc) and the command's end-to-end tests
// (badinput_test.cc). Each row is line 2 of a file whose line 1 is
// "first 1/tcp" and whose line 3 is "last 3/tcp".
#ifndef SERVDB_TEST_MALFORMED_LINES_H
#define SERVDB_TEST_MALFORMED_LINES_H

#include <string>
#include <vector>

#include "compile.h"

namespace servdb_test {

// What lookups of the line's name give afterwards.
enum class Found {
  kNowhere,   // the line holds no entry
  kEarlier,   // an earlier entry has the name and keeps it
  kTextOnly,  // the text form finds the entry, the database cannot key it
};

struct MalformedLine {
  const char *what;
  std::string line;                   // without its newline
  std::vector<std::string> messages;  // what check says of line 2
  servdb::Severity severity;
  // Whether the line parser takes the line (the compiler objects to what
  // the database can hold); else it rejects it, saying messages[0].
  bool parsed;
  std::string name, proto;  // the lookup made afterwards (proto: none)
  Found found;
};

inline const std::vector<MalformedLine> &malformed_lines() {
  using servdb::Severity;
  static const std::string kLong(300, 'n'), kLongProto(260, 'p'),
      kShort(32, 'n');
  static const std::vector<MalformedLine> lines = {
      // Lines that hold no entry: the parser's reasons.
      {"no port/protocol field", "lonely", {"missing port/protocol"},
       Severity::kError, false, "lonely", "", Found::kNowhere},
      {"port/protocol only in a comment", "name # 80/tcp",
       {"missing port/protocol"}, Severity::kError, false, "name", "",
       Found::kNowhere},
      {"no '/' in the port field", "name 80",
       {"missing protocol after the port"}, Severity::kError, false, "name",
       "", Found::kNowhere},
      {"no port in the port field", "name tcp",
       {"second field is not PORT/PROTOCOL"}, Severity::kError, false, "name",
       "", Found::kNowhere},
      {"'-' for '/'", "name 80-tcp", {"second field is not PORT/PROTOCOL"},
       Severity::kError, false, "name", "", Found::kNowhere},
      {"port above 65535", "name 65536/tcp", {"port above 65535"},
       Severity::kError, false, "name", "", Found::kNowhere},
      {"port above 2^64", "name 99999999999999999999/tcp",
       {"port above 65535"}, Severity::kError, false, "name", "",
       Found::kNowhere},
      {"port with a plus sign", "name +80/tcp",
       {"port is not a decimal number"}, Severity::kError, false, "name", "",
       Found::kNowhere},
      {"negative port", "name -1/tcp", {"port is not a decimal number"},
       Severity::kError, false, "name", "", Found::kNowhere},
      {"letter after the port", "name 80x/tcp",
       {"port is not a decimal number"}, Severity::kError, false, "name", "",
       Found::kNowhere},
      {"port not decimal", "name 0x50/tcp", {"port is not a decimal number"},
       Severity::kError, false, "name", "", Found::kNowhere},
      {"empty port", "name /tcp", {"missing port before the protocol"},
       Severity::kError, false, "name", "", Found::kNowhere},
      {"empty protocol", "name 80/", {"empty protocol"}, Severity::kError,
       false, "name", "", Found::kNowhere},
      {"blank after the '/'", "name 80/ tcp", {"empty protocol"},
       Severity::kError, false, "name", "", Found::kNowhere},
      {"NUL byte after the protocol", std::string("name 80/tcp\0 x", 14),
       {"NUL byte in line"}, Severity::kError, false, "name", "",
       Found::kNowhere},
      {"NUL byte in the name", std::string("na\0me 80/tcp", 12),
       {"NUL byte in line"}, Severity::kError, false, "na", "",
       Found::kNowhere},
      {"NUL byte in a comment", std::string("name 80/tcp # \0x", 16),
       {"NUL byte in line"}, Severity::kError, false, "name", "",
       Found::kNowhere},
      // Lines the parser takes: a name an earlier line took (legal), and
      // names the database cannot key.
      {"name and protocol already defined", "first 9/tcp",
       {"first/tcp is already defined at line 1: this entry is not found by "
        "that name"},
       Severity::kNote, true, "first", "tcp", Found::kEarlier},
      {"the ninth of many names already defined",
       "n1 9/tcp n2 n3 n4 n5 n6 n7 n8 first n10",
       {"first/tcp is already defined at line 1: this entry is not found by "
        "that name"},
       Severity::kNote, true, "first", "tcp", Found::kEarlier},
      {"name longer than 255 bytes", kLong + " 2/tcp short",
       {"name '" + kShort +
        "...' is longer than 255 bytes: found only by the services text, "
        "not the database"},
       Severity::kError, true, kLong, "tcp", Found::kTextOnly},
      {"no name shorter than 256 bytes", kLong + " 2/tcp",
       {"no name of this entry can be keyed",
        "name '" + kShort +
            "...' is longer than 255 bytes: found only by the services text, "
            "not the database"},
       Severity::kError, true, kLong, "", Found::kTextOnly},
      {"name and protocol longer than 255 bytes together",
       "x 3/" + kLongProto,
       {"x/" + std::string(32, 'p') +
        "...: name and protocol together are longer than 255 bytes: found "
        "with that protocol only by the services text"},
       Severity::kError, true, "x", kLongProto, Found::kTextOnly},
  };
  return lines;
}

}  // namespace servdb_test

#endif  // SERVDB_TEST_MALFORMED_LINES_H
