// Real data: every name and alias of a services file, with each protocol and
// with none, answered by the text form and by a database compiled from it,
// checked against a reading of the file made here in a plain way.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

struct Entry {
  std::vector<std::string> names;  // official name first
  int port;
  std::string proto;
};

// Whitespace-split fields before any '#', "port/proto" with a decimal port.
std::vector<Entry> read_plainly(const std::string &path) {
  std::vector<Entry> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string name, portproto, alias;
    if (!(fields >> name >> portproto)) continue;
    size_t slash = portproto.find('/');
    if (slash == 0 || slash == std::string::npos ||
        slash + 1 == portproto.size() ||
        portproto.find_first_not_of("0123456789") != slash)
      continue;
    long port = std::stol(portproto.substr(0, slash));
    if (port > 65535) continue;
    Entry e{{name}, int(port), portproto.substr(slash + 1)};
    while (fields >> alias) e.names.push_back(alias);
    out.push_back(e);
  }
  return out;
}

std::string show(const Entry &e) {
  std::string s = std::to_string(e.port) + "/" + e.proto;
  for (const std::string &n : e.names) s += " " + n;
  return s;
}

std::string show(const struct servent *se) {
  std::string s = std::to_string(ntohs(uint16_t(se->s_port))) + "/" +
                  se->s_proto + " " + se->s_name;
  for (char **a = se->s_aliases; *a != nullptr; ++a) s += std::string(" ") + *a;
  return s;
}

// Checks every (name, protocol) and (name, none) of `entries` against the
// database at `db`, and that enumeration lists the entries in order.
void check_all(const std::vector<Entry> &entries, const std::string &db) {
  std::set<std::string> protos;
  for (const Entry &e : entries) protos.insert(e.proto);
  protos.insert("no-such-protocol");

  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, db.c_str()), 0) << db;
  struct servent se;
  size_t checked = 0;
  for (const Entry &e : entries) {
    for (const std::string &name : e.names) {
      for (const std::string *proto = nullptr;;) {
        const Entry *want = nullptr;
        for (const Entry &x : entries) {
          if (proto != nullptr && x.proto != *proto) continue;
          for (const std::string &n : x.names)
            if (n == name) want = &x;
          if (want != nullptr) break;
        }
        struct servent *got = getservbyname_r(
            name.c_str(), proto ? proto->c_str() : nullptr, &se, &sd);
        std::string key = name + "/" + (proto ? *proto : "(any)");
        if (want == nullptr)
          EXPECT_EQ(got, nullptr) << db << ": " << key;
        else if (got == nullptr)
          ADD_FAILURE() << db << ": " << key << " not found";
        else
          EXPECT_EQ(show(got), show(*want)) << db << ": " << key;
        ++checked;
        auto next = proto ? protos.upper_bound(*proto) : protos.begin();
        if (next == protos.end()) break;
        proto = &*next;
      }
    }
  }
  EXPECT_GT(checked, entries.size());

  ASSERT_EQ(setservent_r(1, &sd), 0);
  for (const Entry &e : entries) {
    ASSERT_NE(getservent_r(&se, &sd), nullptr) << db;
    EXPECT_EQ(show(&se), show(e));
  }
  EXPECT_EQ(getservent_r(&se, &sd), nullptr);
  endservent_r(&sd);
}

// Both forms of one services file.
void check_file(const std::string &services) {
  std::vector<Entry> entries = read_plainly(services);
  ASSERT_FALSE(entries.empty()) << services;
  check_all(entries, services);

  servdb_test::TempDir dir;
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  std::string error;
  ASSERT_TRUE(servdb::compile_services(services, &writer, &result, &error))
      << error;
  std::string db = dir.file("services.cdb");
  ASSERT_TRUE(writer.write_file(db, &error)) << error;
  EXPECT_EQ(result.entries, entries.size());
  check_all(entries, db);
}

TEST(Services, MachineFile) { check_file("/etc/services"); }

TEST(Services, Fixture) {
  check_file(std::string(SERVDB_TEST_DATA) + "/services.fixture");
}

}  // namespace

namespace {

// Enumeration passes over a damaged record and goes on to the next.
TEST(Services, DamagedRecordHidesNoOther) {
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  servdb::compile_text("a 1/tcp\nb 2/tcp\nc 3/tcp\n", &writer, &result);
  std::string image = writer.image();
  // The record area starts after the 136-byte header with record 0's u32
  // length; record 1's length follows record 0 ("a 1/tcp": 2 + 1 + 3 + 1 +
  // 3 bytes).
  size_t second = 136 + 4 + 10;
  ASSERT_EQ(image[second], 10);
  image[second + 3] = '\x7f';  // a length running past the file

  servdb_test::TempDir dir;
  std::string db = dir.file("db");
  servdb_test::write_file(db, image);
  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, db.c_str()), 0);
  struct servent se;
  std::vector<std::string> names;
  while (getservent_r(&se, &sd) != nullptr) names.push_back(se.s_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(getservbyname_r("b", nullptr, &se, &sd), nullptr);
  EXPECT_NE(getservbyname_r("c", "tcp", &se, &sd), nullptr);
  endservent_r(&sd);
}

}  // namespace
