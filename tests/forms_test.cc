// Both forms of the database through the real primitives: the state calls
// and enumeration, odd files (pipes, text that starts like a database,
// lines too long to hold), and lengths at the readers' and the encoder's
// boundaries.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cdbw.h"
#include "compile.h"
#include "malformed_lines.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

using servdb_test::show;
using servdb_test::TempDir;
using servdb_test::write_file;

enum Form { kText, kCompiled };

// `text` as a file of the form, in `dir`.
std::string make(const TempDir &dir, Form form, const std::string &text) {
  std::string path = dir.file(form == kText ? "services" : "services.cdb");
  if (form == kText) {
    write_file(path, text);
  } else {
    servdb_test::build_db_text(text, path);
  }
  return path;
}

class BothForms : public testing::TestWithParam<Form> {};

// setservent_r sets or clears SERVENT_STAYOPEN and rewinds an enumeration;
// so does a lookup, as getservbyname_r(3) says.
TEST_P(BothForms, LookupsAndSetservent_rRewindTheEnumeration) {
  TempDir dir;
  std::string path = make(dir, GetParam(), "a 1/tcp\nb 2/tcp\nc 3/tcp\n");
  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, path.c_str()), 0);
  EXPECT_EQ(sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE),
            GetParam() == kText ? SERVENT_PLAINFILE : SERVENT_CDB);
  struct servent se;
  auto next = [&] {
    return getservent_r(&se, &sd) != nullptr ? std::string(se.s_name) : "-";
  };
  struct {
    const char *what;
    std::function<void()> between;
  } steps[] = {
      {"lookup of an entry", [&] { getservbyname_r("b", "tcp", &se, &sd); }},
      {"lookup of the last", [&] { getservbyname_r("c", nullptr, &se, &sd); }},
      {"lookup of none", [&] { getservbyname_r("x", nullptr, &se, &sd); }},
      {"setservent_r(1)", [&] { EXPECT_EQ(setservent_r(1, &sd), 0); }},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(next(), "a");
    ASSERT_EQ(next(), "b");
    step.between();
    EXPECT_EQ(next(), "a");
    EXPECT_EQ(next(), "b");
    EXPECT_EQ(next(), "c");
    EXPECT_EQ(next(), "-");
    ASSERT_EQ(setservent_r(1, &sd), 0);
  }
  EXPECT_NE(sd.flags & SERVENT_STAYOPEN, 0);
  ASSERT_EQ(setservent_r(0, &sd), 0);
  EXPECT_EQ(sd.flags & SERVENT_STAYOPEN, 0);
  ASSERT_EQ(setservent_r(1, &sd), 0);
  EXPECT_NE(sd.flags & SERVENT_STAYOPEN, 0);
  EXPECT_EQ(_servent_error(&sd), 0);
  endservent_r(&sd);

  // On a fresh state too, the flag follows the argument.
  for (int stay : {0, 1}) {
    struct servent_data fresh = {};
    fresh.flags = stay ? 0 : SERVENT_STAYOPEN;
    setservent_r(stay, &fresh);
    EXPECT_EQ((fresh.flags & SERVENT_STAYOPEN) != 0, stay == 1);
    endservent_r(&fresh);
  }
}

// Names at the 255-byte limit of a key, a last line of 63 bytes without
// its newline (one 64-byte window less one), through the text form's
// padded reader and the encoder. The compiled form keys a name with a
// protocol only while both fit 255 bytes, and a name alone up to 255.
TEST_P(BothForms, LengthsAtTheLimits) {
  const std::string n255(255, 'n'), n256(256, 'm'), n251(251, 'k'),
      n252(252, 'j');
  struct Row {
    std::string text;     // the last line, after "first 1/tcp\n"
    std::string name;     // looked up
    std::string proto;    // empty for none
    bool in_text, in_db;  // found by each form
  } rows[] = {
      {std::string(52, 'x') + " 2/tcp abc", "abc", "tcp", true, true},
      {std::string(52, 'x') + " 2/tcp abc", std::string(52, 'x'), "", true,
       true},
      {std::string(53, 'x') + " 2/tcp ab", "ab", "tcp", true, true},
      {std::string(54, 'x') + " 2/tcp ab", "ab", "", true, true},
      {std::string(56, 'x') + " 2/tcp", std::string(56, 'x'), "tcp", true,
       true},
      {n255 + " 3/tcp", n255, "", true, true},
      {n255 + " 3/tcp", n255, "tcp", true, false},
      {n256 + " 3/tcp", n256, "", true, false},
      {"s 4/tcp " + n255, n255, "", true, true},
      {n252 + " 5/tcp", n252, "tcp", true, true},  // 252 + 3 = 255
      {n252 + " 5/tcpx", n252, "tcpx", true, false},
      {n252 + " 5/tcpx", n252, "", true, true},
      {"s 6/tcp " + n251 + " z", n251, "tcp", true, true},
      {"s 6/" + std::string(254, 'p') + " q", "q", std::string(254, 'p'), true,
       true},
  };
  for (const Row &row : rows) {
    ASSERT_LT(row.text.size(), 70000u);
    SCOPED_TRACE(row.text.substr(0, 20) + "... (" +
                 std::to_string(row.text.size()) + " bytes)");
    TempDir dir;
    std::string path = make(dir, GetParam(), "first 1/tcp\n" + row.text);
    struct servent_data sd = {};
    ASSERT_EQ(servent_open(&sd, path.c_str()), 0);
    struct servent se;
    bool found =
        getservbyname_r(row.name.c_str(),
                        row.proto.empty() ? nullptr : row.proto.c_str(), &se,
                        &sd) != nullptr;
    EXPECT_EQ(found, GetParam() == kText ? row.in_text : row.in_db);
    // Enumerated whole, whatever the lookup could key.
    ASSERT_EQ(setservent_r(1, &sd), 0);
    ASSERT_NE(getservent_r(&se, &sd), nullptr);
    ASSERT_NE(getservent_r(&se, &sd), nullptr);
    std::string want = row.text;
    for (size_t at; (at = want.find("  ")) != std::string::npos;)
      want.erase(at, 1);
    EXPECT_EQ(show(&se).size(), want.size());
    EXPECT_EQ(getservent_r(&se, &sd), nullptr);
    endservent_r(&sd);
  }
}

INSTANTIATE_TEST_SUITE_P(, BothForms, testing::Values(kText, kCompiled),
                         [](const testing::TestParamInfo<Form> &info) {
                           return info.param == kText ? "Text" : "Compiled";
                         });

// What a file is is told by more than its first four bytes: a services file
// may start with the database's magic.
TEST(OddFiles, TextThatStartsWithTheMagic) {
  TempDir dir;
  std::string path = dir.file("services");
  for (std::string text :
       {std::string("SVDB 1/tcp\nssh 22/tcp\n"), std::string("SVDB\t1/tcp"),
        "SVDB 1/tcp" + std::string(100, ' ') + "\n"}) {
    write_file(path, text);
    struct servent_data sd = {};
    ASSERT_EQ(servent_open(&sd, path.c_str()), 0) << text;
    EXPECT_EQ(sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE), SERVENT_PLAINFILE);
    struct servent se;
    ASSERT_NE(getservbyname_r("SVDB", "tcp", &se, &sd), nullptr);
    EXPECT_EQ(ntohs(uint16_t(se.s_port)), 1);
    endservent_r(&sd);
  }
}

// A pipe is read as a stream: lookups after the first, and enumerations,
// still see all of it.
TEST(OddFiles, PipeIsReadAsAStream) {
  std::string text;
  for (int i = 0; i < 3000; ++i)  // more than one block of the reader
    text += "svc" + std::to_string(i) + " " + std::to_string(i) + "/tcp\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t at = 0;
    while (at < text.size()) {
      ssize_t n = write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    close(fds[1]);
  });
  std::string path = "/dev/fd/" + std::to_string(fds[0]);
  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, path.c_str()), 0);
  struct servent se;
  for (const char *name : {"svc2999", "svc0", "svc1500", "svc2999"})
    EXPECT_NE(getservbyname_r(name, "tcp", &se, &sd), nullptr) << name;
  EXPECT_EQ(getservbyname_r("nosuch", nullptr, &se, &sd), nullptr);
  EXPECT_EQ(_servent_error(&sd), 0);
  int n = 0;
  while (getservent_r(&se, &sd) != nullptr) ++n;
  EXPECT_EQ(n, 3000);
  endservent_r(&sd);
  writer.join();
  close(fds[0]);
}

// Every entry `path` gives, in order, as show() writes them, after the
// form bits of the open state; and the lookups of each entry's name.
std::vector<std::string> listing(const std::string &path) {
  struct servent_data sd = {};
  std::vector<std::string> out;
  if (servent_open(&sd, path.c_str()) != 0) return {"open fails"};
  out.push_back("form " + std::to_string(sd.flags & (SERVENT_CDB |
                                                     SERVENT_PLAINFILE)));
  struct servent se;
  std::vector<std::string> names;
  while (getservent_r(&se, &sd) != nullptr) {
    out.push_back(show(&se));
    names.push_back(se.s_name);
  }
  for (const std::string &name : names)
    out.push_back(name + ": " +
                  show(getservbyname_r(name.c_str(), nullptr, &se, &sd)));
  out.push_back("error " + std::to_string(_servent_error(&sd)));
  endservent_r(&sd);
  return out;
}

// The same, with `text` given through a pipe, which the streaming reader
// reads.
std::vector<std::string> piped_listing(const std::string &text) {
  int fds[2];
  if (pipe(fds) != 0) return {"no pipe"};
  std::thread writer([&] {
    for (size_t at = 0; at < text.size();) {
      ssize_t n = write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    close(fds[1]);
  });
  std::vector<std::string> out = listing("/dev/fd/" + std::to_string(fds[0]));
  writer.join();
  close(fds[0]);
  return out;
}

// A regular file is split once into the process's image of it, a pipe is
// read by the streaming reader: both give the same entries of the same
// lines, malformed and odd ones alike.
TEST(OddFiles, HeldTextGivesWhatTheStreamGives) {
  std::vector<std::string> texts;
  for (const servdb_test::MalformedLine &m : servdb_test::malformed_lines())
    texts.push_back("first 1/tcp\n" + m.line + "\nlast 3/tcp\n");
  std::string many = "many 4/tcp";
  for (int i = 0; i < 100; ++i) many += " m" + std::to_string(i);
  texts.insert(
      texts.end(),
      {std::string("nul 1/tcp\0hidden\nafter 2/tcp\n", 29),
       std::string("a 1/tcp a1\n\0\nb 2/tcp\n", 21),
       "crlf 1/tcp c1\r\nnext 2/udp\r\n", "no 5/tcp newline",
       "\n\n# comments only\n   \n", "z 9/tcp #z1\n#\nz 9/udp zz\n",
       "dup 1/tcp\ndup 1/tcp d2\nzero 0/tcp\nlead 010/tcp\nbig 65536/tcp\n",
       many + "\n" + many, "tab\t7/tcp\tt1\t# c\n\ttabbed 8/tcp\n",
       std::string(70, ' ') + "far 1/tcp " + std::string(70, 'f') + "\n"});
  TempDir dir;
  std::string path = dir.file("services");
  for (const std::string &text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    write_file(path, text);
    std::vector<std::string> held = listing(path);
    std::vector<std::string> streamed = piped_listing(text);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held[0], "form " + std::to_string(SERVENT_PLAINFILE));
    EXPECT_EQ(held, streamed);
  }
}

// A file of /proc says it is empty but is not: it is read to its end. Here
// /proc/self/comm, which holds the name the thread gives itself.
TEST(OddFiles, FileThatSaysItIsEmpty) {
#ifdef SERVDB_TEST_EMULATOR
  GTEST_SKIP() << "the emulator's own /proc";
#endif
  char saved[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, saved), 0);
  ASSERT_EQ(prctl(PR_SET_NAME, "svc 1/tcp"), 0);
  struct stat st;
  ASSERT_EQ(stat("/proc/self/comm", &st), 0);
  EXPECT_EQ(st.st_size, 0);
  struct servent_data sd = {};
  struct servent se;
  ASSERT_EQ(servent_open(&sd, "/proc/self/comm"), 0);
  EXPECT_EQ(show(getservbyname_r("svc", "tcp", &se, &sd)), "svc 1/tcp");
  endservent_r(&sd);
  prctl(PR_SET_NAME, saved);
}

// A line is at most 16 MiB, its newline included: a longer one holds no
// entry and hides none of the others; one of 200,000 aliases is read.
TEST(OddFiles, LinesUpTo16MiB) {
  const size_t kMax = size_t{16} << 20;
  std::string aliases = "wide 7/tcp";
  for (int i = 0; i < 200000; ++i) aliases += " al" + std::to_string(i);
  ASSERT_GT(aliases.size(), 1500000u);
  std::string exact = "exact 8/tcp ";
  exact += std::string(kMax - exact.size() - 1, 'e') + "\n";
  ASSERT_EQ(exact.size(), kMax);
  std::string over = "over 9/tcp " + std::string(kMax, 'o') + "\n";
  TempDir dir;
  std::string path = dir.file("services");
  write_file(path, "first 1/tcp\n" + over + aliases + "\n" + exact + over +
                       "last 2/tcp\n");
  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, path.c_str()), 0);
  struct servent se;
  ASSERT_NE(getservbyname_r("al199999", "tcp", &se, &sd), nullptr);
  EXPECT_STREQ(se.s_name, "wide");
  ASSERT_NE(getservbyname_r("exact", nullptr, &se, &sd), nullptr);
  EXPECT_EQ(strlen(se.s_aliases[0]), kMax - 13);
  EXPECT_EQ(getservbyname_r("over", nullptr, &se, &sd), nullptr);
  EXPECT_NE(getservbyname_r("last", nullptr, &se, &sd), nullptr);
  EXPECT_EQ(_servent_error(&sd), 0);
  std::vector<std::string> names;
  while (getservent_r(&se, &sd) != nullptr) names.push_back(se.s_name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"first", "wide", "exact", "last"}));
  endservent_r(&sd);

  // The compiler reads the same lines, and says which one is too long.
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  std::string error;
  ASSERT_TRUE(servdb::compile_services(path, &writer, &result, &error))
      << error;
  std::vector<size_t> too_long;
  for (const servdb::Diagnostic &d : result.diagnostics)
    if (d.message == "line longer than 16 MiB") too_long.push_back(d.line);
  EXPECT_EQ(too_long, (std::vector<size_t>{2, 5}));
  EXPECT_EQ(result.entries, 4u);
  EXPECT_EQ(result.lines, 6u);
}

// The same bound at the end of the text: a last line of 16 MiB without a
// newline is read, one byte more is not; a line of 16 MiB and its newline
// is too long, and the line after it is read. From a file and from a pipe.
TEST(OddFiles, LinesOf16MiBAtTheEnd) {
  const size_t kMax = size_t{16} << 20;
  auto line = [](size_t size) {
    std::string l = "long 2/tcp ";
    return l + std::string(size - l.size(), 'l');
  };
  struct {
    std::string rest;  // after "first 1/tcp\n"
    bool long_found;
  } cases[] = {
      {line(kMax), true},
      {line(kMax + 1), false},
      {line(kMax) + "\nafter 3/tcp", false},
  };
  TempDir dir;
  std::string path = dir.file("services");
  for (const auto &c : cases) {
    write_file(path, "first 1/tcp\n" + c.rest);
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(std::to_string(c.rest.size()) +
                   (pipe ? " bytes, a pipe" : " bytes"));
      FILE *p = pipe ? popen(("cat " + path).c_str(), "r") : nullptr;
      ASSERT_EQ(p == nullptr, !pipe);
      std::string from = pipe ? "/dev/fd/" + std::to_string(fileno(p)) : path;
      struct servent_data sd = {};
      struct servent se;
      EXPECT_EQ(servent_open(&sd, from.c_str()), 0);
      std::vector<std::string> names;
      while (getservent_r(&se, &sd) != nullptr) names.push_back(se.s_name);
      EXPECT_EQ(_servent_error(&sd), 0);
      endservent_r(&sd);
      if (p != nullptr) pclose(p);
      std::vector<std::string> want = {"first"};
      if (c.long_found) want.push_back("long");
      if (c.rest.ends_with("after 3/tcp")) want.push_back("after");
      EXPECT_EQ(names, want);
    }
  }
}

}  // namespace
