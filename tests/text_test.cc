// The services text form: line syntax, the scan through the real
// primitives, and the state's lifecycle.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "netdb.h"
#include "servent.h"
#include "malformed_lines.h"
#include "servent_line.h"
#include "test_util.h"

namespace {

using servdb_test::show;
using servdb_test::TempDir;
using servdb_test::write_file;

struct LineCase {
  std::string line;
  std::string entry;  // empty: no entry
  const char *error;  // for no entry: null when the line is just empty
};

void PrintTo(const LineCase &c, std::ostream *os) {
  *os << testing::PrintToString(c.line);
}

class ParseLine : public testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, GivesEntryOrReason) {
  const LineCase &c = GetParam();
  struct servent_data sd = {};
  struct servent se;
  std::string buf = c.line;  // buf.data()[size()] is writable
  const char *error = "unset";
  struct servent *r = &se;
  ASSERT_TRUE(
      servdb::parse_line(&sd, &se, buf.data(), buf.size(), &r, &error));
  if (c.entry.empty()) {
    EXPECT_EQ(r, nullptr);
    if (c.error == nullptr)
      EXPECT_EQ(error, nullptr);
    else
      EXPECT_STREQ(error, c.error);
  } else {
    ASSERT_EQ(r, &se) << error;
    EXPECT_EQ(show(&se), c.entry);
  }
  _endservent_r(&sd);
}

std::string case_name(const testing::TestParamInfo<LineCase> &info) {
  return "line" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseLine,
    testing::Values(
        LineCase{"http 80/tcp www\n", "http 80/tcp www", nullptr},
        LineCase{"http\t80/tcp\twww www-http\n", "http 80/tcp www www-http",
                 nullptr},
        LineCase{"  ssh 22/tcp  \n", "ssh 22/tcp", nullptr},
        LineCase{"ssh 22/tcp", "ssh 22/tcp", nullptr},  // no newline
        LineCase{"ssh 22/tcp\r\n", "ssh 22/tcp", nullptr},
        LineCase{"ssh 22/tcp sshd\r\n", "ssh 22/tcp sshd", nullptr},
        LineCase{"ssh 22/tcp # comment\n", "ssh 22/tcp", nullptr},
        LineCase{"ssh 22/tcp a#b c\n", "ssh 22/tcp a", nullptr},
        LineCase{"ssh 22/tcp#x\n", "ssh 22/tcp", nullptr},
        LineCase{"zero 0/udp\n", "zero 0/udp", nullptr},
        LineCase{"max 65535/udp\n", "max 65535/udp", nullptr},
        // The port alone may not start with 0 (but 0 itself).
        LineCase{"zero 0/tcp 01 0x\n", "zero 0/tcp 01 0x", nullptr},
        LineCase{"Case 1/TCP ALIAS\n", "Case 1/TCP ALIAS", nullptr}),
    case_name);

// Lines with no entry: blank ones, with no reason, then the malformed ones,
// with the parser's.
std::vector<LineCase> rejected_lines() {
  std::vector<LineCase> out = {
      {"\n", "", nullptr},
      {"", "", nullptr},
      {" \t\r\n", "", nullptr},
      {"# comment 80/tcp\n", "", nullptr},
      {"   # indented comment\n", "", nullptr},
  };
  for (const servdb_test::MalformedLine &m : servdb_test::malformed_lines())
    if (!m.parsed) out.push_back({m.line + "\n", "", m.messages.at(0).c_str()});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rejected, ParseLine,
                         testing::ValuesIn(rejected_lines()), case_name);

// Lines of any length and any number of aliases, through the stream.
TEST(TextForm, LongLinesAndManyAliases) {
  TempDir dir;
  std::string big = "big 1/tcp";
  while (big.size() < 100 * 1024) big += " alias" + std::to_string(big.size());
  std::string many = "many 2/udp";
  for (int i = 0; i < 1000; ++i) many += " a" + std::to_string(i);
  std::string path = dir.file("services");
  write_file(path, "first 3/tcp\n" + big + "\n" + many + "\nlast 4/tcp\n");

  struct servent_data sd = {};
  ASSERT_EQ(_servent_open(&sd, path.c_str()), 0);
  struct servent se;
  std::vector<std::string> got;
  while (getservent_r(&se, &sd) != nullptr) got.push_back(show(&se));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "first 3/tcp");
  EXPECT_EQ(got[1], big);
  EXPECT_EQ(got[2], many);
  EXPECT_EQ(got[3], "last 4/tcp");

  ASSERT_NE(getservbyname_r("a999", "udp", &se, &sd), nullptr);
  EXPECT_STREQ(se.s_name, "many");
  EXPECT_STREQ(se.s_aliases[999], "a999");
  EXPECT_EQ(se.s_aliases[1000], nullptr);
  EXPECT_NE(getservbyname_r("last", nullptr, &se, &sd), nullptr);
  endservent_r(&sd);
}

// A malformed line never yields an entry, and never hides the next one;
// a line the parser takes but the database cannot key is found by the scan.
TEST(TextForm, MalformedLinesAreSkipped) {
  TempDir dir;
  std::string path = dir.file("services");
  for (const servdb_test::MalformedLine &m : servdb_test::malformed_lines()) {
    SCOPED_TRACE(m.what);
    const std::string next = m.name + " 80/tcp ok";
    write_file(path, m.line + "\n" + next + "\n");
    struct servent_data sd = {};
    ASSERT_EQ(_servent_open(&sd, path.c_str()), 0);
    struct servent se;
    struct servent *r = getservbyname_r(
        m.name.c_str(), m.proto.empty() ? nullptr : m.proto.c_str(), &se, &sd);
    EXPECT_EQ(show(r), m.parsed ? m.line : next);
    endservent_r(&sd);
  }
}

TEST(TextForm, FirstMatchInFileOrder) {
  TempDir dir;
  std::string path = dir.file("services");
  write_file(path,
             "dup 1/udp one\n"
             "dup 2/tcp two\n"
             "other 3/tcp dup\n"
             "dup 4/tcp four\n");
  struct servent_data sd = {};
  ASSERT_EQ(_servent_open(&sd, path.c_str()), 0);
  struct servent se;
  struct {
    const char *name, *proto, *want;
  } cases[] = {{"dup", nullptr, "dup 1/udp one"},
               {"dup", "tcp", "dup 2/tcp two"},
               {"two", "tcp", "dup 2/tcp two"},
               {"two", "udp", nullptr},
               {"Dup", nullptr, nullptr},
               {"four", nullptr, "dup 4/tcp four"},
               {"", nullptr, nullptr},
               {"dup", "", nullptr}};
  for (const auto &c : cases) {
    struct servent *r = getservbyname_r(c.name, c.proto, &se, &sd);
    if (c.want == nullptr)
      EXPECT_EQ(r, nullptr) << c.name;
    else if (r == nullptr)
      ADD_FAILURE() << c.name << " not found";
    else
      EXPECT_EQ(show(r), c.want);
  }
  endservent_r(&sd);
}

// A lookup passes over the lines that cannot hold the name a block at a
// time: the name found only in a comment, inside a longer name, or split
// over two lines is no entry, and the entry is found wherever it lies
// against the boundaries of the blocks read (the first, of one page, and
// the 16 KiB ones after), on a state kept open and on a fresh one each.
TEST(TextForm, LookupsFindEntriesAcrossBlocks) {
  TempDir dir;
  std::string path = dir.file("services");
  const std::string decoys =
      "# target 1/tcp\n"
      "targeted 2/tcp xtarget\n"
      "tar\nget 3/tcp\n"
      "other 4/udp # target\n";
  const std::string entry = "target 99/tcp alias-t\n";
  for (size_t boundary : {size_t{4096}, size_t{4096 + 16383}}) {
    for (size_t at = boundary - 30; at <= boundary + 2; ++at) {
      // Filler lines up to `at`, then the entry.
      std::string text = decoys;
      while (text.size() + 46 + 3 <= at)
        text += std::string(39, 'f') + " 5/tcp\n";
      text += "# " + std::string(at - text.size() - 3, 'p') + "\n";
      ASSERT_EQ(text.size(), at);
      text += entry + "last 6/tcp\n";
      write_file(path, text);
      struct servent_data kept = {};
      ASSERT_EQ(_servent_open(&kept, path.c_str()), 0);
      struct servent se;
      for (const char *name : {"target", "alias-t", "last"}) {
        struct servent *r = getservbyname_r(name, "tcp", &se, &kept);
        ASSERT_NE(r, nullptr) << name << " at " << at;
        EXPECT_EQ(show(r), std::string(name) == "last" ? "last 6/tcp"
                                                        : "target 99/tcp alias-t")
            << at;
        struct servent_data fresh = {};
        ASSERT_EQ(_servent_open(&fresh, path.c_str()), 0);
        r = getservbyname_r(name, nullptr, &se, &fresh);
        EXPECT_NE(r, nullptr) << name << " at " << at;
        endservent_r(&fresh);
      }
      for (const char *name : {"tar", "targe", "xtarg", "target "})
        EXPECT_EQ(getservbyname_r(name, nullptr, &se, &kept), nullptr) << name;
      endservent_r(&kept);
    }
  }
}

// Each lookup starts from the first entry, whether the file stays open or
// is reopened; an entry stays valid after the close.
TEST(TextForm, StateLifecycle) {
  TempDir dir;
  std::string path = dir.file("services");
  write_file(path, "a 1/tcp\nb 2/tcp\n");
  struct servent_data sd = {};
  ASSERT_EQ(_servent_open(&sd, path.c_str()), 0);
  EXPECT_EQ(sd.flags & (SERVENT_STAYOPEN | SERVENT_PLAINFILE),
            SERVENT_STAYOPEN | SERVENT_PLAINFILE);
  struct servent se;
  ASSERT_NE(getservbyname_r("b", "tcp", &se, &sd), nullptr);
  ASSERT_NE(getservbyname_r("a", "tcp", &se, &sd), nullptr);
  EXPECT_EQ(sd.flags & SERVENT_PLAINFILE, SERVENT_PLAINFILE);  // still open

  // Clearing the bit closes after the lookup; the entry outlives the close,
  // and the next lookup reopens the same file.
  sd.flags &= ~SERVENT_STAYOPEN;
  ASSERT_NE(getservbyname_r("b", nullptr, &se, &sd), nullptr);
  EXPECT_EQ(sd.plainfile, nullptr);
  EXPECT_EQ(sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE), 0);
  EXPECT_EQ(show(&se), "b 2/tcp");
  ASSERT_NE(getservbyname_r("a", nullptr, &se, &sd), nullptr);
  EXPECT_EQ(show(&se), "a 1/tcp");

  // Enumeration restarts after setservent_r.
  ASSERT_EQ(setservent_r(1, &sd), 0);
  ASSERT_NE(getservent_r(&se, &sd), nullptr);
  EXPECT_STREQ(se.s_name, "a");
  ASSERT_EQ(setservent_r(1, &sd), 0);
  ASSERT_NE(getservent_r(&se, &sd), nullptr);
  EXPECT_STREQ(se.s_name, "a");

  endservent_r(&sd);
  struct servent_data zero = {};
  EXPECT_EQ(memcmp(&sd, &zero, sizeof sd), 0);
}

TEST(TextForm, OpenFailures) {
  TempDir dir;
  struct servent_data sd = {};
  errno = 0;
  EXPECT_EQ(_servent_open(&sd, dir.file("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  struct servent se;
  EXPECT_EQ(getservbyname_r("http", nullptr, &se, &sd), nullptr);
  endservent_r(&sd);
  // An empty file is a valid, empty database.
  write_file(dir.file("empty"), "");
  ASSERT_EQ(_servent_open(&sd, dir.file("empty").c_str()), 0);
  EXPECT_EQ(getservbyname_r("http", nullptr, &se, &sd), nullptr);
  EXPECT_EQ(getservent_r(&se, &sd), nullptr);
  endservent_r(&sd);
}

}  // namespace

// A state lets go of its file at each close, whichever text form read it:
// a services text held as an image, and one too large to hold, streamed.
TEST(TextForm, ClosesLeaveNoDescriptorOpen) {
  TempDir dir;
  const std::string small = dir.file("small"), large = dir.file("large");
  write_file(small, "a 1/tcp\nb 2/tcp\n");
  write_file(large, std::string(5 << 20, '#') + "\na 1/tcp\nb 2/tcp\n");
  auto open_descriptors = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
  };
  for (const std::string &path : {small, large}) {
    SCOPED_TRACE(path);
    int before = open_descriptors();
    for (int i = 0; i < 3; ++i) {
      struct servent_data sd = {};
      ASSERT_EQ(servent_open(&sd, path.c_str()), 0);
      sd.flags &= ~SERVENT_STAYOPEN;
      struct servent se;
      ASSERT_NE(getservbyname_r("b", "tcp", &se, &sd), nullptr);
      ASSERT_NE(getservbyname_r("a", nullptr, &se, &sd), nullptr);
      EXPECT_EQ(open_descriptors(), before);
      _endservent_r(&sd);
    }
  }
}
