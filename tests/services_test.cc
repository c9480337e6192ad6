// Real data: every name and alias of a services file, with each protocol and
// with none, answered by the text form and by a database compiled from it,
// checked against a reading of the file made here in a plain way.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

using servdb_test::Entry;
using servdb_test::show;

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

// The port queries of `entries`: every port with each protocol of the file,
// with one the file lacks, and with none (proto empty).
struct PortQuery {
  int port;  // host order
  std::string proto;
};
std::vector<PortQuery> port_queries(const std::vector<Entry> &entries) {
  std::set<std::string> protos = {"no-such-protocol"};
  std::set<int> ports;
  for (const Entry &e : entries) {
    protos.insert(e.proto);
    ports.insert(e.port);
  }
  std::vector<PortQuery> out;
  for (int port : ports) {
    for (const std::string &proto : protos) out.push_back({port, proto});
    out.push_back({port, ""});
  }
  return out;
}

// The answer the file itself gives: its first entry with the port (and the
// protocol).
const Entry *first_by_port(const std::vector<Entry> &entries,
                           const PortQuery &q) {
  for (const Entry &e : entries)
    if (e.port == q.port && (q.proto.empty() || e.proto == q.proto)) return &e;
  return nullptr;
}

// Every port query through getservbyport_r on the database at `db`.
void check_ports(const std::vector<Entry> &entries, const std::string &db) {
  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, db.c_str()), 0) << db;
  struct servent se;
  for (const PortQuery &q : port_queries(entries)) {
    const Entry *want = first_by_port(entries, q);
    struct servent *got =
        getservbyport_r(htons(uint16_t(q.port)),
                        q.proto.empty() ? nullptr : q.proto.c_str(), &se, &sd);
    std::string key = std::to_string(q.port) + "/" + q.proto;
    if (want == nullptr)
      EXPECT_EQ(got, nullptr) << db << ": " << key;
    else if (got == nullptr)
      ADD_FAILURE() << db << ": " << key << " not found";
    else
      EXPECT_EQ(show(got), show(*want)) << db << ": " << key;
  }
  endservent_r(&sd);
}

// Both forms of one services file.
void check_file(const std::string &services) {
  std::vector<Entry> entries = read_plainly(services);
  ASSERT_FALSE(entries.empty()) << services;
  check_all(entries, services);

  servdb_test::TempDir dir;
  servdb::CompileResult result;
  std::string db = dir.file("services.cdb");
  servdb_test::build_db(services, db, &result);
  EXPECT_EQ(result.entries, entries.size());
  check_all(entries, db);
  check_ports(entries, services);
  check_ports(entries, db);
}

// What `getent services KEY...` prints, one line per key found, each as
// show() writes an entry; `mount` runs it with `services` bound over
// /etc/services in a private mount namespace.
std::vector<std::string> getent(const std::string &services, bool mount,
                                const std::vector<std::string> &keys) {
  std::string cmd = mount ? "unshare -m sh -c 'mount --bind \"$0\" "
                            "/etc/services && exec getent services \"$@\"' " +
                                services
                          : std::string("getent services");
  for (const std::string &k : keys) cmd += " '" + k + "'";
  std::vector<std::string> out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::istringstream fields(line);
    std::string name, portproto, alias;
    fields >> name >> portproto;
    std::string shown = name + " " + portproto;
    while (fields >> alias) shown += " " + alias;
    out.push_back(shown);
  }
  pclose(p);
  return out;
}

// The host's own lookup by port, through getent, agrees with both forms on
// every port query of `services`: the answers come in the order of the
// keys, those found only, and each names its port and protocol.
void check_against_getent(const std::string &services, bool mount) {
  std::vector<Entry> entries = read_plainly(services);
  servdb_test::TempDir dir;
  std::string db = dir.file("services.cdb");
  servdb_test::build_db(services, db);

  std::vector<PortQuery> queries = port_queries(entries);
  // Keys with a protocol and keys without go in separate runs, so that
  // each answer line belongs to one key.
  for (bool with_proto : {true, false}) {
    std::vector<std::string> keys, want[2];
    const std::string *forms[2] = {&services, &db};
    for (int f = 0; f < 2; ++f) {
      struct servent_data sd = {};
      ASSERT_EQ(servent_open(&sd, forms[f]->c_str()), 0);
      for (const PortQuery &q : queries) {
        if (q.proto.empty() == with_proto) continue;
        if (f == 0)
          keys.push_back(std::to_string(q.port) +
                         (with_proto ? "/" + q.proto : ""));
        struct servent se;
        if (getservbyport_r(htons(uint16_t(q.port)),
                            with_proto ? q.proto.c_str() : nullptr, &se,
                            &sd) != nullptr)
          want[f].push_back(show(&se));
      }
      endservent_r(&sd);
    }
    ASSERT_FALSE(keys.empty());
    std::vector<std::string> host = getent(services, mount, keys);
    EXPECT_EQ(want[0], host) << services << ": text form against getent";
    EXPECT_EQ(want[1], host) << services << ": compiled form against getent";
  }
}

TEST(Services, PortsAgreeWithGetent) {
  check_against_getent("/etc/services", false);
  // getent reads /etc/services alone: the fixture is mounted over it where
  // this runs as root with mount namespaces.
  std::string fixture = std::string(SERVDB_TEST_DATA) + "/services.fixture";
  if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "no private mount namespace: fixture not compared";
  check_against_getent(fixture, true);
}

TEST(Services, MachineFile) { check_file("/etc/services"); }

TEST(Services, Fixture) {
  check_file(std::string(SERVDB_TEST_DATA) + "/services.fixture");
}

}  // namespace

namespace {

// Enumeration passes over a record that breaks its layout, its block's
// check holding, and goes on to the next, as over a bad line.
TEST(Services, DamagedRecordHidesNoOther) {
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  servdb::compile_text("a 1/tcp\nb 2/tcp\nc 3/tcp\n", &writer, &result);
  std::string image = writer.image();
  // Record 1: u32 length, then port (2), "\3tcp\0", "\1b\0".
  servdb_test::RecordSpan second = servdb_test::record_span(image, 1);
  ASSERT_EQ(second.size, 4u + 10u);
  image.at(second.at + 4 + 9) = 'x';  // "b" not ended by its 0 byte
  servdb_test::db_fix_blocks(&image);

  servdb_test::TempDir dir;
  std::string db = dir.file("db");
  servdb_test::write_file(db, image);
  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, db.c_str()), 0);
  struct servent se;
  std::vector<std::string> names;
  while (getservent_r(&se, &sd) != nullptr) names.push_back(se.s_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(_servent_error(&sd), 0);
  EXPECT_EQ(getservbyname_r("b", nullptr, &se, &sd), nullptr);
  EXPECT_NE(getservbyname_r("c", "tcp", &se, &sd), nullptr);
  endservent_r(&sd);
}

// A block that fails its check ends the enumeration there, with the error
// set: the records after it are not listed, not even those of a block a
// lookup has read already, so that a listing that skipped some never
// passes for a whole one.
TEST(Services, DamagedBlockEndsTheEnumeration) {
  // Each record fills most of a block: a, b and c in blocks 1, 2 and 3.
  std::string text;
  for (const char *n : {"a", "b", "c"}) {
    text += std::string(n) + " 1/tcp";
    for (int i = 0; i < 15; ++i) text += " " + std::string(n) + std::string(240, 'x') + std::to_string(i);
    text += "\n";
  }
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  servdb::compile_text(text, &writer, &result);
  std::string image = writer.image();
  for (size_t i = 0; i < 3; ++i)
    ASSERT_EQ(servdb_test::record_span(image, i).at, (i + 1) * 4096) << i;
  image.at(2 * 4096 + 100) ^= 1;  // b's block

  servdb_test::TempDir dir;
  std::string db = dir.file("db");
  servdb_test::write_file(db, image);
  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, db.c_str()), 0);
  struct servent se;
  ASSERT_NE(getservbyname_r("c", "tcp", &se, &sd), nullptr);  // block 3 read
  EXPECT_EQ(_servent_error(&sd), 0);
  std::vector<std::string> names;
  while (getservent_r(&se, &sd) != nullptr) names.push_back(se.s_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a"}));
  EXPECT_EQ(_servent_error(&sd), EIO);
  // The lookup that needs the block fails, and says so; one that needs
  // only blocks read before the damage was met still answers.
  EXPECT_EQ(getservbyname_r("b", "tcp", &se, &sd), nullptr);
  EXPECT_EQ(_servent_error(&sd), EIO);
  EXPECT_NE(getservbyname_r("c", "tcp", &se, &sd), nullptr);
  endservent_r(&sd);
}

}  // namespace
