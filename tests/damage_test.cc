// Damage to a compiled database, and a database changed under its readers.
//
// One flipped bit anywhere in a small database is never answered as a wrong
// entry: a flip in the header block refuses the file; a flip in any other
// block fails the lookups that read it, with _servent_error saying so, and
// `servdb status`, `dump`, `lookup -d` and `check -d` name the block and
// what it holds. A database copied over in place while a process keeps
// looking up in it (the way `cp` does it: the same inode, truncated, then
// written) never kills that process.

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;
using servdb_test::db_le32;
using servdb_test::kDbBlockPayload;
using servdb_test::kDbBlockSize;
using servdb_test::read_file;
using servdb_test::record_span;
using servdb_test::servdb;
using servdb_test::show;
using servdb_test::TempDir;
using servdb_test::write_file;

// Five entries in five records, 0 to 4, keyed by names, aliases and ports.
const char kText[] =
    "echo 7/tcp\n"
    "echo 7/udp\n"
    "ssh 22/tcp sshd\n"
    "http 80/tcp www www-http\n"
    "domain 53/udp\n";

// Every lookup a caller could make of the database, each key with and
// without a protocol, and what each answers.
struct Query {
  std::string name;  // a name, or the port's digits
  const char *proto;
};
std::vector<Query> queries() {
  std::vector<Query> q;
  for (const char *n : {"echo", "ssh", "sshd", "http", "www", "www-http",
                        "domain", "7", "22", "80", "53", "nosuch", "81"})
    for (const char *p : {static_cast<const char *>(nullptr), "tcp", "udp"})
      q.push_back({n, p});
  return q;
}

// The lookup of `q` on `sd`: by port when its name is all digits.
struct servent *look_up(const Query &q, struct servent *se,
                        struct servent_data *sd) {
  if (q.name.find_first_not_of("0123456789") == std::string::npos)
    return getservbyport_r(int(htons(uint16_t(std::stoi(q.name)))), q.proto,
                           se, sd);
  return getservbyname_r(q.name.c_str(), q.proto, se, sd);
}

// What a lookup on `sd` gave: its entry, "-" for none, or, when it gave
// none and _servent_error is set, "error " and that errno value.
std::string outcome(const struct servent *se, const struct servent_data *sd) {
  if (se == nullptr && _servent_error(sd) != 0)
    return "error " + std::to_string(_servent_error(sd));
  return show(se);
}
const std::string kEio = "error " + std::to_string(EIO);

// The answers of a state opened on `path`: each query's outcome, then the
// entries of the enumeration and, when it ended with _servent_error set,
// its error. Empty when the open fails.
std::vector<std::string> answers(const std::string &path, bool *opened) {
  std::vector<std::string> out;
  struct servent_data sd = {};
  *opened = servent_open(&sd, path.c_str()) == 0;
  if (*opened) {
    for (const Query &q : queries()) {
      struct servent se;
      out.push_back(outcome(look_up(q, &se, &sd), &sd));
    }
    struct servent se;
    while (getservent_r(&se, &sd) != nullptr) out.push_back(show(&se));
    if (_servent_error(&sd) != 0)
      out.push_back("error " + std::to_string(_servent_error(&sd)));
  }
  endservent_r(&sd);
  return out;
}

class Damage : public testing::Test {
 protected:
  void SetUp() override {
    write_file(src_, kText);
    servdb_test::build_db(src_, good_);
    img_ = read_file(good_);
    ASSERT_EQ(servdb_test::le32(img_, 8), 5u);
    ASSERT_EQ(img_.size(), 4 * kDbBlockSize);  // header, records, index, slots
  }

  // Whether byte `at` of the file is one of the zero bytes that fill a
  // block's payload out past the header, the records, the index or the
  // slot table.
  bool filler(size_t at) const {
    if (at % kDbBlockSize >= kDbBlockPayload) return false;  // a check
    size_t l = at / kDbBlockSize * kDbBlockPayload + at % kDbBlockSize;
    auto in = [&](size_t from, size_t n) { return l >= from && l < from + n; };
    size_t records = db_le32(img_, 24), index = db_le32(img_, 16),
           slots = db_le32(img_, 20);
    return !in(0, 136) && !in(records, db_le32(img_, 28)) &&
           !in(index, 4 * size_t{db_le32(img_, 8)}) &&
           !in(slots, 12 * size_t{db_le32(img_, 12)});
  }

  // The bytes the tests flip: every byte that holds something (the header,
  // the records, index entries, slots, each block's check) and, of the
  // filler, which one check covers alike, one byte in 61 and each block's
  // last before its check.
  std::vector<size_t> sites() const {
    std::vector<size_t> out;
    for (size_t at = 0; at < img_.size(); ++at)
      if (!filler(at) || at % 61 == 0 ||
          at % kDbBlockSize == kDbBlockPayload - 1)
        out.push_back(at);
    return out;
  }

  // The message check -d and status give for a flip of byte `at`, after
  // "FILE: " and "damaged: ": the block and what it holds. Block 1 holds
  // the records, all five, and is named by the first: its name as the
  // damaged bytes read, so that a flip inside it may change or drop it.
  bool names(const std::string &message, size_t at) const {
    size_t block = at / kDbBlockSize;
    const char *const part[] = {"the header", nullptr, "the record index",
                                "the slot table"};
    std::string head = "block " + std::to_string(block) + " (";
    const std::string tail = ") fails its check";
    size_t p = message.find(head);
    if (p == std::string::npos) return false;
    std::string rest = message.substr(p + head.size());
    rest = rest.substr(0, rest.find('\n'));
    size_t end = rest.rfind(tail);
    if (end == std::string::npos) return false;
    const std::string what = rest.substr(0, end);
    if (block != 1) return what == part[block];
    servdb_test::RecordSpan first = record_span(img_, 0);
    if (at >= first.at && at < first.at + first.size)
      return what == "record 1" || what.starts_with("record 1, ");
    return what == "record 1, echo/tcp";
  }

  // A copy of the database with bit `bit` of byte `at` flipped, at `path`.
  void write_flipped(const std::string &path, size_t at, int bit) const {
    std::string img = img_;
    img.at(at) = char(img.at(at) ^ (1 << bit));
    write_file(path, img);
  }

  // Whether the file's first bytes no longer begin a database (the magic,
  // or a version no text can hold): it is then read as text.
  static bool read_as_text(size_t at) { return at < 4 || at == 6 || at == 7; }

  TempDir dir_;
  const std::string src_ = dir_.file("services"), good_ = dir_.file("good");
  std::string img_;
};

// Every bit of every byte that holds something: a flip in the header block
// refuses the file; one in another block gives, for each lookup, what the
// intact database answers or an I/O error, and an enumeration that lists
// the intact entries in order up to where it stops with that error. Every
// block is read by the calls made, so the damage is always met.
TEST_F(Damage, NoFlippedBitIsAnsweredAsAValidEntry) {
  bool opened;
  const std::vector<std::string> intact = answers(good_, &opened);
  ASSERT_TRUE(opened);
  ASSERT_EQ(intact[1], "echo 7/tcp");  // echo/tcp
  const size_t nq = queries().size();
  ASSERT_EQ(intact.size(), nq + 5);
  for (const std::string &a : intact) ASSERT_FALSE(a.starts_with("error"));
  for (size_t at : sites()) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(at) + " bit " +
                   std::to_string(bit));
      // A path of its own each time: no image of an earlier flip is kept.
      const std::string db =
          dir_.file("flip-" + std::to_string(at) + "-" + std::to_string(bit));
      write_flipped(db, at, bit);
      std::vector<std::string> got = answers(db, &opened);
      unlink(db.c_str());
      if (read_as_text(at)) {
        // The text of a database: NUL bytes on every line, no entry.
        for (const std::string &a : got) EXPECT_EQ(a, "-");
        continue;
      }
      if (at < kDbBlockSize) {
        EXPECT_FALSE(opened) << "a database with a damaged header was opened";
        continue;
      }
      ASSERT_TRUE(opened);
      ASSERT_GE(got.size(), nq);
      bool failed = false;
      for (size_t i = 0; i < nq; ++i) {
        EXPECT_TRUE(got[i] == intact[i] || got[i] == kEio)
            << got[i] << " answered for " << intact[i];
        failed |= got[i] == kEio;
      }
      // The enumeration: a prefix of the intact one, then the error.
      size_t i = nq;
      for (; i < got.size() && got[i] != kEio; ++i)
        EXPECT_EQ(got[i], intact.at(i)) << "listed";
      if (i < got.size()) {
        failed = true;
        EXPECT_EQ(i + 1, got.size()) << "listed after the error";
      }
      EXPECT_TRUE(failed) << "damage no call met";
      if (HasFailure()) return;
    }
  }
}

// The outcomes of a new process's lookups at the default locations, each
// on a fresh state, starting with query `first` (nothing is cached before
// it), then the form a fresh state opens there; as one string per query,
// and the form last. Run in a forked child: this process never looks up at
// the defaults, so the child's first lookup is the first open of the
// database.
std::vector<std::string> first_answers(size_t first) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<Query> q = queries();
    std::string out;
    for (size_t k = 0; k < q.size(); ++k) {
      const Query &one = q[(first + k) % q.size()];
      struct servent_data sd = {};
      struct servent se;
      out += outcome(look_up(one, &se, &sd), &sd) + "\n";
      endservent_r(&sd);
    }
    struct servent_data sd = {};
    int form = setservent_r(0, &sd) == 0
                   ? sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE)
                   : 0;
    endservent_r(&sd);
    out += std::to_string(form) + "\n";
    ssize_t n = write(fds[1], out.data(), out.size());
    _exit(n == ssize_t(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return {};
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos;
       at = nl + 1)
    lines.push_back(got.substr(at, nl - at));
  // Back in query order, the form last.
  std::vector<std::string> ordered(lines.size());
  size_t nq = lines.empty() ? 0 : lines.size() - 1;
  for (size_t k = 0; k < nq; ++k) ordered[(first + k) % nq] = lines[k];
  if (!lines.empty()) ordered.back() = lines.back();
  return ordered;
}

// Every bit of every byte that holds something, one bit of the filler, in
// the database at the default locations with the services file it was
// built from beside it; a different query first each time. A new process
// never answers wrong: a flip in the header block refuses the database and
// the text answers all; a flip in a block a lookup reads fails that one
// lookup with an I/O error, and from then on the text answers. The first
// lookup reads the slot table always, and the records when it finds an
// entry.
TEST_F(Damage, FirstLookupOfAProcessRefusesEveryFlippedBit) {
  const std::string services = SERVDB_DAMAGE_SERVICES,
                    database = SERVDB_DAMAGE_DATABASE;
  std::filesystem::create_directories(
      std::filesystem::path(database).parent_path());
  write_file(services, kText);
  write_file(database, img_);
  const std::vector<std::string> intact = first_answers(0);
  ASSERT_EQ(intact.size(), queries().size() + 1);
  ASSERT_EQ(intact.back(), std::to_string(SERVENT_CDB));
  ASSERT_EQ(intact[1], "echo 7/tcp");
  std::filesystem::remove(database);
  std::vector<std::string> text = intact;
  text.back() = std::to_string(SERVENT_PLAINFILE);
  ASSERT_EQ(first_answers(0), text);
  const size_t nq = queries().size();
  size_t first = 0;
  for (size_t at : sites()) {
    for (int bit = 0; bit < 8; ++bit, ++first) {
      if (filler(at) && bit != int(at % 8)) continue;
      SCOPED_TRACE("byte " + std::to_string(at) + " bit " +
                   std::to_string(bit));
      write_flipped(database, at, bit);
      const size_t lead = first % nq;
      std::vector<std::string> got = first_answers(lead);
      ASSERT_EQ(got.size(), nq + 1);
      if (at < kDbBlockSize) {
        ASSERT_EQ(got, text);
        continue;
      }
      size_t errors = 0;
      for (size_t i = 0; i < nq; ++i) {
        errors += got[i] == kEio;
        EXPECT_TRUE(got[i] == text[i] || got[i] == kEio)
            << got[i] << " answered for " << text[i];
      }
      EXPECT_LE(errors, 1u);
      EXPECT_EQ(got.back(), errors == 1 ? text.back() : intact.back());
      size_t block = at / kDbBlockSize;
      if (block == 3 || (block == 1 && intact[lead] != "-")) {
        EXPECT_EQ(got[lead], kEio) << "the first lookup";
      }
      if (HasFailure()) return;
    }
  }
  std::filesystem::remove(database);
  std::filesystem::remove(services);
}

// One flip in each byte that holds something and in some of the filler:
// status says "damaged" (exit 4) naming the block and what it holds, and
// check -d fails naming the same; a flip of the magic or the version makes
// a file that is no database of this format.
TEST_F(Damage, StatusAndCheckNameEveryDamage) {
  ASSERT_EQ(servdb(dir_, {"status", "-d", good_, src_}).status, 0);
  const std::string db = dir_.file("db");
  for (size_t at : sites()) {
    int bit = int(at % 8);
    SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
    write_flipped(db, at, bit);
    servdb_test::Run s = servdb(dir_, {"status", "-d", db, src_});
    EXPECT_EQ(s.status, 4) << s.out << s.err;
    EXPECT_EQ(s.out.rfind("damaged: " + db + ": ", 0), 0u) << s.out;
    servdb_test::Run c = servdb(dir_, {"check", "-d", db});
    EXPECT_EQ(c.status, 1) << c.out << c.err;
    EXPECT_EQ(c.err.rfind("servdb: " + db + ": ", 0), 0u) << c.err;
    if (at < 8) {
      EXPECT_EQ(c.err, "servdb: " + db + ": not a valid servdb database\n");
      EXPECT_NE(s.out.find(": not a valid servdb database;"),
                std::string::npos)
          << s.out;
    } else {
      EXPECT_TRUE(names(s.out, at)) << s.out;
      EXPECT_TRUE(names(c.err, at)) << c.err;
    }
    if (HasFailure()) return;
  }
}

// The first byte of record `i`'s name in `img`, and its name/protocol.
std::string record_name(const std::string &img, size_t i) {
  servdb_test::RecordSpan r = record_span(img, i);
  size_t proto_len = uint8_t(img.at(r.at + 6));
  std::string proto = img.substr(r.at + 7, proto_len);
  size_t name_at = r.at + 7 + proto_len + 1;
  return img.substr(name_at + 1, uint8_t(img.at(name_at))) + "/" + proto;
}

// dump and lookup -d refuse a damaged database, naming the block: a damaged
// record answers nothing, not even the entries of its neighbours. A block
// of records is named by the first record that lies in it, one that runs on
// from the block before (without its name, whose bytes lie there) or one
// that starts in it.
TEST_F(Damage, DumpAndLookupNameTheDamagedRecord) {
  const std::string db = dir_.file("db");
  for (size_t i = 0; i < 5; ++i) {
    // Its length, its port, the NUL after its last name.
    servdb_test::RecordSpan r = record_span(img_, i);
    for (size_t at : {r.at, r.at + 4, r.at + r.size - 1}) {
      SCOPED_TRACE(record_name(img_, i) + " byte " + std::to_string(at));
      write_flipped(db, at, 0);
      const std::string named =
          "servdb: " + db + ": damaged: block 1 (record 1";
      servdb_test::Run d = servdb(dir_, {"dump", "-d", db});
      EXPECT_EQ(d.status, 1);
      EXPECT_EQ(d.out, "");
      EXPECT_EQ(d.err.rfind(named, 0), 0u) << d.err;
      EXPECT_TRUE(names(d.err, at)) << d.err;
      servdb_test::Run l = servdb(dir_, {"lookup", "-d", db, "ssh"});
      EXPECT_EQ(l.status, 1);
      EXPECT_EQ(l.out, "");
      EXPECT_EQ(l.err, d.err);
    }
  }
  // The header, index and slot table: named as such, whether lookups read
  // them (the header, the slots) or not (the index, which lookup -d and
  // check -d check all the same); a block's own check counts as its bytes.
  const struct {
    size_t at;
    const char *what;
  } parts[] = {
      {48, "block 0 (the header)"},  // the seed
      {2 * kDbBlockSize + 1, "block 2 (the record index)"},
      {3 * kDbBlockSize - 1, "block 2 (the record index)"},  // its check
      {3 * kDbBlockSize + 5, "block 3 (the slot table)"},
  };
  for (const auto &p : parts) {
    SCOPED_TRACE(p.what);
    write_flipped(db, p.at, 0);
    const std::string said =
        "servdb: " + db + ": damaged: " + p.what + " fails its check\n";
    EXPECT_EQ(servdb(dir_, {"dump", "-d", db}).err, said);
    EXPECT_EQ(servdb(dir_, {"lookup", "-d", db, "ssh"}).err, said);
    EXPECT_EQ(servdb(dir_, {"check", "-d", db}).err, said);
  }

  // Records over several blocks, one of them longer than a block's payload.
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "svc" + std::to_string(i) + " " + std::to_string(1000 + i) +
            "/tcp alias" + std::to_string(i) + "\n";
    if (i == 150) {
      text += "long 999/udp";
      for (int a = 0; a < 30; ++a) text += " " + std::string(200, char('a' + a % 26)) + std::to_string(a);
      text += "\n";
    }
  }
  const std::string many = dir_.file("many");
  servdb_test::build_db_text(text, many);
  const std::string img = read_file(many);
  const size_t n = servdb_test::le32(img, 8);
  const size_t records_end = db_le32(img, 24) + db_le32(img, 28);
  const size_t blocks = (records_end + kDbBlockPayload - 1) / kDbBlockPayload;
  ASSERT_GE(blocks, 4u);
  bool continued = false;
  for (size_t b = 1; b < blocks; ++b) {
    // The first record with bytes in block b.
    size_t i = 0;
    while (i < n && record_span(img, i).logical + record_span(img, i).size <=
                        b * kDbBlockPayload)
      ++i;
    ASSERT_LT(i, n);
    bool starts_here = record_span(img, i).logical >= b * kDbBlockPayload;
    continued |= !starts_here;
    std::string bad = img;
    bad.at(b * kDbBlockSize + kDbBlockPayload - 1) ^= 1;
    write_file(db, bad);
    const std::string want =
        "servdb: " + db + ": damaged: block " + std::to_string(b) +
        " (record " + std::to_string(i + 1) +
        (starts_here ? ", " + record_name(img, i) : "") +
        ") fails its check\n";
    EXPECT_EQ(servdb(dir_, {"check", "-d", db}).err, want) << b;
    EXPECT_EQ(servdb(dir_, {"dump", "-d", db}).err, want) << b;
  }
  EXPECT_TRUE(continued) << "no record runs over a block";

  // Intact, check -d says what it verified.
  servdb_test::Run ok = servdb(dir_, {"check", "-d", good_});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, good_ + ": 5 entries, 24 keys, every block holds its check\n");
}

// A damaged record that starts near its block's end, its length struck: it
// is named by the bytes that lie in its block alone, up to the block's
// check. Record 1 is moved to `room` bytes before that end (the record area
// made to reach it, the other blocks sealed), as "echo/tcp" with its length
// huge; its name is given only where its whole entry lies in those bytes.
TEST_F(Damage, ATruncatedRecordIsNamedFromItsBlockAlone) {
  const std::string db = dir_.file("db");
  const std::string echo = "\0\7\3tcp\0\4echo\0"s;  // 13 bytes
  const struct {
    size_t room;  // the record's bytes in its block, after its length
    const char *named;
  } cases[] = {
      {7, "record 1"},   // the name list starts at the block's end
      {12, "record 1"},  // the name's 0 byte past it
      {13, "record 1, echo/tcp"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.room);
    std::string bad = img_;
    const size_t at = 2 * kDbBlockPayload - 4 - c.room;  // logical
    servdb_test::put_le32(&bad, 28, uint32_t(kDbBlockPayload));
    servdb_test::db_put_le32(&bad, db_le32(bad, 16), uint32_t(at));
    servdb_test::db_fix_blocks(&bad);
    servdb_test::db_put_le32(&bad, at, 0xffffff00u);
    const size_t file_at = servdb_test::db_file_at(at) + 4;
    bad.replace(file_at, c.room, echo.substr(0, c.room));
    write_file(db, bad);
    EXPECT_EQ(servdb(dir_, {"check", "-d", db}).err,
              "servdb: " + db + ": damaged: block 1 (" + c.named +
                  ") fails its check\n");
  }
}

// An older format is refused with the old message, and build replaces it.
TEST_F(Damage, OlderFormatsAreRefusedAndReplaced) {
  const std::string db = dir_.file("db");
  for (uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    std::string img = img_;
    servdb_test::put_le32(&img, 4, version);
    write_file(db, img);
    const std::string refused =
        "servdb: " + db + ": old format; run servdb build\n";
    EXPECT_EQ(servdb(dir_, {"dump", "-d", db}).err, refused);
    EXPECT_EQ(servdb(dir_, {"check", "-d", db}).err, refused);
    EXPECT_EQ(servdb(dir_, {"lookup", "-d", db, "ssh"}).err, refused);
    servdb_test::Run s = servdb(dir_, {"status", "-d", db, src_});
    EXPECT_EQ(s.status, 4);
    EXPECT_EQ(s.out, "damaged: " + db + ": old format; run servdb build; the "
                     "text " + src_ + " answers\n");
    EXPECT_EQ(servdb(dir_, {"build", "-q", "-o", db, src_}).status, 0);
    EXPECT_EQ(read_file(db), img_);
  }
}

// A database bigger than the size below which databases were read into
// memory (1 MiB; above it they were mapped), and one small one.
std::string big_text(int port_of_ssh) {
  std::string text = "ssh " + std::to_string(port_of_ssh) + "/tcp\n";
  for (int i = 0; i < 24000; ++i)
    text += "service-" + std::to_string(i) + " " +
            std::to_string(1024 + i % 60000) + "/tcp alias-" +
            std::to_string(i) + "\n";
  return text;
}

// Runs `cp from to` (the coreutils program: it truncates `to` and writes
// into it); its exit status.
int cp(const std::string &from, const std::string &to) {
  pid_t pid;
  std::string a0 = "cp", a1 = from, a2 = to;
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0)
    return -1;
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reader: a process that looks ssh/tcp up in a loop, through a state
// kept open on `db` since before the copy and through a state opened per
// lookup. It tells the parent when it has run (a byte on `ready`), and once
// told that the copy is done (a byte on `go`) runs a while more; it exits
// 0 when every answer was right: the kept state's always `before`, the
// fresh one's `before` or `after` (`after` once the copy is done).
[[noreturn]] void reader(const std::string &db, const std::string &before,
                         const std::string &after, int ready, int go) {
  struct servent_data kept = {};
  if (servent_open(&kept, db.c_str()) != 0) _exit(10);
  bool copied = false;
  for (int i = 0, after_copy = 0; after_copy < 200; ++i) {
    struct servent se;
    if (show(getservbyname_r("ssh", "tcp", &se, &kept)) != before) _exit(11);
    struct servent_data fresh = {};
    std::string got = servent_open(&fresh, db.c_str()) == 0
                          ? show(getservbyname_r("ssh", "tcp", &se, &fresh))
                          : "-";
    endservent_r(&fresh);
    if (copied ? got != after : got != before && got != after && got != "-")
      _exit(12);
    if (i == 20 && write(ready, "r", 1) != 1) _exit(13);
    struct pollfd p = {go, POLLIN, 0};
    if (!copied && poll(&p, 1, 0) == 1) copied = true;
    if (copied) ++after_copy;
  }
  endservent_r(&kept);
  _exit(0);
}

TEST_F(Damage, ACopyOverAMappedDatabaseLeavesItsReaderAlive) {
  const std::string big = dir_.file("big"), small = dir_.file("small");
  const std::string db = dir_.file("db");
  servdb_test::build_db_text(big_text(22), big);
  servdb_test::build_db_text("ssh 2222/tcp\n", small);
  ASSERT_GT(std::filesystem::file_size(big), size_t{1} << 20);
  ASSERT_EQ(cp(big, db), 0);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) reader(db, "ssh 22/tcp", "ssh 2222/tcp", ready[1], go[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(cp(small, db), 0);  // in place: the same inode, truncated
  EXPECT_EQ(write(go[1], "g", 1), 1);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status))
      << "the reader died of signal " << WTERMSIG(status) << " ("
      << strsignal(WTERMSIG(status)) << ")";
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// Copies in place, one after another, while a reader opens the file again
// at each lookup: every read it makes of a file half written is refused,
// never answered from. Each answer is one of the two files' or none.
TEST_F(Damage, AReadRacingAnOverwriteIsRefused) {
  const std::string a = dir_.file("a"), b = dir_.file("b");
  const std::string db = dir_.file("db");
  servdb_test::build_db_text(big_text(22), a);
  servdb_test::build_db_text(big_text(2222), b);
  ASSERT_EQ(cp(a, db), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < 2000; ++i) {
      struct servent_data sd = {};
      struct servent se;
      std::string got = servent_open(&sd, db.c_str()) == 0
                            ? show(getservbyname_r("ssh", "tcp", &se, &sd))
                            : "-";
      endservent_r(&sd);
      if (got != "ssh 22/tcp" && got != "ssh 2222/tcp" && got != "-") _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  for (int i = 0; waitpid(pid, &status, WNOHANG) == 0; ++i)
    ASSERT_EQ(cp(i % 2 ? a : b, db), 0);
  EXPECT_TRUE(WIFEXITED(status))
      << "the reader died of signal " << WTERMSIG(status);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a wrong answer";
  }
}

}  // namespace
