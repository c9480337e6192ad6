// Bad input, one table per kind: malformed services lines, with what
// `servdb check` and `servdb build` say and what lookups in either form
// then give; and damaged databases, with what `servdb lookup` and `dump`
// say and what the library does. The tables of the DAMAGED INPUT section
// of servdb(5) are these.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cdb_format.h"
#include "malformed_lines.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

namespace fmt = servdb::cdb;
using servdb_test::Found;
using servdb_test::le32;
using servdb_test::put_le32;
using servdb_test::read_file;
using servdb_test::servdb;
using servdb_test::TempDir;
using servdb_test::write_file;
using Result = servdb_test::Run;

std::string getent(const std::string &name, int port, const std::string &proto,
                   const std::string &aliases = "") {
  std::string s = name;
  s.resize(std::max<size_t>(s.size(), 21), ' ');
  return s + " " + std::to_string(port) + "/" + proto + aliases + "\n";
}

TEST(BadInput, MalformedServicesLines) {
  for (const servdb_test::MalformedLine &c : servdb_test::malformed_lines()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string src = dir.file("services"), db = dir.file("db");
    write_file(src, "first 1/tcp\n" + c.line + "\nlast 3/tcp\n");
    const bool note = c.severity == servdb::Severity::kNote;
    std::string messages;
    for (const std::string &m : c.messages)
      messages += "servdb: " + src + ":2: " + (note ? "note: " : "") + m + "\n";

    // check prints both kinds and fails on errors alone; build prints notes
    // only when asked, and --strict refuses errors alone.
    Result r = servdb(dir, {"check", src});
    EXPECT_EQ(r.status, note ? 0 : 1);
    EXPECT_EQ(r.err, messages);
    r = servdb(dir, {"build", "--strict", "-o", db, src});
    EXPECT_EQ(r.status, note ? 0 : 1);
    EXPECT_EQ(std::filesystem::exists(db), note);
    const size_t n = c.messages.size();
    EXPECT_EQ(r.err, note ? ""
                          : messages + "servdb: " + std::to_string(n) +
                                (n == 1 ? " error" : " errors") +
                                " with --strict: " + db + " not written\n");
    r = servdb(dir, {"build", "-o", db, src});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, note ? "" : messages);
    r = servdb(dir, {"build", "--verbose", "-o", db, src});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, messages);

    for (const std::string &file : {src, db}) {
      bool text = file == src;
      // The lines around it are untouched.
      r = servdb(dir, {"lookup", "-d", file, "first/tcp", "last"});
      EXPECT_EQ(r.status, 0) << file;
      EXPECT_EQ(r.out, getent("first", 1, "tcp") + getent("last", 3, "tcp"));
      std::string key = c.name + (c.proto.empty() ? "" : "/" + c.proto);
      r = servdb(dir, {"lookup", "-d", file, key});
      switch (c.found) {
        case Found::kNowhere:
          EXPECT_EQ(r.status, 2) << file;
          break;
        case Found::kEarlier:
          EXPECT_EQ(r.out, getent("first", 1, "tcp")) << file;
          break;
        case Found::kTextOnly:
          EXPECT_EQ(r.status, text ? 0 : 2) << file;
          break;
      }
    }
  }
}

// A database built from two entries, one of them in the long form (its
// alias is longer than 255 bytes), damaged one way per case.
const char kSource[] = "ssh 22/tcp\nhttp 80/tcp www\n";
const std::string kLongAlias(300, 'a');

// File offset of the length field of record `i`.
size_t record(const std::string &img, uint32_t i) {
  return servdb_test::record_span(img, i).at;
}
// File offset of the slot of record `i`'s first name with its protocol
// (not its port).
size_t slot_with_proto(const std::string &img, uint32_t i) {
  size_t table = le32(img, fmt::kSlotsAt), n = le32(img, fmt::kSlotCountAt);
  const uint32_t rec = uint32_t(servdb_test::record_span(img, i).logical);
  for (size_t s = 0; s < n; ++s) {
    size_t at = servdb_test::db_file_at(table + s * fmt::kSlotSize);
    uint32_t key = le32(img, at + fmt::kSlotKeyAt);
    if (le32(img, at + fmt::kSlotRecordAt) == rec &&
        (key & fmt::kKeyWithProto) && (key & fmt::kKeyPosMask) != fmt::kKeyPort)
      return at;
  }
  ADD_FAILURE() << "no slot for record " << i;
  return 0;
}
// File offset of block `b`'s check.
size_t check_of(size_t b) { return b * fmt::kBlockSize + fmt::kBlockPayload; }

// kDamaged: the library opens it, its header block holding, and the
// lookups that read a damaged block fail with EIO; the command, which
// checks every block first, refuses it.
enum class Opens { kAsDatabase, kAsText, kRefused, kDamaged };

// The entries, by letter: s ssh/tcp (record 0), h http/tcp (record 1),
// v svc/tcp (record 2, in the long form), all in block 1; the index in
// block 2, the slot table in block 3. Damage is as chance leaves it, a
// block's check failing; or made on purpose (`sealed`), every block's check
// holding again, to reach the checks each use makes.
struct DbCase {
  const char *what;
  std::function<void(std::string *)> damage;
  Opens opens;
  std::string found = "";   // what lookups find
  std::string listed = "";  // what enumeration lists
  // kRefused, kDamaged: why, after "servdb: FILE: ".
  std::string refusal = "not a valid servdb database";
};

// The damage of `f`, then every block's check made to hold.
std::function<void(std::string *)> sealed(void (*f)(std::string *)) {
  return [f](std::string *img) {
    f(img);
    servdb_test::db_fix_blocks(img);
  };
}

// In the long-form trailer of record 2 (svc), the u32 length `skip` bytes
// into the first `field` there made 2^32 - 1, and every byte after it to
// the record's end other than 0.
void huge_length(std::string *img, const std::string &field, size_t skip) {
  const servdb_test::RecordSpan r = servdb_test::record_span(*img, 2);
  size_t at = img->find(field, r.at + fmt::kRecordHeadSize);
  ASSERT_TRUE(at != std::string::npos && at + field.size() < r.at + r.size)
      << "no such field in svc";
  at += skip;
  put_le32(img, at, 0xffffffff);
  for (size_t k = at + 4; k < r.at + r.size; ++k) (*img)[k] = 'x';
}

const char kOld[] = "old format; run servdb build";
const char kHeaderDamaged[] = "damaged: block 0 (the header) fails its check";
const char kRecordsDamaged[] =
    "damaged: block 1 (record 1, ssh/tcp) fails its check";

std::vector<DbCase> db_cases() {
  using S = std::string;
  return {
      {"intact", [](S *) {}, Opens::kAsDatabase, "shv", "shv"},
      {"empty file", [](S *i) { i->clear(); }, Opens::kAsText},
      {"cut inside the magic number", [](S *i) { i->resize(3); },
       Opens::kAsText},
      {"other magic number", [](S *i) { (*i)[3] = 'X'; }, Opens::kAsText},
      {"cut short by one byte", [](S *i) { i->pop_back(); }, Opens::kRefused},
      {"cut to the header", [](S *i) { i->resize(fmt::kHeaderSize); },
       Opens::kRefused},
      {"cut to the header block", [](S *i) { i->resize(fmt::kBlockSize); },
       Opens::kRefused},
      {"bytes appended", [](S *i) { *i += "x"; }, Opens::kRefused},
      {"a block appended", [](S *i) { *i += S(fmt::kBlockSize, '\0'); },
       Opens::kRefused},
      {"other version", [](S *i) { put_le32(i, fmt::kVersionAt, 5); },
       Opens::kRefused},
      {"version 1, the old format",
       [](S *i) { put_le32(i, fmt::kVersionAt, 1); }, Opens::kRefused, "", "",
       kOld},
      {"version 2, before checksums",
       [](S *i) { put_le32(i, fmt::kVersionAt, 2); }, Opens::kRefused, "", "",
       kOld},
      {"version 3, read whole at open",
       [](S *i) { put_le32(i, fmt::kVersionAt, 3); }, Opens::kRefused, "", "",
       kOld},
      {"the header block's check changed",
       [](S *i) { (*i)[check_of(0)] ^= 1; }, Opens::kRefused, "", "",
       kHeaderDamaged},
      {"a bit of the block size flipped",
       [](S *i) { (*i)[fmt::kBlockSizeAt + 1] ^= 1; }, Opens::kRefused, "", "",
       kHeaderDamaged},
      {"another block size, checks made to hold",
       sealed([](S *i) { put_le32(i, fmt::kBlockSizeAt, 8192); }),
       Opens::kRefused},
      {"a bit of the seed flipped", [](S *i) { (*i)[fmt::kSeedAt] ^= 4; },
       Opens::kRefused, "", "", kHeaderDamaged},
      {"a bit of a slot flipped",
       [](S *i) { (*i)[3 * fmt::kBlockSize + 1] ^= 1; }, Opens::kDamaged, "",
       "", "damaged: block 3 (the slot table) fails its check"},
      {"a bit of the index flipped",
       [](S *i) { (*i)[2 * fmt::kBlockSize + 1] ^= 1; }, Opens::kDamaged,
       "shv", "", "damaged: block 2 (the record index) fails its check"},
      {"a bit of a record's port flipped",
       [](S *i) { (*i)[record(*i, 1) + fmt::kRecordHeadSize + 1] ^= 1; },
       Opens::kDamaged, "", "", kRecordsDamaged},
      {"the records' block's check changed",
       [](S *i) { (*i)[check_of(1) + 3] ^= 0x80; }, Opens::kDamaged, "", "",
       kRecordsDamaged},

      {"a record's length grown by one, checks made to hold",
       sealed([](S *i) {
         put_le32(i, record(*i, 0), le32(*i, record(*i, 0)) + 1);
       }),
       Opens::kAsDatabase, "hv", "hv"},
      {"record area past the end",
       [](S *i) { put_le32(i, fmt::kRecordsSizeAt, uint32_t(i->size())); },
       Opens::kRefused, "", "", kHeaderDamaged},
      {"record area past the end, checks made to hold",
       sealed([](S *i) {
         put_le32(i, fmt::kRecordsSizeAt, uint32_t(i->size()));
       }),
       Opens::kRefused},
      {"slot table past the end, checks made to hold",
       sealed([](S *i) {
         put_le32(i, fmt::kSlotCountAt, le32(*i, fmt::kSlotCountAt) + 1000);
       }),
       Opens::kRefused},
      {"index past the end, checks made to hold",
       sealed([](S *i) {
         put_le32(i, fmt::kRecordCountAt, le32(*i, fmt::kRecordCountAt) + 1100);
       }),
       Opens::kRefused},
      {"record length past the record area",
       [](S *i) { put_le32(i, record(*i, 0), 0xffff); }, Opens::kDamaged, "",
       "", kRecordsDamaged},
      {"record length past the record area, checks made to hold",
       sealed([](S *i) { put_le32(i, record(*i, 0), 0xffff); }),
       Opens::kAsDatabase, "hv", "hv"},
      {"slot leading to another record",
       sealed([](S *i) {
         put_le32(i, slot_with_proto(*i, 0) + fmt::kSlotRecordAt,
                  uint32_t(servdb_test::record_span(*i, 1).logical));
       }),
       Opens::kAsDatabase, "hv", "shv"},
      {"key position outside its record",
       sealed([](S *i) {
         put_le32(i, slot_with_proto(*i, 0) + fmt::kSlotKeyAt, 0x7fffffff);
       }),
       Opens::kAsDatabase, "hv", "shv"},
      {"name not ended by a NUL byte",
       [](S *i) {
         // ssh's record: [port][3]tcp[0][3]ssh[0]
         (*i)[record(*i, 0) + fmt::kRecordHeadSize + 11] = 'x';
       },
       Opens::kDamaged, "", "", kRecordsDamaged},
      {"name not ended by a NUL byte, checks made to hold",
       sealed([](S *i) {
         (*i)[record(*i, 0) + fmt::kRecordHeadSize + 11] = 'x';
       }),
       Opens::kAsDatabase, "hv", "hv"},
      {"long-form names that differ from the leading ones",
       sealed([](S *i) {
         size_t at = i->find(std::string("\x03\0\0\0svc\0", 8));
         if (at == std::string::npos) return;
         (*i)[at + 6] = 'd';  // svc becomes svd in the trailer only
       }),
       Opens::kAsDatabase, "sh", "sh"},
      // A u32 length of 2^32 - 1, with no 0 byte after it to the end of
      // the record: "length + 1 bytes left" must not wrap to 0 where size_t
      // is 32 bits, nor a name be sought past the record.
      {"long-form protocol length of 2^32 - 1, checks made to hold",
       sealed([](S *i) { huge_length(i, S("\0\3\0\0\0tcp\0", 9), 1); }),
       Opens::kAsDatabase, "sh", "sh"},
      {"long-form name length of 2^32 - 1, checks made to hold",
       sealed([](S *i) { huge_length(i, S("\3\0\0\0svc\0", 8), 0); }),
       Opens::kAsDatabase, "sh", "sh"},
  };
}

TEST(BadInput, DamagedDatabases) {
  TempDir dir;
  write_file(dir.file("services"),
             std::string(kSource) + "svc 5/tcp " + kLongAlias + "\n");
  ASSERT_EQ(servdb(dir, {"build", "-o", dir.file("good"), dir.file("services")})
                .status,
            0);
  const std::string good = read_file(dir.file("good"));
  const std::string db = dir.file("db");

  for (const DbCase &c : db_cases()) {
    SCOPED_TRACE(c.what);
    std::string img = good;
    c.damage(&img);
    write_file(db, img);

    auto has = [](const std::string &set, char c) {
      return set.find(c) != std::string::npos;
    };

    // The library: the open, then a lookup of each entry.
    struct servent_data sd = {};
    errno = 0;
    int opened = servent_open(&sd, db.c_str());
    int open_errno = errno;
    if (c.opens == Opens::kRefused) {
      EXPECT_EQ(opened, -1);
      EXPECT_EQ(open_errno, EINVAL);
    } else {
      ASSERT_EQ(opened, 0);
      EXPECT_EQ(sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE),
                c.opens == Opens::kAsText ? SERVENT_PLAINFILE : SERVENT_CDB);
      // Each lookup on a state of its own, so that one's damage found does
      // not stand for the next's. One that finds nothing in a damaged
      // database says why.
      for (auto [name, letter] : {std::pair{"ssh", 's'}, {"http", 'h'},
                                  {"svc", 'v'}}) {
        struct servent_data one = {};
        ASSERT_EQ(servent_open(&one, db.c_str()), 0);
        struct servent se;
        bool found = getservbyname_r(name, "tcp", &se, &one) != nullptr;
        EXPECT_EQ(found, has(c.found, letter)) << name;
        if (!found) {
          EXPECT_EQ(_servent_error(&one),
                    c.opens == Opens::kDamaged ? EIO : 0)
              << name;
        }
        endservent_r(&one);
      }
      // The enumeration lists what it can read, in order; at a damaged
      // block it stops with EIO.
      std::string listed;
      struct servent se;
      while (getservent_r(&se, &sd) != nullptr)
        listed += strcmp(se.s_name, "svc") == 0 ? 'v' : se.s_name[0];
      EXPECT_EQ(listed, c.listed);
      EXPECT_EQ(_servent_error(&sd),
                c.opens == Opens::kDamaged && c.listed != "shv" ? EIO : 0);
    }
    endservent_r(&sd);

    // The command: lookup and dump.
    Result r = servdb(dir, {"lookup", "-d", db, "ssh/tcp", "http/tcp"});
    Result d = servdb(dir, {"dump", "-d", db});
    if (c.opens == Opens::kRefused || c.opens == Opens::kDamaged) {
      const std::string refused = "servdb: " + db + ": " + c.refusal + "\n";
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, refused);
      EXPECT_EQ(d.status, 1);
      EXPECT_EQ(d.err, refused);
      continue;
    }
    std::string want;
    if (has(c.found, 's')) want += getent("ssh", 22, "tcp");
    if (has(c.found, 'h')) want += getent("http", 80, "tcp", " www");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, has(c.found, 's') && has(c.found, 'h') ? 0 : 2);
    EXPECT_EQ(r.err, "");
    // Enumeration passes over a record it cannot read, as over a bad line.
    std::string listed;
    if (has(c.listed, 's')) listed += "ssh\t22/tcp\n";
    if (has(c.listed, 'h')) listed += "http\t80/tcp www\n";
    if (has(c.listed, 'v')) listed += "svc\t5/tcp " + kLongAlias + "\n";
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, listed);
  }

  // A folder where the database should be.
  Result r = servdb(dir, {"lookup", "-d", dir.path(), "ssh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "servdb: " + dir.path() + ": " + strerror(EISDIR) + "\n");
}

}  // namespace
