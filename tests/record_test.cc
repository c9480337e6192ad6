// The record decoder (_servent_parsedb) on records written out byte by
// byte: what it makes of valid ones, of each of their prefixes (and that it
// reads nothing past them), and of records that hold no name or bytes past
// their end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "net/servent_record.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;
using servdb_test::show;

void put_u32(std::string *r, uint32_t v) {
  for (int i = 0; i < 4; ++i) r->push_back(char(v >> (8 * i) & 0xff));
}

// A record as the writer lays it out, and the lengths at which a prefix of
// it is itself a whole record (after each name of the short list).
struct Record {
  std::string bytes;
  std::set<size_t> whole;
};

// [port][P][proto][0] then [L][name][0] for each of `names`; with `tail`
// (the long form: a 0 byte, then the whole entry with 32-bit lengths), the
// names of `long_names` and the protocol `long_proto` follow.
Record make(uint16_t port, const std::string &proto,
            const std::vector<std::string> &names, bool tail = false,
            const std::string &long_proto = "",
            const std::vector<std::string> &long_names = {}) {
  Record r;
  r.bytes += char(port >> 8);
  r.bytes += char(port & 0xff);
  r.bytes += char(proto.size());
  r.bytes += proto + '\0';
  for (const std::string &n : names) {
    r.bytes += char(n.size());
    r.bytes += n + '\0';
    r.whole.insert(r.bytes.size());
  }
  if (tail) {
    r.bytes += '\0';
    put_u32(&r.bytes, uint32_t(long_proto.size()));
    r.bytes += long_proto + '\0';
    put_u32(&r.bytes, uint32_t(long_names.size()));
    for (const std::string &n : long_names) {
      put_u32(&r.bytes, uint32_t(n.size()));
      r.bytes += n + '\0';
    }
    r.whole.insert(r.bytes.size());
  }
  return r;
}

// What _servent_parsedb makes of `bytes` in `sd`, as show() writes it.
std::string decode(struct servent_data *sd, const std::string &bytes) {
  struct servent se;
  return show(_servent_parsedb(sd, &se, bytes.data(), bytes.size()));
}

const std::string kLongName(300, 'n');

struct Valid {
  const char *what;
  Record record;
  std::string entry;
};

std::vector<Valid> valid_records() {
  return {
      {"name only", make(80, "tcp", {"http"}), "http 80/tcp"},
      {"name and aliases", make(80, "tcp", {"http", "www", "w"}),
       "http 80/tcp www w"},
      {"one-byte names", make(1, "u", {"a", "b"}), "a 1/u b"},
      {"long name, short alias",
       make(2, "tcp", {"a"}, true, "tcp", {kLongName, "a"}),
       kLongName + " 2/tcp a"},
      {"long protocol",
       make(3, "", {"x", "y"}, true, std::string(260, 'p'), {"x", "y"}),
       "x 3/" + std::string(260, 'p') + " y"},
  };
}

TEST(Record, ValidRecordsDecode) {
  for (const Valid &v : valid_records()) {
    SCOPED_TRACE(v.what);
    struct servent_data sd = {};
    EXPECT_EQ(decode(&sd, v.record.bytes), v.entry);
    endservent_r(&sd);
  }
}

// Every prefix of a valid record, decoded in a state whose buffer still
// holds the whole record from the call before: the bytes just past the
// prefix are the record's own (its next NUL among them), so a bound off by
// one reads them and takes a cut name or protocol for a whole one. A prefix
// is a record only where it ends after a name of the short list.
TEST(Record, EveryPrefixIsRefusedButWholeNameLists) {
  for (const Valid &v : valid_records()) {
    const std::string &full = v.record.bytes;
    struct servent_data sd = {};
    for (size_t len = 0; len < full.size(); ++len) {
      SCOPED_TRACE(std::string(v.what) + ", first " + std::to_string(len) +
                   " bytes");
      ASSERT_EQ(decode(&sd, full), v.entry);
      std::string got = decode(&sd, full.substr(0, len));
      if (v.record.whole.count(len) != 0) {
        EXPECT_NE(got, "-");
      } else {
        EXPECT_EQ(got, "-");
      }
    }
    endservent_r(&sd);
  }
}

// Each prefix again, copied by the decoder into a buffer of the caller's
// that ends where the record does, on the last bytes before an inaccessible
// page: a bound that lets the decoder look one byte past a name or a
// protocol faults here (in a child, so that the suite reports it).
TEST(Record, NothingPastTheRecordIsRead) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto *area =
      static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  auto decode_all = [&] {
    for (const Valid &v : valid_records()) {
      const std::string &full = v.record.bytes;
      for (size_t len = 0; len <= full.size() && len <= page; ++len) {
        struct servent_data sd = {};
        sd.cdb_buf = area + page - len;
        sd.cdb_buf_len = len;
        struct servent se;
        bool got = _servent_parsedb(&sd, &se, full.data(), len) != nullptr;
        if (got != (v.record.whole.count(len) != 0)) {
          fprintf(stderr, "%s, first %zu bytes: %s\n", v.what, len,
                  got ? "taken" : "refused");
          _exit(1);
        }
        sd.cdb_buf = nullptr;  // the caller's
        endservent_r(&sd);
      }
    }
    _exit(0);
  };
  EXPECT_EXIT(decode_all(), testing::ExitedWithCode(0), "");
  munmap(area, 2 * page);
}

TEST(Record, RecordsWithNoNameOrTrailingBytesAreRefused) {
  const std::string short_http = make(80, "tcp", {"http"}).bytes;
  const std::string long_http =
      make(2, "tcp", {"a"}, true, "tcp", {kLongName, "a"}).bytes;
  struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"port and protocol, no name", make(80, "tcp", {}).bytes},
      {"no protocol, no name", make(80, "", {}).bytes},
      {"long form with no name", make(2, "tcp", {}, true, "tcp", {}).bytes},
      {"long form, no name in either list",
       make(2, "", {}, true, "tcp", {}).bytes},
      {"long form with a count but no names",
       make(2, "tcp", {}, true, "tcp", {}).bytes.substr(0, 16) + "\1\0\0\0"s},
      {"long form, an empty name",
       make(2, "tcp", {"a"}, true, "tcp", {"", "a"}).bytes},
      {"long form, one byte past its end", long_http + "x"},
      {"long form, a NUL past its end", long_http + '\0'},
      {"long form, a name entry past its end", long_http + "\1\0\0\0b\0"s},
      {"short form, a NUL past its end", short_http + '\0'},
      {"short form, a length byte past its end", short_http + '\4'},
      {"short form, name with a NUL inside", "\0\x50\3tcp\0\4ht\0p\0"s},
      {"short form, name without its NUL", "\0\x50\3tcp\0\4httpx"s},
      {"protocol without its NUL", "\0\x50\3tcpx\4http\0"s},
      {"protocol length past the end", "\0\x50\x7ftcp\0\4http\0"s},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct servent_data sd = {};
    // A whole record first: the buffer then holds its bytes past the end of
    // the damaged one.
    ASSERT_NE(decode(&sd, long_http + std::string(64, '\0')), "");
    EXPECT_EQ(decode(&sd, c.bytes), "-");
    // The state still decodes a good record afterwards.
    EXPECT_EQ(decode(&sd, short_http), "http 80/tcp");
    endservent_r(&sd);
  }
}

// A lookup by name confirms the name in the record it found: its name list
// starts past the protocol that the protocol's length byte gives, which in
// a crafted record may lie at the record's end, one past it or far past it.
// Each record ends at an inaccessible page, the calls made in a child.
TEST(Record, NameListPastTheRecordHoldsNoName) {
  const struct {
    const char *what;
    std::string bytes;
    bool has_http;
  } cases[] = {
      {"whole", "\0\x50\3tcp\0\4http\0"s, true},
      {"another name", "\0\x50\3tcp\0\3www\0"s, false},
      {"name list at the end", "\0\x50\11tcp\0\4http\0"s, false},
      {"name list one past the end", "\0\x50\12tcp\0\4http\0"s, false},
      {"name list far past the end", "\0\x50\xc8tcp\0\4http\0"s, false},
  };
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto *area =
      static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  auto check_all = [&] {
    for (const auto &c : cases) {
      char *rec = area + page - c.bytes.size();
      memcpy(rec, c.bytes.data(), c.bytes.size());
      servdb::record::View v(rec, c.bytes.size());
      if (v.has_name("http", 4) != c.has_http) {
        fprintf(stderr, "%s: wrong answer\n", c.what);
        _exit(1);
      }
    }
    _exit(0);
  };
  EXPECT_EXIT(check_all(), testing::ExitedWithCode(0), "");
  munmap(area, 2 * page);
}

}  // namespace
