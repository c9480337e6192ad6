// The compiled database: writer to reader round trips, the file layout,
// damaged files, and the writer's atomic file replacement.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cdb_format.h"
#include "cdbr.h"
#include "cdbr_image.h"
#include "cdbw.h"
#include "servent_record.h"
#include "sha256.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using servdb::CdbWriter;
using servdb_test::db_le32;
using servdb_test::db_put_le32;
using servdb_test::le32;
using servdb_test::le64;
using servdb_test::put_le32;
using servdb_test::read_file;
using servdb_test::TempDir;
using servdb_test::write_file;

struct Service {
  uint16_t port;
  std::string proto;
  std::vector<std::string> names;
};

// The record of `s`, and the offset of each of its name entries.
std::string make_record(const Service &s, std::vector<size_t> *name_pos) {
  std::string r;
  r += static_cast<char>(s.port >> 8);
  r += static_cast<char>(s.port & 0xff);
  r += static_cast<char>(s.proto.size());
  r += s.proto;
  r += '\0';
  for (const std::string &n : s.names) {
    name_pos->push_back(r.size());
    r += static_cast<char>(n.size());
    r += n;
    r += '\0';
  }
  return r;
}

std::string make_key(std::string_view name, std::string_view proto) {
  std::string k;
  k += static_cast<char>(name.size());
  k += static_cast<char>(proto.size());
  k += name;
  k += proto;
  return k;
}

// Adds `s` as the builder does: each name with and without the protocol.
// Returns the record's index; `owners` gets the owner of each key added.
uint32_t add_service(CdbWriter *w, const Service &s,
                     std::vector<uint32_t> *owners = nullptr) {
  std::vector<size_t> pos;
  uint32_t index = w->add_record(make_record(s, &pos));
  for (size_t p : pos) {
    uint32_t a = w->add_key(index, p, true);
    uint32_t b = w->add_key(index, p, false);
    if (owners != nullptr) {
      owners->push_back(a);
      owners->push_back(b);
    }
  }
  return index;
}

// The reader is handed the key test of the records it reads, the service
// records' here, as the library's openers hand it.
constexpr cdbr_key_test kServiceKeys = servdb::record::kKeyTest;

cdbr *open_db(const std::string &path) {
  return _cdbr_open_keyed(path.c_str(), kServiceKeys);
}

struct ReaderCloser {
  void operator()(cdbr *c) const { _cdbr_close(c); }
};
using Reader = std::unique_ptr<cdbr, ReaderCloser>;

std::optional<std::string_view> find(cdbr *db, const std::string &key) {
  const void *data;
  size_t len;
  if (_cdbr_find(db, key.data(), key.size(), &data, &len) != 0)
    return std::nullopt;
  return std::string_view(static_cast<const char *>(data), len);
}

std::optional<std::string_view> get(cdbr *db, uint32_t i) {
  const void *data;
  size_t len;
  if (_cdbr_get(db, i, &data, &len) != 0) return std::nullopt;
  return std::string_view(static_cast<const char *>(data), len);
}

// The hash of `key` under the seed recorded in the header of `img`.
uint32_t hash_of(const std::string &img, const std::string &key) {
  return servdb::cdb::key_hash(
      servdb::cdb::Seed{le64(img, 48), le64(img, 56)},
      reinterpret_cast<const unsigned char *>(key.data()), key.size());
}

std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A few entries with every sharing case: one name on two protocols, a name
// another entry already holds (www), several aliases.
const std::vector<Service> &sample() {
  static const std::vector<Service> s = {
      {21, "tcp", {"ftp"}},
      {53, "tcp", {"domain", "dns"}},
      {53, "udp", {"domain", "dns"}},
      {80, "tcp", {"http", "www", "www-http"}},
      {8080, "tcp", {"http-alt", "www"}},
  };
  return s;
}

std::string sample_image() {
  CdbWriter w;
  for (const Service &s : sample()) add_service(&w, s);
  servent_source id = {};
  id.dev = 0x1122;
  id.ino = 0x3344;
  id.size = 4242;
  id.mtime_sec = 1700000000;
  id.mtime_nsec = 5;
  id.ctime_sec = 1700000001;
  id.ctime_nsec = 6;
  for (int i = 0; i < 32; ++i) id.digest[i] = static_cast<unsigned char>(i);
  w.set_source(id);
  return w.image();
}

// The logical offset `at` rounded up to the start of a block.
size_t block_start_after(size_t at) { return (at + 4091) / 4092 * 4092; }

// Checks `img` against the documented layout, with the offsets written out
// here rather than taken from the shared header, and that it holds exactly
// the keys `expected`, each reachable by the probe rule.
void check_layout(const std::string &img,
                  const std::set<std::string> &expected) {
  // Whole blocks, each with its check; the header in block 0.
  ASSERT_GE(img.size(), 2 * 4096u);
  ASSERT_EQ(img.size() % 4096, 0u);
  for (size_t b = 0; b < img.size() / 4096; ++b)
    EXPECT_EQ(le32(img, 4096 * b + 4092), servdb_test::db_block_check(img, b))
        << "block " << b;
  const std::string lg = servdb_test::db_logical(img);
  EXPECT_EQ(lg.substr(0, 4), "SVDB");
  EXPECT_EQ(le32(lg, 4), 4u);
  uint32_t n = le32(lg, 8), s = le32(lg, 12), index = le32(lg, 16),
           slots = le32(lg, 20), records = le32(lg, 24),
           records_size = le32(lg, 28);
  EXPECT_EQ(le32(lg, 32), img.size());
  EXPECT_EQ(le32(lg, 44), 4096u);
  EXPECT_EQ(records, 4092u);
  EXPECT_EQ(index, block_start_after(records + records_size));
  EXPECT_EQ(slots, block_start_after(index + 4 * n));
  ASSERT_EQ(lg.size(), block_start_after(slots + 12ull * s));
  size_t k = expected.size();
  EXPECT_EQ(s, std::max<size_t>(1, (4 * k + 2) / 3));

  // Zero bytes wherever nothing is: `used` marks the bytes that hold a part.
  std::vector<bool> used(lg.size());
  auto use = [&](size_t at, size_t len) {
    std::fill(used.begin() + long(at), used.begin() + long(at + len), true);
  };
  use(0, 136);
  use(index, 4 * n);
  use(slots, 12ull * s);
  // Each record where the one before ends, or at the next block's start
  // when its length and bytes would run past its block, unless it starts
  // one; the last ending the area.
  std::vector<uint32_t> starts;
  size_t end = records;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = le32(lg, index + 4 * i);
    ASSERT_LE(size_t{at} + 4, lg.size());
    size_t len = le32(lg, at), in_block = end % 4092;
    size_t want = in_block == 0 || in_block + 4 + len <= 4092
                      ? end
                      : block_start_after(end);
    ASSERT_EQ(at, want) << "record " << i;
    starts.push_back(at);
    use(at, 4 + len);
    end = at + 4 + len;
  }
  EXPECT_EQ(end, size_t{records} + records_size);
  for (size_t i = 0; i < lg.size(); ++i)
    if (!used[i] && lg[i] != 0) {
      ADD_FAILURE() << "logical byte " << i << " is not zero";
      break;
    }

  std::set<std::string> seen;
  for (uint32_t i = 0; i < s; ++i) {
    size_t slot = slots + 12ull * i;
    uint32_t off = le32(lg, slot + 4);
    if (off == 0) continue;
    ASSERT_TRUE(std::binary_search(starts.begin(), starts.end(), off));
    std::string rec = lg.substr(off + 4, le32(lg, off));
    uint32_t field = le32(lg, slot + 8);
    size_t pos = field & 0x7fffffff;
    std::string proto =
        field >> 31 ? rec.substr(3, static_cast<unsigned char>(rec[2])) : "";
    // Position 0: a port key, [0][protolen][the record's 2 port bytes].
    std::string name =
        pos == 0 ? rec.substr(0, 2)
                 : rec.substr(pos + 1, static_cast<unsigned char>(rec[pos]));
    std::string key =
        pos == 0 ? std::string(1, '\0') + char(proto.size()) + name + proto
                 : make_key(name, proto);
    EXPECT_EQ(le32(lg, slot), hash_of(img, key));
    EXPECT_TRUE(expected.count(key)) << name << "/" << proto;
    EXPECT_TRUE(seen.insert(key).second) << name << "/" << proto;
    // Every slot from the key's home up to its own is taken.
    uint32_t home =
        static_cast<uint32_t>((uint64_t{hash_of(img, key)} * s) >> 32);
    for (uint32_t j = home; j != i; j = (j + 1) % s)
      EXPECT_NE(le32(lg, slots + 12ull * j + 4), 0u) << name << "/" << proto;
  }
  EXPECT_EQ(seen.size(), k);
}

TEST(CdbRoundTrip, FindsKeysFirstOwnerWinsAndEnumerates) {
  TempDir dir;
  CdbWriter w;
  std::vector<uint32_t> owners;
  for (const Service &s : sample()) add_service(&w, s, &owners);
  servent_source id = {};
  id.size = 0x0102030405060708u;
  id.mtime_sec = -1234567890123;
  id.mtime_nsec = 999999999;
  id.ctime_sec = -5;
  id.dev = 7;
  id.ino = 8;
  id.digest[31] = 0xee;
  w.set_source(id);

  // Keys come in pairs (with, without protocol) per name, records in order.
  std::vector<uint32_t> want = {0, 0, 1, 1, 1, 1, 2, 1, 2, 1,
                                3, 3, 3, 3, 3, 3, 4, 4, 3, 3};
  EXPECT_EQ(owners, want);
  EXPECT_EQ(w.records(), 5u);
  EXPECT_EQ(w.keys(), 16u);

  std::string path = dir.file("services.cdb");
  std::string error;
  ASSERT_TRUE(w.write_file(path, &error)) << error;
  std::string img = read_file(path);
  EXPECT_EQ(img, w.image());
  EXPECT_EQ(img.size(), w.file_size());

  Reader db(open_db(path));
  ASSERT_NE(db, nullptr) << strerror(errno);
  ASSERT_EQ(_cdbr_entries(db.get()), 5u);
  std::vector<std::string_view> recs;
  for (uint32_t i = 0; i < 5; ++i) {
    std::vector<size_t> pos;
    auto r = get(db.get(), i);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, make_record(sample()[i], &pos));
    recs.push_back(*r);
  }
  EXPECT_FALSE(get(db.get(), 5));
  EXPECT_FALSE(get(db.get(), UINT32_MAX));

  struct Case {
    const char *name;
    const char *proto;  // null: no protocol
    int record;         // -1: no record
  };
  const Case cases[] = {
      {"ftp", "tcp", 0},        {"ftp", nullptr, 0},    {"domain", "tcp", 1},
      {"domain", "udp", 2},     {"domain", nullptr, 1}, {"dns", "udp", 2},
      {"www", "tcp", 3},        {"www", nullptr, 3},    {"http-alt", "tcp", 4},
      {"www-http", nullptr, 3}, {"ftp", "udp", -1},     {"gopher", nullptr, -1},
      {"ft", nullptr, -1},      {"ftpx", nullptr, -1},  {"ftp", "tc", -1},
      {"http-alt", "udp", -1},
  };
  for (const Case &c : cases) {
    auto r = find(db.get(), make_key(c.name, c.proto ? c.proto : ""));
    if (c.record < 0) {
      EXPECT_FALSE(r) << c.name << "/" << (c.proto ? c.proto : "-");
    } else {
      ASSERT_TRUE(r) << c.name << "/" << (c.proto ? c.proto : "-");
      // The very bytes of record `c.record`: each record is stored once.
      EXPECT_EQ(r->data(), recs[c.record].data()) << c.name;
      EXPECT_EQ(r->size(), recs[c.record].size()) << c.name;
    }
  }
  // Malformed keys: too short, trailing bytes, the same bytes split at
  // another place between name and protocol.
  for (const std::string &k :
       {std::string(), std::string("\3"), make_key("ftp", "tcp") + "x",
        make_key("ftpt", "cp"), make_key("ftp", "").substr(0, 4)})
    EXPECT_FALSE(find(db.get(), k)) << testing::PrintToString(k);

  servent_source src;
  _servent_source_recorded(db.get(), &src);
  EXPECT_EQ(src.size, 0x0102030405060708u);
  EXPECT_EQ(src.mtime_sec, -1234567890123);
  EXPECT_EQ(src.mtime_nsec, 999999999u);
  EXPECT_EQ(src.ctime_sec, -5);
  EXPECT_EQ(src.ctime_nsec, 0u);
  EXPECT_EQ(src.dev, 7u);
  EXPECT_EQ(src.ino, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(src.digest), 32),
            std::string(31, '\0') + "\xee");
}

TEST(CdbRoundTrip, EmptyDatabase) {
  TempDir dir;
  CdbWriter w;
  std::string path = dir.file("empty.cdb");
  std::string error;
  ASSERT_TRUE(w.write_file(path, &error)) << error;
  check_layout(read_file(path), {});
  Reader db(open_db(path));
  ASSERT_NE(db, nullptr) << strerror(errno);
  EXPECT_EQ(_cdbr_entries(db.get()), 0u);
  EXPECT_FALSE(get(db.get(), 0));
  EXPECT_FALSE(find(db.get(), make_key("ftp", "tcp")));
  _cdbr_close(nullptr);
}

TEST(CdbFormat, SampleFollowsTheDocumentedLayout) {
  std::set<std::string> keys;
  for (const Service &s : sample())
    for (const std::string &n : s.names) {
      keys.insert(make_key(n, s.proto));
      keys.insert(make_key(n, ""));
    }
  check_layout(sample_image(), keys);
  std::string img = sample_image();
  // Its blocks: the header's, the records', the index's, the table's.
  EXPECT_EQ(img.size(), 4 * 4096u);
  EXPECT_EQ(le32(img, 16), 2 * 4092u);
  EXPECT_EQ(le32(img, 20), 3 * 4092u);
  EXPECT_EQ(le32(img, 36), 5u);  // mtime, nanoseconds
  EXPECT_EQ(le32(img, 40), 6u);  // ctime, nanoseconds
  EXPECT_EQ(le64(img, 64), 0x1122u);
  EXPECT_EQ(le64(img, 72), 0x3344u);
  EXPECT_EQ(le64(img, 80), 4242u);
  EXPECT_EQ(le64(img, 88), 1700000000u);
  EXPECT_EQ(le64(img, 96), 1700000001u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(img[104 + i], char(i));
  // The seed: the first 16 bytes of SHA-256(digest || 0 as u32).
  std::string material = img.substr(104, 32) + std::string(4, '\0');
  unsigned char d[32];
  servdb::cdb::Sha256 h;
  h.update(material.data(), material.size());
  h.finish(d);
  EXPECT_EQ(img.substr(48, 16), std::string(reinterpret_cast<char *>(d), 16));
}

// Records of chosen sizes, each its port key: one that leaves 10 bytes of
// its block, one that would straddle them and starts the next block, one
// longer than a block's payload, from a block's start over three more, one
// that ends its block exactly, one that fills a block, an empty one; and a
// database without records, a block for the header, one for the rest.
TEST(CdbFormat, RecordsArePlacedInBlocks) {
  const struct {
    size_t len;  // of the record's bytes
    size_t at;   // logical offset of its length field
  } records[] = {
      {4078, 4092},  {20, 8184}, {10000, 12276},
      {2268, 22280}, {4088, 24552}, {7, 28644},
  };
  CdbWriter w;
  std::set<std::string> keys;
  for (size_t i = 0; i < std::size(records); ++i) {
    std::string rec = "\0\0\3tcp\0"s;
    rec[1] = static_cast<char>(i + 1);
    rec.resize(records[i].len, static_cast<char>('a' + i));
    uint32_t index = w.add_record(rec);
    ASSERT_EQ(index, i);
    EXPECT_EQ(w.add_port_key(index, true), index);
    std::string key = "\0\3\0"s;
    key += static_cast<char>(i + 1);
    keys.insert(key + "tcp");
  }
  std::string img = w.image();
  check_layout(img, keys);
  std::string lg = servdb_test::db_logical(img);
  for (size_t i = 0; i < std::size(records); ++i) {
    EXPECT_EQ(le32(lg, le32(lg, 16) + 4 * i), records[i].at) << i;
    EXPECT_EQ(le32(lg, records[i].at), records[i].len) << i;
  }
  // The area ends with the empty record, which the index's block follows.
  EXPECT_EQ(le32(lg, 28), 28644 + 4 + 7 - 4092u);
  EXPECT_EQ(le32(lg, 16), 8 * 4092u);
  EXPECT_EQ(img.size(), 10 * 4096u);
  EXPECT_EQ(img.size(), w.file_size());

  CdbWriter empty;
  img = empty.image();
  check_layout(img, {});
  EXPECT_EQ(img.size(), 2 * 4096u);
  EXPECT_EQ(le32(img, 16), 4092u);
  EXPECT_EQ(le32(img, 20), 4092u);
  EXPECT_EQ(le32(img, 12), 1u);
}

// SipHash-2-4 a byte at a time, as its definition reads: the message in
// little-endian words, the last holding the remaining bytes and the length.
uint64_t plain_siphash24(uint64_t k0, uint64_t k1, const unsigned char *p,
                         size_t n) {
  uint64_t v[4] = {k0 ^ 0x736f6d6570736575u, k1 ^ 0x646f72616e646f6du,
                   k0 ^ 0x6c7967656e657261u, k1 ^ 0x7465646279746573u};
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
    v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
    v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
    v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
  };
  for (size_t w = 0; w <= n / 8; ++w) {
    uint64_t m = w == n / 8 ? uint64_t{n & 0xff} << 56 : 0;
    for (size_t i = 0; i < 8 && 8 * w + i < n; ++i)
      m |= uint64_t{p[8 * w + i]} << (8 * i);
    v[3] ^= m;
    round();
    round();
    v[0] ^= m;
  }
  v[2] ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The hash is part of the file format: files already written must keep
// working, on every host. SipHash-2-4's published vectors (key 00..0f,
// message 00..0e and its first bytes), the definition at every length and
// alignment up to 64 bytes, then keys under a seed of the sample's kind.
TEST(CdbFormat, HashIsFixed) {
  unsigned char msg[80];
  for (int i = 0; i < 80; ++i) msg[i] = static_cast<unsigned char>(i);
  const servdb::cdb::Seed vector_key{0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
  EXPECT_EQ(servdb::cdb::siphash24(vector_key, msg, 15), 0xa129ca6149be45e5u);
  EXPECT_EQ(servdb::cdb::siphash24(vector_key, msg, 0), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(servdb::cdb::siphash24(vector_key, msg, 1), 0x74f839c593dc67fdu);
  EXPECT_EQ(servdb::cdb::siphash24(vector_key, msg, 3), 0x85676696d7fb7e2du);
  for (size_t at = 0; at < 8; ++at)
    for (size_t n = 0; at + n <= 72; ++n)
      EXPECT_EQ(servdb::cdb::siphash24({0x1234, 0x5678}, msg + at, n),
                plain_siphash24(0x1234, 0x5678, msg + at, n))
          << at << "+" << n;
  auto hash = [](const std::string &key) {
    return servdb::cdb::key_hash(
        servdb::cdb::Seed{0x0123456789abcdefu, 0xfedcba9876543210u},
        reinterpret_cast<const unsigned char *>(key.data()), key.size());
  };
  EXPECT_EQ(hash(make_key("ftp", "tcp")), 0x5c2f3439u);
  EXPECT_EQ(hash(make_key("domain", "")), 0x766e7bd6u);
  EXPECT_EQ(hash(make_key(std::string(255, 'x'), "udp")), 0xf43846aeu);
  EXPECT_EQ(hash(std::string("\0\3\0\26tcp", 7)), 0x19c48143u);
}

// Tables of every size, so that keys wrap past the last slot in many
// arrangements; and one whose keys all crowd the last slot and the first.
TEST(CdbFormat, EveryTableSizeKeepsTheProbeRule) {
  for (int count = 1; count <= 150; ++count) {
    CdbWriter w;
    std::set<std::string> keys;
    for (int i = 0; i < count; ++i) {
      std::string name = "s" + std::to_string(count) + "-" + std::to_string(i);
      add_service(&w, {7, "tcp", {name}});
      keys.insert(make_key(name, "tcp"));
      keys.insert(make_key(name, ""));
    }
    SCOPED_TRACE(count);
    check_layout(w.image(), keys);
  }

  // Under a fixed seed, names chosen to hash into the first and the last
  // slots.
  const servdb::cdb::Seed seed{1, 2};
  std::vector<std::string> high, low;
  for (int i = 0; high.size() < 6 || low.size() < 6; ++i) {
    std::string name = "n" + std::to_string(i);
    std::string key = make_key(name, "");
    uint32_t h = servdb::cdb::key_hash(
        seed, reinterpret_cast<const unsigned char *>(key.data()), key.size());
    if (h >= 0xfff00000u && high.size() < 6) high.push_back(name);
    if (h < 0x00100000u && low.size() < 6) low.push_back(name);
  }
  CdbWriter w;
  w.set_seed_for_testing(seed.k0, seed.k1);
  std::set<std::string> keys;
  for (const auto *group : {&low, &high})
    for (const std::string &name : *group) {
      std::vector<size_t> pos;
      uint32_t index = w.add_record(make_record({9, "udp", {name}}, &pos));
      w.add_key(index, pos[0], false);
      keys.insert(make_key(name, ""));
    }
  std::string img = w.image();
  check_layout(img, keys);
  // 12 keys in 16 slots: five of the high ones wrap to slots 0 to 4.
  EXPECT_EQ(le64(img, 48), 1u);
  EXPECT_NE(servdb_test::db_le32(img, le32(img, 20) + 4), 0u);

  TempDir dir;
  std::string error;
  ASSERT_TRUE(w.write_file(dir.file("db"), &error)) << error;
  Reader db(open_db(dir.file("db")));
  ASSERT_NE(db, nullptr);
  for (const std::string &k : keys) EXPECT_TRUE(find(db.get(), k));
}

TEST(CdbRoundTrip, HundredThousandRecords) {
  constexpr uint32_t kCount = 100000;
  CdbWriter w;
  for (uint32_t i = 0; i < kCount; ++i) {
    std::string n = std::to_string(i);
    ASSERT_EQ(add_service(&w, {static_cast<uint16_t>(i),
                               i % 2 ? "udp" : "tcp",
                               {"service-" + n, "alias" + n}}),
              i);
  }
  EXPECT_EQ(w.keys(), 4u * kCount);
  // Keys held long ago (merged into the sorted run) and lately (still in
  // the recent batch) are both found to be taken.
  std::vector<uint32_t> owners;
  ASSERT_EQ(add_service(&w, {1, "udp", {"service-7", "alias99999", "fresh"}},
                        &owners),
            kCount);
  EXPECT_EQ(owners,
            (std::vector<uint32_t>{7, 7, 99999, 99999, kCount, kCount}));
  TempDir dir;
  std::string path = dir.file("big.cdb");
  std::string error;
  ASSERT_TRUE(w.write_file(path, &error)) << error;
  EXPECT_EQ(fs::file_size(path), w.file_size());

  Reader db(open_db(path));
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(_cdbr_entries(db.get()), kCount + 1);
  EXPECT_TRUE(find(db.get(), make_key("fresh", "")));
  for (uint32_t i = 0; i < kCount; ++i) {
    std::string n = std::to_string(i);
    const char *proto = i % 2 ? "udp" : "tcp";
    auto rec = get(db.get(), i);
    ASSERT_TRUE(rec);
    for (const std::string &key :
         {make_key("service-" + n, proto), make_key("service-" + n, ""),
          make_key("alias" + n, proto), make_key("alias" + n, "")}) {
      auto r = find(db.get(), key);
      ASSERT_TRUE(r) << i;
      ASSERT_EQ(r->data(), rec->data()) << i;
    }
    ASSERT_FALSE(find(db.get(), make_key("alias" + n, i % 2 ? "tcp" : "udp")));
  }
}

// --- Damaged files ---------------------------------------------------------

// Makes every call on `db`, opened from the file `img`, that can return a
// record; each record must be bytes of the record area that the file's own
// header names, at a length field that gives its size: no call returns
// bytes from anywhere else, whatever the fields say.
void check_calls(cdbr *db, const std::string &img,
                 const std::vector<std::string> &keys) {
  ASSERT_NE(_cdbr_header(db), nullptr);
  const std::string logical = servdb_test::db_logical(img);
  const size_t area = le32(img, 24), area_end = area + le32(img, 28);
  ASSERT_LE(area_end, logical.size());
  const std::string_view records =
      std::string_view(logical).substr(0, area_end);
  auto inside = [&](std::string_view r) {
    for (size_t p = records.find(r, area + 4); p != std::string_view::npos;
         p = records.find(r, p + 1))
      if (le32(logical, p - 4) == r.size()) return true;
    return false;
  };
  for (const std::string &k : keys)
    if (auto r = find(db, k)) {
      EXPECT_TRUE(inside(*r));
    }
  uint32_t n = _cdbr_entries(db);
  for (uint32_t i = 0; i <= n && i < 64; ++i)
    if (auto r = get(db, i)) {
      EXPECT_TRUE(inside(*r));
    }
  servent_source src;
  _servent_source_recorded(db, &src);
}

// Writes the damaged `img` to `path` and checks it: refused at open, or
// every record returned lies inside the record area.
void probe_damaged(const std::string &path, const std::string &img,
                   const std::vector<std::string> &keys) {
  write_file(path, img);
  Reader db(open_db(path));
  if (db == nullptr) {
    EXPECT_EQ(errno, EINVAL);
    return;
  }
  check_calls(db.get(), img, keys);
}

// What every call check_calls makes gives on `db`, in turn: the record, or
// nothing.
std::vector<std::optional<std::string>> every_answer(
    cdbr *db, const std::vector<std::string> &keys) {
  std::vector<std::optional<std::string>> out;
  for (const std::string &k : keys) {
    auto r = find(db, k);
    out.push_back(r ? std::optional<std::string>(*r) : std::nullopt);
  }
  for (uint32_t i = 0; i <= _cdbr_entries(db) && i < 64; ++i) {
    auto r = get(db, i);
    out.push_back(r ? std::optional<std::string>(*r) : std::nullopt);
  }
  return out;
}

std::vector<std::string> sample_keys() {
  std::vector<std::string> keys;
  for (const Service &s : sample())
    for (const std::string &n : s.names) {
      keys.push_back(make_key(n, s.proto));
      keys.push_back(make_key(n, ""));
    }
  return keys;
}

TEST(CdbDamaged, EveryTruncationIsRefused) {
  TempDir dir;
  std::string img = sample_image();
  std::string path = dir.file("cut.cdb");
  for (size_t len = 0; len < img.size(); ++len) {
    write_file(path, img.substr(0, len));
    Reader db(open_db(path));
    EXPECT_EQ(db, nullptr) << len;
    EXPECT_EQ(errno, EINVAL) << len;
  }
}

// The same for an image held in memory, which has no file size to check
// first: each cut ends where an unreadable page begins, so a read of the
// header past the bytes given faults.
TEST(CdbDamaged, EveryTruncatedImageIsRefusedWithinItsBytes) {
  const std::string img = sample_image();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t span = (img.size() + page - 1) / page * page;
  void *map = mmap(nullptr, span + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char *>(map) + span, page, PROT_NONE), 0);
  char *end = static_cast<char *>(map) + span;
  for (size_t len = 0; len < img.size(); ++len) {
    memcpy(end - len, img.data(), len);
    errno = 0;
    struct cdbr *db = _cdbr_open_image(end - len, len, kServiceKeys);
    EXPECT_EQ(db, nullptr) << len;
    EXPECT_EQ(errno, EINVAL) << len;
    _cdbr_release(db);
  }
  munmap(map, span + page);
}

// A flipped bit or byte anywhere: in the header block, refused at open;
// in a block behind it, met by the first call that reads that block, which
// fails and sets the reader's fault, while every call answers what the
// intact file answers or nothing. The calls made read every block. Flipped
// with every block's check made to hold again, the damage reaches the
// checks of each use: refused, or every record returned lies inside the
// record area.
TEST(CdbDamaged, FlippedBytesNeverLeadOutsideTheRecords) {
  TempDir dir;
  const std::string img = sample_image();
  const std::vector<std::string> keys = sample_keys();
  std::string path = dir.file("flip.cdb");
  write_file(path, img);
  Reader whole(open_db(path));
  ASSERT_NE(whole, nullptr);
  const auto intact = every_answer(whole.get(), keys);
  whole.reset();
  for (size_t at = 0; at < img.size(); ++at)
    for (unsigned mask : {0x01u, 0x80u, 0xffu}) {
      SCOPED_TRACE(testing::Message() << "offset " << at << " mask " << mask);
      std::string bad = img;
      bad[at] = static_cast<char>(bad[at] ^ mask);
      write_file(path, bad);
      errno = 0;
      Reader db(open_db(path));
      if (at < 4096) {
        EXPECT_EQ(db, nullptr);
        EXPECT_EQ(errno, EINVAL);
      } else {
        ASSERT_NE(db, nullptr);
        const auto got = every_answer(db.get(), keys);
        ASSERT_EQ(got.size(), intact.size());
        for (size_t i = 0; i < got.size(); ++i)
          EXPECT_TRUE(!got[i] || got[i] == intact[i]) << "call " << i;
        EXPECT_EQ(_cdbr_fault(db.get(), nullptr), servdb::cdb::Verdict::kDamaged);
      }
      servdb_test::db_fix_blocks(&bad);
      probe_damaged(path, bad, keys);
      if (HasFailure()) return;
    }
}

// Header damage that open must refuse, each field at its limit.
TEST(CdbDamaged, BadHeadersAreRefused) {
  const std::string img = sample_image();
  const uint32_t size = static_cast<uint32_t>(img.size());
  const uint32_t n = le32(img, 8);
  const uint32_t blocks = size / 4096;
  struct Case {
    const char *what;
    size_t at;
    uint32_t value;
    size_t also_at = 0;  // a second field, where nonzero
    uint32_t also_value = 0;
  };
  const Case cases[] = {
      {"magic byte-swapped", 0, 0x53564442},  // "BDVS"
      {"version 0", 4, 0},
      {"version 1, the old format", 4, 1},
      {"version 2, before checksums", 4, 2},
      {"version 3, checksums", 4, 3},
      {"version 5", 4, 5},
      {"file size short", 32, size - 1},
      {"file size long", 32, size + 1},
      {"record area one past the end", 28, size - 136 + 1},
      {"record area a block short of the index", 28, le32(img, 28) - 4092},
      {"record area inside the header", 24, 132},
      // The other parts where they would be: only the area's start says.
      {"record area from the header's first byte", 24, 0, 28,
       le32(img, 28) + 4092},
      {"record area from the header's end", 24, 136, 28,
       le32(img, 28) + 4092 - 136},
      {"record area wraps", 24, 0xfffffff0},
      {"index one past the end", 16, size - 4 * n + 1},
      {"index after its place", 16, le32(img, 16) + 1},
      {"index inside the header", 16, 0},
      {"N * 4 wraps in 32 bits", 8, 0x40000001},
      {"N huge", 8, 0xffffffff},
      {"slot table one past the end", 20, size - 12 * le32(img, 12) + 1},
      {"slot table from the header's first byte to the end", 20, 0, 12,
       341 * blocks},
      {"S * 12 wraps in 32 bits", 12, 0x15555556},
      {"no slots for the records", 12, 0},
  };
  // Each with its checksums made to hold: the header's checks refuse it.
  TempDir dir;
  std::string path = dir.file("bad.cdb");
  for (const Case &c : cases) {
    std::string bad = img;
    put_le32(&bad, c.at, c.value);
    servdb_test::db_fix_blocks(&bad);
    write_file(path, bad);
    errno = 0;
    Reader db(open_db(path));
    EXPECT_EQ(db, nullptr) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
  }
  // The header block's bytes, its check and its filler too: refused.
  for (size_t at : {size_t{44}, size_t{47}, size_t{48}, size_t{135},
                    size_t{136}, size_t{4091}, size_t{4092}, size_t{4095}}) {
    std::string bad = img;
    bad[at] = static_cast<char>(bad[at] ^ 1);
    write_file(path, bad);
    errno = 0;
    EXPECT_EQ(Reader(open_db(path)), nullptr) << at;
    EXPECT_EQ(errno, EINVAL) << at;
  }
  // Another block's bytes or check: not read at open, so not refused.
  for (size_t at : {size_t{4096}, size_t{le32(img, 16)}, img.size() - 1}) {
    std::string bad = img;
    bad[at] = static_cast<char>(bad[at] ^ 1);
    write_file(path, bad);
    Reader db(open_db(path));
    ASSERT_NE(db, nullptr) << at;
    EXPECT_EQ(_cdbr_fault(db.get(), nullptr), servdb::cdb::Verdict::kWhole) << at;
  }
  write_file(path, img);
  EXPECT_NE(Reader(open_db(path)), nullptr);
}

// The record count bounds _cdbr_get, whatever the bytes past the index
// that count reaches: with a count below what the index holds (each next
// index entry is a valid offset), the records past it are not there.
// The record index ends at the record count: what lies after it, the slot
// table, is never read as an index entry, even where its first word is a
// valid record offset (record 0's, sealed in).
TEST(CdbDamaged, GetStopsAtTheRecordCount) {
  std::string img = sample_image();
  const uint32_t n = le32(img, 8), index = le32(img, 16),
                 slots = le32(img, 20);
  ASSERT_GE(n, 2u);
  ASSERT_EQ(slots, index + 4092);
  db_put_le32(&img, slots, db_le32(img, index));
  servdb_test::db_fix_blocks(&img);
  TempDir dir;
  std::string path = dir.file("count.cdb");
  write_file(path, img);
  Reader db(open_db(path));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(_cdbr_entries(db.get()), n);
  EXPECT_TRUE(get(db.get(), 0));
  EXPECT_TRUE(get(db.get(), n - 1));
  for (uint32_t i : {n, n + 1, UINT32_MAX}) {
    EXPECT_FALSE(get(db.get(), i)) << i;
  }
}

// Damage behind a valid header, caught when a call reaches it.
TEST(CdbDamaged, BadFieldsAreCaughtAtUse) {
  const std::string img = sample_image();
  const uint32_t n = le32(img, 8), s = le32(img, 12), index = le32(img, 16),
                 slots = le32(img, 20);
  const uint32_t last = db_le32(img, index + 4 * (n - 1));  // record 4
  auto slot_of = [&](const std::string &key) {
    for (uint32_t i = 0; i < s; ++i)
      if (db_le32(img, slots + 12 * i + 4) != 0 &&
          db_le32(img, slots + 12 * i) == hash_of(img, key))
        return slots + 12 * i;
    ADD_FAILURE() << "no slot";
    return slots;
  };
  const std::string alt = make_key("http-alt", "tcp");  // in record 4
  std::vector<size_t> pos;  // of record 4's names: http-alt, www
  make_record(sample()[4], &pos);
  const std::string ftp = make_key("ftp", "tcp");  // in record 0

  // Each with its blocks' checks made to hold. Open reads the header block
  // alone: damage to the records' places (a length, an index entry, the
  // area's size) is met by the call that uses it.
  struct Case {
    const char *what;
    size_t at;
    uint32_t value;
    uint32_t record;     // record whose _cdbr_get must fail, or UINT32_MAX
    std::string key;     // key that must not be found
    std::string intact;  // key that must still be found, or empty
  };
  const Case cases[] = {
      {"last record one byte into the index", last, db_le32(img, last) + 1, 4,
       alt, ftp},
      {"record area one byte short", 28, le32(img, 28) - 1, 4, alt, ftp},
      {"index entry in the header", index, 4, 0, "", alt},
      {"index entry at the area's last bytes", index,
       le32(img, 24) + le32(img, 28) - 3, 0, "", alt},
      {"index entry past the area", index, index - 3, 0, "", alt},
      {"index entry in the index", index, index, 0, "", alt},
      {"slot record in the index", slot_of(alt) + 4, index, UINT32_MAX, alt,
       ftp},
      {"slot record in the header", slot_of(alt) + 4, 1, UINT32_MAX, alt, ftp},
      {"key offset at the record's end", slot_of(alt) + 8,
       0x80000000u | db_le32(img, last), UINT32_MAX, alt, ftp},
      {"key offset huge", slot_of(alt) + 8, 0xffffffff, UINT32_MAX, alt, ftp},
      {"key offset of another name", slot_of(alt) + 8,
       0x80000000u | static_cast<uint32_t>(pos[1]), UINT32_MAX, alt, ftp},
  };
  TempDir dir;
  std::string path = dir.file("bad.cdb");
  for (const Case &c : cases) {
    std::string bad = img;
    db_put_le32(&bad, c.at, c.value);
    servdb_test::db_fix_blocks(&bad);
    write_file(path, bad);
    Reader db(open_db(path));
    ASSERT_NE(db, nullptr) << c.what;
    if (c.record != UINT32_MAX) {
      EXPECT_FALSE(get(db.get(), c.record)) << c.what;
    }
    if (!c.key.empty()) {
      EXPECT_FALSE(find(db.get(), c.key)) << c.what;
    }
    if (!c.intact.empty()) {
      EXPECT_TRUE(find(db.get(), c.intact)) << c.what;
    }
    db.reset();
    probe_damaged(path, bad, sample_keys());
  }

  // Record bytes that a key is read from: a name length, then a protocol
  // length, running past the record. The record itself stays readable.
  const size_t rec4 = last + 4;
  const struct {
    size_t at;
    std::string lost, kept;
  } bytes[] = {
      {rec4 + pos[0], alt, ""},
      {rec4 + 2, alt, make_key("http-alt", "")},
  };
  for (const auto &c : bytes) {
    std::string bad = img;
    bad[servdb_test::db_file_at(c.at)] = static_cast<char>(255);
    servdb_test::db_fix_blocks(&bad);
    write_file(path, bad);
    Reader db(open_db(path));
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(get(db.get(), 4));
    EXPECT_FALSE(find(db.get(), c.lost)) << c.at;
    if (!c.kept.empty()) {
      EXPECT_TRUE(find(db.get(), c.kept)) << c.at;
    }
  }

  // A full table without the key: the probe ends after S slots.
  std::string full = img;
  for (uint32_t i = 0; i < s; ++i) {
    db_put_le32(&full, slots + 12 * i, 0);
    db_put_le32(&full, slots + 12 * i + 4, 4092);
  }
  servdb_test::db_fix_blocks(&full);
  write_file(path, full);
  Reader db(open_db(path));
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(find(db.get(), ftp));
}

// A slot to forge: the hash of `hash_key`, record `record`, key field `key`.
struct Forged {
  std::string hash_key;
  uint32_t record;
  uint32_t key;
};

// A file the writer never makes but the format allows, its blocks' checks
// holding: header, the record area, index and slot table. Each forged slot
// goes to its home slot or the next free one.
std::string forge(const std::vector<std::string> &records,
                  const std::vector<Forged> &slots) {
  const uint32_t n = static_cast<uint32_t>(records.size());
  const uint32_t s = static_cast<uint32_t>(2 * slots.size() + 1);
  // The logical bytes first, each record placed by the format's rule.
  std::string lg(4092, '\0');
  std::vector<uint32_t> offsets;
  for (const std::string &r : records) {
    size_t in_block = lg.size() % 4092;
    if (in_block != 0 && in_block + 4 + r.size() > 4092)
      lg.resize(block_start_after(lg.size()));
    offsets.push_back(static_cast<uint32_t>(lg.size()));
    lg.append(4, '\0');
    put_le32(&lg, offsets.back(), static_cast<uint32_t>(r.size()));
    lg += r;
  }
  const uint32_t index = static_cast<uint32_t>(block_start_after(lg.size())),
                 table =
                     static_cast<uint32_t>(block_start_after(index + 4 * n));
  const size_t records_size = lg.size() - 4092;
  lg.resize(block_start_after(table + 12 * s));
  lg.replace(0, 4, "SVDB");
  put_le32(&lg, 4, 4);
  put_le32(&lg, 8, n);
  put_le32(&lg, 12, s);
  put_le32(&lg, 16, index);
  put_le32(&lg, 20, table);
  put_le32(&lg, 24, 4092);
  put_le32(&lg, 28, static_cast<uint32_t>(records_size));
  put_le32(&lg, 32, static_cast<uint32_t>(lg.size() / 4092 * 4096));
  put_le32(&lg, 44, 4096);
  for (uint32_t i = 0; i < n; ++i) put_le32(&lg, index + 4 * i, offsets[i]);
  for (const Forged &f : slots) {
    uint32_t h = hash_of(lg, f.hash_key);
    uint32_t i = static_cast<uint32_t>((uint64_t{h} * s) >> 32);
    while (le32(lg, table + 12 * i + 4) != 0) i = (i + 1) % s;
    put_le32(&lg, table + 12 * i, h);
    put_le32(&lg, table + 12 * i + 4, offsets.at(f.record));
    put_le32(&lg, table + 12 * i + 8, f.key);
  }
  // Then the blocks, each its payload and its check.
  std::string img;
  for (size_t at = 0; at < lg.size(); at += 4092)
    img += lg.substr(at, 4092) + std::string(4, '\0');
  servdb_test::db_fix_blocks(&img);
  return img;
}

// A slot matches only when the key read from the record is the probed key
// exactly: the hash alone, forged here to agree, is not enough.
TEST(CdbFormat, OnlyTheExactKeyMatches) {
  std::vector<size_t> pos;
  const std::string ftp = make_record({21, "tcp", {"ftp"}}, &pos);
  const uint32_t name = static_cast<uint32_t>(pos[0]), proto = 0x80000000u;
  const struct {
    std::string probe;
    uint32_t key;
    bool found;
  } cases[] = {
      {make_key("ftp", "tcp"), name | proto, true},
      {make_key("ftp", ""), name, true},
      {make_key("ftp", "tcp") + "x", name | proto, false},
      {make_key("ftpt", "cp"), name | proto, false},
      {make_key("ftp", ""), name | proto, false},
      {make_key("ftp", "tcp"), name, false},
      {make_key("ftq", "tcp"), name | proto, false},
      {make_key("ftp", "tcq"), name | proto, false},
      {"\3\2ftptcp"s, name | proto, false},  // protocol length byte wrong
  };
  TempDir dir;
  std::string path = dir.file("forged.cdb");
  for (const auto &c : cases) {
    write_file(path, forge({ftp}, {{c.probe, 0, c.key}}));
    Reader db(open_db(path));
    ASSERT_NE(db, nullptr);
    auto r = find(db.get(), c.probe);
    EXPECT_EQ(r.has_value(), c.found) << testing::PrintToString(c.probe);
    if (r) {
      EXPECT_EQ(*r, ftp);
    }
  }
}

// The reader tells keys of equal hash apart by the key test it was opened
// with alone, handing it the context it was given, the slot's record and
// key field, and the probe; its answer is the reader's. The public open
// hands it the service records' test.
TEST(CdbReader, AsksTheKeyTestItWasGiven) {
  std::vector<size_t> pos;
  const std::string ftp = make_record({21, "tcp", {"ftp"}}, &pos);
  const std::string probe = make_key("ftp", "tcp");
  const uint32_t field = static_cast<uint32_t>(pos[0]) | 0x80000000u;
  const std::string img = forge({ftp}, {{probe, 0, field}});
  TempDir dir;
  const std::string path = dir.file("keyed.cdb");
  write_file(path, img);

  struct Asked {
    explicit Asked(bool a) : answer(a) {}
    bool answer;
    mutable int calls = 0;
    mutable std::string rec, key;
    mutable uint32_t field = 0;
  };
  auto is = [](const void *ctx, const unsigned char *rec, size_t len,
               uint32_t f, const unsigned char *key, size_t keylen) {
    const Asked *a = static_cast<const Asked *>(ctx);
    ++a->calls;
    a->rec.assign(reinterpret_cast<const char *>(rec), len);
    a->key.assign(reinterpret_cast<const char *>(key), keylen);
    a->field = f;
    return a->answer;
  };
  for (bool answer : {true, false}) {
    Asked file(answer), image(answer);
    Reader from_file(_cdbr_open_keyed(path.c_str(), {is, &file}));
    cdbr *from_image = _cdbr_open_image(img.data(), img.size(), {is, &image});
    ASSERT_NE(from_file, nullptr);
    ASSERT_NE(from_image, nullptr);
    EXPECT_EQ(find(from_file.get(), probe).has_value(), answer);
    EXPECT_EQ(find(from_image, probe).has_value(), answer);
    _cdbr_release(from_image);
    for (const Asked *a : {&file, &image}) {
      EXPECT_EQ(a->calls, 1) << answer;
      EXPECT_EQ(a->rec, ftp);
      EXPECT_EQ(a->key, probe);
      EXPECT_EQ(a->field, field);
    }
  }

  Reader service(_cdbr_open(path.c_str()));
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(find(service.get(), probe), ftp);
}

// The open descriptors of this process.
size_t open_descriptors() {
  size_t n = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A reader closes the descriptor it keeps on its file, whether the file
// stayed as it was or was written over in place since.
TEST(CdbReader, CloseLeavesNoDescriptor) {
  TempDir dir;
  const std::string path = dir.file("fd.cdb");
  const std::string img = sample_image();
  const std::string key = make_key("ftp", "tcp");
  for (bool rewritten : {false, true}) {
    write_file(path, img);
    const size_t before = open_descriptors();
    Reader db(open_db(path));
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(find(db.get(), key));
    if (rewritten) {
      std::string other = img;
      other[4096 + 100] ^= 1;
      write_file(path, other);  // the same file, truncated and written
    }
    db.reset();
    EXPECT_EQ(open_descriptors(), before) << rewritten;
  }
}

// A database image that ends where an unreadable page begins, and a reader
// over it (_cdbr_open_image, as the library reads a file into memory): a
// read past the image's last byte faults.
class GuardedImage {
 public:
  explicit GuardedImage(const std::string &img)
      : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
        span_((img.size() + page_ - 1) / page_ * page_) {
    void *p = mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    map_ = static_cast<char *>(p);
    if (mprotect(map_ + span_, page_, PROT_NONE) != 0) return;
    char *at = map_ + span_ - img.size();
    memcpy(at, img.data(), img.size());
    db_ = _cdbr_open_image(at, img.size(), kServiceKeys);
  }
  ~GuardedImage() {
    _cdbr_release(db_);
    if (map_ != nullptr) munmap(map_, span_ + page_);
  }
  GuardedImage(const GuardedImage &) = delete;
  GuardedImage &operator=(const GuardedImage &) = delete;
  cdbr *db() const { return db_; }

 private:
  size_t page_, span_;
  char *map_ = nullptr;
  cdbr *db_ = nullptr;
};

// A length or key position that runs past its record, or past the file,
// must stop the call, not fault: the file ends at an unreadable page, and
// every record returned lies inside the record area. A record's length
// that runs past the area leaves that record unreadable.
TEST(CdbDamaged, NoReadPastTheFileEnd) {
  std::vector<size_t> pos;
  const std::string plain = make_record({1, "tcp", {"a"}}, &pos);  // 10 bytes
  const std::string long_name = "\0\1\3tcp\0\xff"s + "abc";        // 255 > 3
  const std::string long_proto = "\0\1\xff\1a"s;                   // 255 > 2
  const uint32_t proto = 0x80000000u;
  const std::string name255 = "abc" + std::string(252, 'z');
  const std::string proto255 = "\1a" + std::string(253, 'z');
  struct Case {
    const char *what;
    std::string record;
    std::string probe;
    uint32_t key;
    void (*damage)(std::string *img);
    bool readable;  // _cdbr_get gives the record
  };
  const Case cases[] = {
      {"key position one past the record", plain, make_key("a", ""), 10,
       nullptr, true},
      {"name length past the record", long_name, make_key(name255, ""), 7,
       nullptr, true},
      {"protocol length past the record", long_proto, make_key("a", proto255),
       3 | proto, nullptr, true},
      {"record length one past the area", plain, make_key("a", "tcp"),
       7 | proto,
       [](std::string *img) { put_le32(img, 4096, le32(*img, 4096) + 1); },
       false},
      {"record length past the file", plain, make_key("a", "tcp"), 7 | proto,
       [](std::string *img) { put_le32(img, 4096, 0xffffff00u); }, false},
      {"record offset at the file's last two bytes", plain,
       make_key("a", "tcp"), 7 | proto,
       [](std::string *img) {
         uint32_t table = le32(*img, 20), s = le32(*img, 12);
         for (uint32_t i = 0; i < s; ++i)
           if (db_le32(*img, table + 12 * i + 4) != 0)
             db_put_le32(img, table + 12 * i + 4,
                         static_cast<uint32_t>(img->size() / 4096 * 4092 - 2));
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string img = forge({c.record}, {{c.probe, 0, c.key}});
    if (c.damage != nullptr) {
      c.damage(&img);
      servdb_test::db_fix_blocks(&img);
    }
    GuardedImage g(img);
    ASSERT_NE(g.db(), nullptr);
    EXPECT_FALSE(find(g.db(), c.probe));
    if (c.readable) {
      EXPECT_EQ(get(g.db(), 0), c.record);
    } else {
      EXPECT_FALSE(get(g.db(), 0));
    }
    check_calls(g.db(), img, {c.probe});
  }
}

TEST(CdbDamaged, FilesThatAreNotDatabases) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  write_file(dir.file("text"), std::string(200, '#'));
  fs::create_directory(dir.file("folder"));
  const std::pair<std::string, int> cases[] = {
      {dir.file("empty"), EINVAL},      {dir.file("text"), EINVAL},
      {dir.file("folder"), EINVAL},     {dir.file("missing"), ENOENT},
      {dir.file("missing/db"), ENOENT},
  };
  for (const auto &[path, err] : cases) {
    errno = 0;
    EXPECT_EQ(Reader(open_db(path)), nullptr) << path;
    EXPECT_EQ(errno, err) << path;
  }
}

TEST(CdbDamaged, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  std::string path = dir.file("db");
  write_file(path, sample_image());
  chmod(path.c_str(), 0);
  errno = 0;
  EXPECT_EQ(Reader(open_db(path)), nullptr);
  EXPECT_EQ(errno, EACCES);
}

// --- The writer --------------------------------------------------------------

TEST(CdbWriter, RefusesKeysOutsideTheirRecord) {
  CdbWriter w;
  std::vector<size_t> pos;
  // 00 01 03 t c p 00 01 a 00: the name entry at 7
  w.add_record(make_record({1, "tcp", {"a"}}, &pos));
  w.add_record("\0\0"sv);               // no room for a protocol
  w.add_record("\0\1\x09tcp\0\1a"sv);   // protocol past the end
  w.add_record("\0\1\3tcp\0\5ab\0"sv);  // name past the end
  struct Case {
    uint32_t index;
    size_t name_pos;
    bool with_proto;
  };
  const Case cases[] = {
      {4, 7, false}, {UINT32_MAX, 0, false}, {0, 10, false}, {0, 100, false},
      {1, 0, true},  {2, 7, true},           {3, 7, false},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(w.add_key(c.index, c.name_pos, c.with_proto), UINT32_MAX)
        << c.index << " " << c.name_pos;
    EXPECT_EQ(errno, EINVAL) << c.index << " " << c.name_pos;
  }
  EXPECT_EQ(w.keys(), 0u);
  EXPECT_EQ(w.add_key(0, 7, true), 0u);
  EXPECT_EQ(w.keys(), 1u);
}

TEST(CdbWriter, RefusesARecordThatWouldPassFourGiB) {
  if (sizeof(size_t) < sizeof(uint64_t))
    GTEST_SKIP() << "a record of 4 GiB needs a 64-bit address space";
  // Address space only: the writer must refuse before reading it.
  const size_t huge = static_cast<size_t>(uint64_t{1} << 32);
  void *p = mmap(nullptr, huge, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  TempDir dir;
  std::string path = dir.file("db");
  write_file(path, "old");

  // After the sample's first record, in block 1, a record of `len` bytes
  // starts block 2 and ends at logical 8188 + len; the index and the table
  // take a block each. The file has 2^20 - 1 blocks at most.
  const size_t too_long = size_t{1048575 - 2} * 4092 - 8188 + 1;
  CdbWriter w;
  add_service(&w, sample()[0]);
  EXPECT_EQ(w.add_record(std::string_view(static_cast<char *>(p), too_long)),
            UINT32_MAX);
  EXPECT_EQ(errno, EFBIG);
  munmap(p, huge);
  EXPECT_EQ(w.records(), 1u);
  // Refusing is final, with the first refusal's errno.
  errno = 0;
  EXPECT_EQ(w.add_record("x"), UINT32_MAX);
  EXPECT_EQ(errno, EFBIG);
  errno = 0;
  EXPECT_EQ(w.add_key(0, 7, false), UINT32_MAX);
  EXPECT_EQ(errno, EFBIG);
  std::string error;
  EXPECT_FALSE(w.write_file(path, &error));
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_EQ(w.image(), "");
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"db"});
}

TEST(CdbWriteFile, ReplacesTheTargetWithMode0644) {
  TempDir dir;
  std::string path = dir.file("services.cdb");
  write_file(path, "old");
  // Left by a build that was killed: removed. One that a live build holds
  // (its lock) stays.
  write_file(dir.file(".services.cdb.Ab12Cd"), "stale");
  write_file(dir.file(".services.cdb.Xy34Zw"), "live");
  int live = open(dir.file(".services.cdb.Xy34Zw").c_str(), O_RDONLY);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  CdbWriter w;
  for (const Service &s : sample()) add_service(&w, s);

  mode_t old_mask = umask(077);
  std::string error;
  bool ok = w.write_file(path, &error);
  umask(old_mask);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(read_file(path), w.image());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{".services.cdb.Xy34Zw", "services.cdb"}));
  close(live);

  // A relative path writes beside the working folder's other files.
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ok = w.write_file("relative.cdb", &error);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(read_file(dir.file("relative.cdb")), w.image());
}

// A file of many blocks, as the writer hands them to the file a run at a
// time: the image's bytes, every block's check holding.
TEST(CdbWriteFile, WritesEveryBlockOfALargeFile) {
  CdbWriter w;
  std::set<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "service-" + std::to_string(i);
    add_service(&w, {static_cast<uint16_t>(i), "tcp", {name}});
    keys.insert(make_key(name, "tcp"));
    keys.insert(make_key(name, ""));
  }
  TempDir dir;
  std::string error;
  ASSERT_TRUE(w.write_file(dir.file("db"), &error)) << error;
  std::string img = read_file(dir.file("db"));
  EXPECT_GT(img.size(), 40 * 4096u);
  EXPECT_EQ(img, w.image());
  check_layout(img, keys);
}

TEST(CdbWriteFile, FailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  write_file(dir.file("services.cdb"), "old");
  fs::create_directory(dir.file("folder"));
  write_file(dir.file("folder/inside"), "kept");
  CdbWriter w;
  for (const Service &s : sample()) add_service(&w, s);

  const std::pair<std::string, int> cases[] = {
      {dir.file("missing/services.cdb"), ENOENT},
      {dir.file("folder"), EISDIR},
      {dir.file("folder/"), EISDIR},
      {dir.file("services.cdb/x"), ENOTDIR},
  };
  const auto before = listing(dir.path());
  for (const auto &[path, err] : cases) {
    std::string error;
    EXPECT_FALSE(w.write_file(path, &error)) << path;
    EXPECT_EQ(error, path + ": " + strerror(err));
    EXPECT_EQ(listing(dir.path()), before) << path;
    EXPECT_EQ(listing(dir.file("folder")), std::vector<std::string>{"inside"});
    EXPECT_EQ(read_file(dir.file("services.cdb")), "old");
  }
}

TEST(CdbWriteFile, UnwritableFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  TempDir dir;
  std::string path = dir.file("services.cdb");
  write_file(path, "old");
  chmod(dir.path().c_str(), 0555);
  CdbWriter w;
  add_service(&w, sample()[0]);
  std::string error;
  EXPECT_FALSE(w.write_file(path, &error));
  EXPECT_EQ(error, path + ": " + strerror(EACCES));
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"services.cdb"});
}

}  // namespace

namespace {

std::string hex(const unsigned char *d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// The digest against FIPS 180-4's examples and the system's sha256sum, fed
// in pieces that straddle the 64-byte blocks: in portable code, and with the
// processor's instructions where it has them.
TEST(CdbDigest, Sha256MatchesKnownDigests) {
  for (auto code : {servdb::cdb::Sha256::Code::kPortable,
                    servdb::cdb::Sha256::Code::kFastest}) {
    SCOPED_TRACE(code == servdb::cdb::Sha256::Code::kPortable ? "portable"
                                                              : "fastest");
    auto digest = [code](const std::string &msg, size_t piece) {
      servdb::cdb::Sha256 h(code);
      for (size_t at = 0; at < msg.size(); at += piece)
        h.update(msg.data() + at, std::min(piece, msg.size() - at));
      unsigned char d[32];
      h.finish(d);
      return hex(d, 32);
    };
    EXPECT_EQ(
        digest("", 1),
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(
        digest("abc", 1),
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir dir;
    for (size_t len : {55, 56, 63, 64, 65, 1000, 100000}) {
      std::string msg;
      for (size_t i = 0; i < len; ++i) msg += char('a' + i * 7 % 26);
      std::string path = dir.file("msg");
      write_file(path, msg);
      FILE *p = popen(("sha256sum " + path).c_str(), "r");
      ASSERT_NE(p, nullptr);
      char out[65] = {};
      ASSERT_EQ(fread(out, 1, 64, p), 64u);
      pclose(p);
      for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, len})
        EXPECT_EQ(digest(msg, piece), std::string(out)) << len << "/" << piece;
      int fd = open(path.c_str(), O_RDONLY);
      unsigned char d[32];
      ASSERT_TRUE(_servdb_sha256_fd(fd, d));
      close(fd);
      EXPECT_EQ(hex(d, 32), std::string(out)) << len;
    }
  }
}

// Names whose keys, under `seed`, all hash below 2^32 / 1024: in any table
// of fewer than 1024 × 3/4 × their number they share a few home slots.
std::vector<std::string> colliding_names(servdb::cdb::Seed seed, size_t n) {
  std::vector<std::string> out;
  for (uint64_t i = 0; out.size() < n; ++i) {
    std::string name = "c" + std::to_string(i);
    std::string key = make_key(name, "");
    if (servdb::cdb::key_hash(
            seed, reinterpret_cast<const unsigned char *>(key.data()),
            key.size()) < (1u << 22))
      out.push_back(name);
  }
  return out;
}

// Names whose keys, under `seed`, hash at `from` and above.
std::vector<std::string> names_hashed_above(servdb::cdb::Seed seed,
                                            uint32_t from, size_t n) {
  std::vector<std::string> out;
  for (uint64_t i = 0; out.size() < n; ++i) {
    std::string name = "w" + std::to_string(i);
    std::string key = make_key(name, "");
    if (servdb::cdb::key_hash(
            seed, reinterpret_cast<const unsigned char *>(key.data()),
            key.size()) >= from)
      out.push_back(name);
  }
  return out;
}

// Mean distance of the image's keys from their home slots.
double mean_displacement(const std::string &img) {
  const std::string lg = servdb_test::db_logical(img);
  uint32_t s = le32(lg, 12), slots = le32(lg, 20);
  uint64_t total = 0, keys = 0;
  for (uint32_t i = 0; i < s; ++i) {
    if (le32(lg, slots + 12 * i + 4) == 0) continue;
    uint32_t home =
        static_cast<uint32_t>((uint64_t{le32(lg, slots + 12 * i)} * s) >> 32);
    total += (i + s - home) % s;
    ++keys;
  }
  return keys ? double(total) / double(keys) : 0;
}

// Keys chosen to collide under the seed the writer is given still give a
// table whose probes are short: it is laid out again under a seed derived
// from the digest. Keys that do not collide keep the given seed.
TEST(CdbWriter, CollidingKeysAreLaidOutAgain) {
  const servdb::cdb::Seed seed{0x1234, 0x5678};
  // Laid out at once, and from ranges of a few hundred keys, whose
  // probes are counted from their home slots alone: the same file.
  auto build = [&](const std::vector<std::string> &names) {
    std::string img;
    for (size_t range : {0, 200}) {
      CdbWriter w;
      w.set_seed_for_testing(seed.k0, seed.k1);
      w.set_range_for_testing(range);
      for (const std::string &n : names) {
        std::vector<size_t> pos;
        uint32_t index = w.add_record(make_record({9, "udp", {n}}, &pos));
        EXPECT_EQ(w.add_key(index, pos[0], false), index);
      }
      if (range == 0)
        img = w.image();
      else
        EXPECT_TRUE(w.image() == img);
    }
    return img;
  };
  std::vector<std::string> bad = colliding_names(seed, 3000);
  std::string img = build(bad);
  EXPECT_NE(le64(img, 48), seed.k0);
  EXPECT_LT(mean_displacement(img), 4.0);
  std::set<std::string> keys;
  for (const std::string &n : bad) keys.insert(make_key(n, ""));
  check_layout(img, keys);

  std::vector<std::string> plain;
  for (int i = 0; i < 3000; ++i) plain.push_back("p" + std::to_string(i));
  std::string good = build(plain);
  EXPECT_EQ(le64(good, 48), seed.k0);
  EXPECT_EQ(le64(good, 56), seed.k1);
  EXPECT_LT(mean_displacement(good), 4.0);
}

// The first seed is kept exactly while finding each key probes at most 4
// slots past its home on average (plus 64 in all), from one range of hashes
// or many: keys laid out under it, counted here from their hashes, one key
// below the bound and one above; the keys that crowd together at the
// table's start, or at its end, where they wrap.
TEST(CdbWriter, FirstSeedKeptUpToTheBound) {
  const servdb::cdb::Seed seed{0x1234, 0x5678};
  for (bool at_end : {false, true}) {
    SCOPED_TRACE(at_end ? "at the end" : "at the start");
    std::vector<std::string> plain,
        bad = at_end ? names_hashed_above(seed, 0xffc00000u, 400)
                     : colliding_names(seed, 400);
    for (int i = 0; i < 2000; ++i) plain.push_back("p" + std::to_string(i));
    auto names = [&](size_t k) {
      std::vector<std::string> n = plain;
      n.insert(n.end(), bad.begin(), bad.begin() + long(k));
      return n;
    };
    // The distance of the keys from their homes, as the format lays them.
    auto displacement = [&](const std::vector<std::string> &n) {
      uint64_t s = (4 * n.size() + 2) / 3, next = 0, total = 0;
      std::vector<uint32_t> hashes;
      for (const std::string &name : n) {
        std::string key = make_key(name, "");
        hashes.push_back(servdb::cdb::key_hash(
            seed, reinterpret_cast<const unsigned char *>(key.data()),
            key.size()));
      }
      std::sort(hashes.begin(), hashes.end());
      for (uint32_t h : hashes) {
        uint64_t home = (uint64_t{h} * s) >> 32, pos = std::max(home, next);
        total += pos - home;
        next = pos + 1;
      }
      return total;
    };
    auto over = [&](size_t k) {
      return displacement(names(k)) > 4 * (plain.size() + k) + 64;
    };
    // The fewest colliding keys that pass the bound.
    size_t lo = 0, hi = bad.size();
    ASSERT_FALSE(over(lo));
    ASSERT_TRUE(over(hi));
    while (hi - lo > 1) (over((lo + hi) / 2) ? hi : lo) = (lo + hi) / 2;
    for (size_t k : {lo, hi}) {
      SCOPED_TRACE(k);
      for (size_t range : {0, 100}) {
        CdbWriter w;
        w.set_seed_for_testing(seed.k0, seed.k1);
        w.set_range_for_testing(range);
        for (const std::string &n : names(k)) {
          std::vector<size_t> pos;
          uint32_t index = w.add_record(make_record({9, "udp", {n}}, &pos));
          w.add_key(index, pos[0], false);
        }
        uint64_t k0, k1;
        w.seed(&k0, &k1);
        EXPECT_EQ(k0 == seed.k0 && k1 == seed.k1, k == lo) << range;
      }
    }
  }
}

// The same records and keys give the same bytes, whatever the order of
// calls around them; the writer's own random key leaves no trace.
TEST(CdbWriter, SameInputSameBytes) {
  EXPECT_EQ(sample_image(), sample_image());
  CdbWriter a, b;
  for (const Service &s : sample()) add_service(&a, s);
  std::string first = a.image();
  for (const Service &s : sample()) add_service(&b, s);
  EXPECT_EQ(first, b.image());
  EXPECT_EQ(first, a.image());

  // Images taken after every entry, and a source given between them,
  // change nothing: later keys still meet the earlier ones.
  const std::vector<Service> &all = sample();
  servent_source id = {};
  id.digest[0] = 7;
  CdbWriter whole, steps;
  std::vector<uint32_t> whole_owners, steps_owners;
  for (const Service &s : all) add_service(&whole, s, &whole_owners);
  whole.set_source(id);
  for (size_t i = 0; i < all.size(); ++i) {
    add_service(&steps, all[i], &steps_owners);
    EXPECT_FALSE(steps.image().empty());
    if (i == 1) steps.set_source(id);
  }
  EXPECT_EQ(steps_owners, whole_owners);
  EXPECT_EQ(steps.keys(), whole.keys());
  EXPECT_EQ(steps.image(), whole.image());
}

// `n` services of a few names each, many blocks of records and more keys
// than the writer holds in memory when it streams.
std::vector<Service> many_services(size_t n, const std::string &prefix) {
  std::vector<Service> out;
  for (size_t i = 0; i < n; ++i) {
    std::string name = prefix + std::to_string(i);
    std::vector<std::string> names = {name};
    for (size_t a = 0; a < i % 4; ++a)
      names.push_back(name + "-alias-" + std::to_string(a));
    out.push_back({uint16_t(i * 7), i % 3 == 0 ? "udp" : "tcp", names});
  }
  return out;
}

// The seed a writer hashes keys with once it has the source `id`: the
// first layout's, from the digest.
servdb::cdb::Seed source_seed(const servent_source &id) {
  servdb::cdb::Sha256 h;
  h.update(id.digest, sizeof id.digest);
  const unsigned char attempt[4] = {};
  h.update(attempt, sizeof attempt);
  unsigned char d[32];
  h.finish(d);
  return {servdb::support::load_u64(d), servdb::support::load_u64(d + 8)};
}

// Two names of the same length whose keys have the same hash under
// `seed`, the first before the second in byte order.
std::pair<std::string, std::string> equal_hash_names(servdb::cdb::Seed seed) {
  std::map<uint32_t, std::string> seen;
  for (uint32_t i = 0;; ++i) {
    char name[16];
    snprintf(name, sizeof name, "e%07" PRIu32, i);
    std::string key = make_key(name, "");
    uint32_t h = servdb::cdb::key_hash(
        seed, reinterpret_cast<const unsigned char *>(key.data()), key.size());
    auto [it, fresh] = seen.emplace(h, name);
    if (!fresh) return {it->second, name};
  }
}

// Distinct keys of the same hash are both kept, found apart by their bytes
// (read back from the file when the first is far behind), and take their
// slots in the order of their bytes; a key taken again among them still
// finds its owner.
TEST(CdbWriter, KeysOfEqualHashes) {
  servent_source id = {};
  id.digest[0] = 42;
  const auto [low, high] = equal_hash_names(source_seed(id));
  const std::string key_low = make_key(low, ""), key_high = make_key(high, "");
  TempDir dir;
  std::string memory_image;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "in memory");
    CdbWriter w;
    const std::string path = dir.file("db");
    if (stream) {
      ASSERT_TRUE(w.stream_to(path));
    }
    w.set_source(id);
    std::vector<uint32_t> first, second, again;
    // The later of the two in byte order comes first.
    uint32_t a = add_service(&w, {1, "tcp", {high}}, &first);
    for (const Service &s : many_services(4000, "fill-")) add_service(&w, s);
    uint32_t b = add_service(&w, {2, "tcp", {low}}, &second);
    add_service(&w, {3, "udp", {high}}, &again);
    EXPECT_EQ(first, (std::vector<uint32_t>{a, a}));
    EXPECT_EQ(second, (std::vector<uint32_t>{b, b}));
    EXPECT_EQ(again[1], a);  // the name without the protocol
    std::string img;
    if (stream) {
      std::string error;
      ASSERT_TRUE(w.write_file(path, &error)) << error;
      img = read_file(path);
      EXPECT_TRUE(img == memory_image);
      continue;
    }
    img = memory_image = w.image();
    ASSERT_EQ(hash_of(img, key_low), hash_of(img, key_high));
    // Both in the table, the lower bytes first, the one right after the
    // other.
    const std::string lg = servdb_test::db_logical(img);
    uint32_t s = le32(lg, 12), slots = le32(lg, 20);
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i < s; ++i)
      if (le32(lg, slots + 12 * i + 4) != 0 &&
          le32(lg, slots + 12 * i) == hash_of(img, key_low))
        at.push_back(i);
    ASSERT_EQ(at.size(), 2u);
    auto owner_of = [&](uint32_t slot) {
      return le32(lg, slots + 12 * slot + 4);
    };
    uint32_t low_slot =
        owner_of(at[0]) == le32(lg, le32(lg, 16) + 4 * b) ? at[0] : at[1];
    uint32_t high_slot = low_slot == at[0] ? at[1] : at[0];
    EXPECT_EQ(owner_of(low_slot), le32(lg, le32(lg, 16) + 4 * b));
    EXPECT_EQ(owner_of(high_slot), le32(lg, le32(lg, 16) + 4 * a));
    EXPECT_EQ((low_slot + 1) % s, high_slot);
  }
}

// What a build adds, as calls on a writer: the same for a writer that
// holds the database in memory and one that streams it to a file.
struct Build {
  std::vector<Service> services;
  // A source given after this many services (SIZE_MAX: none), and a fixed
  // seed for the first layout.
  size_t source_after = SIZE_MAX;
  std::optional<servdb::cdb::Seed> seed = std::nullopt;
  size_t range = 0;  // set_range_for_testing

  // Runs it on `w`: the owner of every key added.
  std::vector<uint32_t> run(CdbWriter *w) const {
    if (seed) w->set_seed_for_testing(seed->k0, seed->k1);
    if (range != 0) w->set_range_for_testing(range);
    servent_source id = {};
    id.digest[0] = 42;
    std::vector<uint32_t> owners;
    for (size_t i = 0; i < services.size(); ++i) {
      if (i == source_after) w->set_source(id);
      add_service(w, services[i], &owners);
      uint32_t index = w->records() - 1;
      owners.push_back(w->add_port_key(index, false));
      owners.push_back(w->add_port_key(index, true));
    }
    if (source_after == services.size()) w->set_source(id);
    return owners;
  }
  std::set<std::string> keys() const {
    std::set<std::string> k;
    for (const Service &s : services) {
      std::string port{char(s.port >> 8), char(s.port & 0xff)};
      k.insert(std::string(2, '\0') + port);
      k.insert(std::string(1, '\0') + char(s.proto.size()) + port + s.proto);
      for (const std::string &n : s.names) {
        k.insert(make_key(n, ""));
        k.insert(make_key(n, s.proto));
      }
    }
    return k;
  }
};

// A writer that streams its database writes the file that one holding it in
// memory makes of the same calls, and finds the same owners: with keys
// taken again far from their first record, in its order or not, whose
// bytes it reads back; a record longer than what it holds of the record
// area; keys hashed again for a source given late, and blocks sealed again
// for it; keys laid out under several seeds; the slot table laid out from a
// few keys at a time.
TEST(CdbWriter, StreamingWritesTheImage) {
  const servdb::cdb::Seed fixed{0x1234, 0x5678};
  std::vector<Service> many = many_services(6000, "svc-");
  std::vector<Service> again = many;
  // The same names later, on other protocols, and one name in many entries.
  for (size_t i = 0; i < 6000; i += 7)
    again.push_back({uint16_t(i), "sctp", {many[i].names.back(), "common"}});
  std::vector<Service> backwards = many;
  for (size_t i = 6000; i-- > 0;)
    if (i % 3 != 1) backwards.push_back({uint16_t(i), "udp", many[i].names});
  std::vector<Service> huge = {{1, "tcp", {"first"}}};
  Service big{2, "tcp", {}};
  for (int i = 0; i < 20000; ++i) big.names.push_back("n" + std::to_string(i));
  huge.push_back(big);
  huge.push_back({3, "tcp", {"n19999", "last"}});
  huge.push_back({3, "udp", {"n0", "last"}});
  std::vector<Service> colliding;
  for (const std::string &n : colliding_names(fixed, 3000))
    colliding.push_back({9, "udp", {n}});
  std::vector<Service> small = {sample().begin(), sample().end()};

  struct Case {
    const char *what;
    Build build;
  };
  const Case cases[] = {
      {"many", {many, SIZE_MAX}},
      {"names again far away", {again, 0}},
      {"names again far away, backwards", {backwards, 0}},
      {"a long record", {huge, 0}},
      {"source given last", {many, 6000}},
      {"source given midway", {again, 3000}},
      {"colliding under the first seed", {colliding, 0, fixed}},
      {"a few keys at a time", {again, 0, std::nullopt, 500}},
      {"small", {small, 0}},
      {"empty", {{}, 0}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CdbWriter memory;
    std::vector<uint32_t> memory_owners = c.build.run(&memory);
    const std::string img = memory.image();
    ASSERT_FALSE(img.empty());
    check_layout(img, c.build.keys());

    const std::string path = dir.file("streamed.cdb");
    CdbWriter streamed;
    ASSERT_TRUE(streamed.stream_to(path));
    EXPECT_EQ(c.build.run(&streamed), memory_owners);
    EXPECT_EQ(streamed.keys(), memory.keys());
    EXPECT_EQ(streamed.file_size(), img.size());
    std::string error;
    ASSERT_TRUE(streamed.write_file(path, &error)) << error;
    EXPECT_TRUE(read_file(path) == img);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"streamed.cdb"});
    // Written once: it takes nothing more.
    EXPECT_EQ(streamed.add_record("x"), CdbWriter::kNoIndex);
    EXPECT_FALSE(streamed.write_file(path, &error));
  }
}

// The slot table laid out from ranges of hashes, a few keys at a time, is
// the one laid out at once: with keys that wrap past the table's end, whose
// home slots are counted apart, and a cluster there longer than the slots
// kept at the end.
TEST(CdbWriter, SlotTableFromRangesOfHashes) {
  const servdb::cdb::Seed fixed{0x1234, 0x5678};
  Build build;
  build.services = many_services(2000, "p");
  for (const std::string &n : names_hashed_above(fixed, 0xfc000000u, 70))
    build.services.push_back({7, "tcp", {n}});
  build.seed = fixed;
  std::string whole;
  for (size_t range : {size_t{0}, size_t{100000}, size_t{5000}, size_t{300},
                       size_t{40}, size_t{1}}) {
    SCOPED_TRACE(range);
    build.range = range;
    CdbWriter w;
    build.run(&w);
    std::string img = w.image();
    if (range == 0) {
      whole = img;
      check_layout(img, build.keys());
      // The first seed held, and the first slot holds a key that wrapped.
      ASSERT_EQ(le64(img, 48), fixed.k0);
      const std::string lg = servdb_test::db_logical(img);
      uint32_t s = le32(lg, 12), slots = le32(lg, 20);
      ASSERT_NE(le32(lg, slots + 4), 0u);
      EXPECT_GT((uint64_t{le32(lg, slots)} * s) >> 32, s / 2);
    }
    EXPECT_TRUE(img == whole);
  }
}

// A target that became a symbolic link while a build streamed to it is left
// alone, the new database dropped.
TEST(CdbWriteFile, TargetReplacedWhileStreaming) {
  TempDir dir;
  const std::string path = dir.file("services.cdb");
  write_file(path, "old");
  write_file(dir.file("elsewhere"), "kept");
  CdbWriter w;
  ASSERT_TRUE(w.stream_to(path));
  for (const Service &s : sample()) add_service(&w, s);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
  std::string error;
  EXPECT_FALSE(w.write_file(path, &error));
  EXPECT_EQ(error, path + ": not a regular file; not replaced");
  EXPECT_EQ(read_file(dir.file("elsewhere")), "kept");
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{"elsewhere", "services.cdb"}));
}

// Where the temporary cannot be made, the writer holds the database in
// memory, and the write says why, as a writer that never streamed would.
TEST(CdbWriteFile, StreamingThatCannotStartFailsTheWrite) {
  TempDir dir;
  const std::string path = dir.file("missing/services.cdb");
  CdbWriter w;
  EXPECT_FALSE(w.stream_to(path));
  CdbWriter plain;
  for (const Service &s : sample()) {
    add_service(&w, s);
    add_service(&plain, s);
  }
  EXPECT_EQ(w.keys(), plain.keys());
  std::string error;
  EXPECT_FALSE(w.write_file(path, &error));
  EXPECT_EQ(error, path + ": " + strerror(ENOENT));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
}

}  // namespace
