// The database's bound on a key, at its exact edges, through `servdb
// check`, `servdb build` and lookups of what was built: a name of 255 bytes
// is keyed alone, one of 256 is not; with its protocol, a name is keyed
// while the two together take at most 255 bytes.

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

using servdb_test::TempDir;
using servdb_test::write_file;

// What check says of a name: nothing, that it is too long for any key, or
// that it is too long for its key with the protocol.
enum class Said { kNothing, kTooLong, kTooLongWithProto };

struct Case {
  size_t name_len, proto_len;
  bool alias;  // the long name is an alias of "short"
  Said said;
};

const Case kCases[] = {
    {255, 3, false, Said::kTooLongWithProto},
    {256, 3, false, Said::kTooLong},
    {252, 3, false, Said::kNothing},
    {253, 3, false, Said::kTooLongWithProto},
    {1, 254, false, Said::kNothing},
    {1, 255, false, Said::kTooLongWithProto},
    {255, 3, true, Said::kTooLongWithProto},
    {256, 3, true, Said::kTooLong},
    {252, 3, true, Said::kNothing},
    {253, 3, true, Said::kTooLongWithProto},
};

std::string describe(const Case &c) {
  return std::string(c.alias ? "alias of " : "name of ") +
         std::to_string(c.name_len) + " bytes, protocol of " +
         std::to_string(c.proto_len);
}

TEST(NameBounds, CheckBuildAndLookupAgreeAtTheEdges) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(describe(c));
    TempDir dir;
    std::string src = dir.file("services"), db = dir.file("db");
    std::string name(c.name_len, 'n'), proto(c.proto_len, 'p');
    write_file(src, (c.alias ? "short 7/" + proto + " " + name
                             : name + " 7/" + proto) +
                        "\n");

    servdb_test::Run check = servdb_test::servdb(dir, {"check", src});
    std::string prefix = "servdb: " + src + ":1: ";
    std::string too_long = prefix + "name '" + std::string(32, 'n') +
                           "...' is longer than 255 bytes";
    std::string with_proto =
        prefix + name + "/" +
        (c.proto_len > 32 ? proto.substr(0, 32) + "..." : proto) +
        ": name and protocol together are longer than "
        "255 bytes";
    auto says = [&](const std::string &what) {
      return check.err.find(what) != std::string::npos;
    };
    EXPECT_EQ(says(too_long), c.said == Said::kTooLong) << check.err;
    EXPECT_EQ(says(with_proto), c.said == Said::kTooLongWithProto) << check.err;
    EXPECT_EQ(check.err.empty(), c.said == Said::kNothing) << check.err;
    EXPECT_EQ(check.status, c.said == Said::kNothing ? 0 : 1);

    servdb_test::Run build =
        servdb_test::servdb(dir, {"build", "-q", "-o", db, src});
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(build.err, check.err);

    // The database finds the name by each key it has; the text by both.
    bool alone = c.said != Said::kTooLong;
    bool with = c.said == Said::kNothing;
    std::string want = c.alias ? "short" : name.substr(0, 8);
    for (const std::string &file : {db, src}) {
      bool text = file == src;
      servdb_test::Run a =
          servdb_test::servdb(dir, {"lookup", "-d", file, name});
      EXPECT_EQ(a.status, alone || text ? 0 : 2) << file;
      EXPECT_EQ(a.out.starts_with(want), alone || text) << a.out;
      servdb_test::Run b =
          servdb_test::servdb(dir, {"lookup", "-d", file, name + "/" + proto});
      EXPECT_EQ(b.status, with || text ? 0 : 2) << file;
      EXPECT_EQ(b.out.starts_with(want), with || text) << b.out;
    }
  }
}

}  // namespace
