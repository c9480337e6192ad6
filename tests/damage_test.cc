// Damage to a compiled database, and a database changed under its readers.
//
// One flipped bit anywhere in a small database is never answered as a valid
// entry: the library refuses the file, and `servdb status`, `dump` and
// `check -d` say so, naming the record the bit struck. A database copied
// over in place while a process keeps looking up in it (the way `cp` does
// it: the same inode, truncated, then written) never kills that process.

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
const char *const kRecordNames[] = {"echo/tcp", "echo/udp", "ssh/tcp",
                                    "http/tcp", "domain/udp"};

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

// The answers of a state opened on `path`: each query's entry (or "-"),
// then the enumeration. Empty when the open fails.
std::vector<std::string> answers(const std::string &path, bool *opened) {
  std::vector<std::string> out;
  struct servent_data sd = {};
  *opened = servent_open(&sd, path.c_str()) == 0;
  if (*opened) {
    for (const Query &q : queries()) {
      struct servent se;
      out.push_back(show(look_up(q, &se, &sd)));
    }
    struct servent se;
    while (getservent_r(&se, &sd) != nullptr) out.push_back(show(&se));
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
  }

  // The record (from 0) whose bytes hold byte `at`, or -1 when `at` lies in
  // the header, the index or the slot table.
  int record_of(size_t at) const {
    for (size_t i = 0; i < 5; ++i) {
      servdb_test::RecordSpan r = record_span(img_, i);
      if (at >= r.at && at < r.at + r.size) return int(i);
    }
    return -1;
  }

  // Whether a message says what damage at `at` struck: the record, by its
  // number from 1 and (whatever the damage made of its name) a name in
  // brackets; or, outside the records, no record at all.
  bool names(const std::string &message, size_t at) const {
    int r = record_of(at);
    auto numbered = [&](size_t p) {
      return p + 7 < message.size() && isdigit(uint8_t(message[p + 7]));
    };
    if (r < 0) {
      for (size_t p = message.find("record "); p != std::string::npos;
           p = message.find("record ", p + 1))
        if (numbered(p)) return false;
      return true;
    }
    const std::string head = "record " + std::to_string(r + 1) + " ";
    const std::string tail = "fails its checksum";
    size_t p = message.find(head);
    if (p == std::string::npos) return false;
    std::string rest = message.substr(p + head.size());
    rest = rest.substr(0, rest.find('\n'));
    if (rest.starts_with(tail)) return true;
    return rest.starts_with("(") &&
           rest.find(") " + tail) != std::string::npos;
  }

  // A copy of the database with bit `bit` of byte `at` flipped, at `path`.
  void write_flipped(const std::string &path, size_t at, int bit) const {
    std::string img = img_;
    img[at] = char(img[at] ^ (1 << bit));
    write_file(path, img);
  }

  // Whether the file's first bytes no longer begin a database (the magic,
  // or a version no text can hold): it is then read as text.
  static bool read_as_text(size_t at) { return at < 4 || at == 6 || at == 7; }

  TempDir dir_;
  const std::string src_ = dir_.file("services"), good_ = dir_.file("good");
  std::string img_;
};

// Every bit of every byte: no lookup answers anything but what the intact
// database answers, and none answers at all but from the intact file.
TEST_F(Damage, NoFlippedBitIsAnsweredAsAValidEntry) {
  bool opened;
  const std::vector<std::string> intact = answers(good_, &opened);
  ASSERT_TRUE(opened);
  ASSERT_EQ(intact[1], "echo 7/tcp");  // echo/tcp
  for (size_t at = 0; at < img_.size(); ++at) {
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
      EXPECT_FALSE(opened) << "a damaged database was opened";
      for (size_t i = 0; i < got.size() && i < intact.size(); ++i)
        EXPECT_TRUE(got[i] == "-" || got[i] == intact[i])
            << got[i] << " answered for " << intact[i];
      if (HasFailure()) return;
    }
  }
}

// The answers of a new process's lookups at the default locations, each on
// a fresh state, starting with query `first` (nothing is cached before it),
// then the form a fresh state opens there; as one string per query, and
// the form last. Run in a forked child: this process never looks up at the
// defaults, so the child's first lookup is the first open of the database.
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
      out += show(look_up(one, &se, &sd)) + "\n";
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

// Every bit of every byte, in the database at the default locations, with
// the services file it was built from beside it: a new process's first
// lookup (a different query first, in turn) and every one after it refuse
// the database and answer from the text, as they do with no database.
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
  size_t first = 0;
  for (size_t at = 0; at < img_.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit, ++first) {
      SCOPED_TRACE("byte " + std::to_string(at) + " bit " +
                   std::to_string(bit));
      write_flipped(database, at, bit);
      ASSERT_EQ(first_answers(first % queries().size()), text);
    }
  }
  std::filesystem::remove(database);
  std::filesystem::remove(services);
}

// One flip in each byte: status says "damaged" (exit 4) and names the
// record the byte lies in; check -d fails naming the same.
TEST_F(Damage, StatusAndCheckNameEveryDamage) {
  ASSERT_EQ(servdb(dir_, {"status", "-d", good_, src_}).status, 0);
  const std::string db = dir_.file("db");
  for (size_t at = 0; at < img_.size(); ++at) {
    int bit = int(at % 8);
    SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
    write_flipped(db, at, bit);
    servdb_test::Run s = servdb(dir_, {"status", "-d", db, src_});
    EXPECT_EQ(s.status, 4) << s.out << s.err;
    EXPECT_EQ(s.out.rfind("damaged: " + db + ": ", 0), 0u) << s.out;
    EXPECT_TRUE(names(s.out, at)) << s.out;
    servdb_test::Run c = servdb(dir_, {"check", "-d", db});
    EXPECT_EQ(c.status, 1) << c.out << c.err;
    EXPECT_EQ(c.err.rfind("servdb: " + db + ": ", 0), 0u) << c.err;
    EXPECT_TRUE(names(c.err, at)) << c.err;
    if (HasFailure()) return;
  }
}

// dump and lookup -d refuse a damaged database, naming the record; a
// damaged record answers nothing, not even the entries of its neighbours.
TEST_F(Damage, DumpAndLookupNameTheDamagedRecord) {
  const std::string db = dir_.file("db");
  for (size_t i = 0; i < 5; ++i) {
    // Its length, its checksum, its port, the NUL after its last name.
    servdb_test::RecordSpan r = record_span(img_, i);
    for (size_t at : {r.at, r.at + 4, r.at + 8, r.at + r.size - 1}) {
      SCOPED_TRACE(std::string(kRecordNames[i]) + " byte " +
                   std::to_string(at));
      write_flipped(db, at, 0);
      const std::string named = "servdb: " + db + ": damaged: record " +
                                std::to_string(i + 1);
      servdb_test::Run d = servdb(dir_, {"dump", "-d", db});
      EXPECT_EQ(d.status, 1);
      EXPECT_EQ(d.out, "");
      EXPECT_EQ(d.err.rfind(named, 0), 0u) << d.err;
      EXPECT_TRUE(names(d.err, at)) << d.err;
      servdb_test::Run l = servdb(dir_, {"lookup", "-d", db, "ssh"});
      EXPECT_EQ(l.status, 1);
      EXPECT_EQ(l.out, "");
      EXPECT_EQ(l.err.rfind(named, 0), 0u) << l.err;
    }
  }
  // Where the bytes still read as the record, its name and protocol.
  servdb_test::RecordSpan http = record_span(img_, 3);
  write_flipped(db, http.at + 9, 0);  // the port's low byte: 80 becomes 81
  EXPECT_EQ(servdb(dir_, {"check", "-d", db}).err,
            "servdb: " + db +
                ": damaged: record 4 (http/tcp) fails its checksum\n");
  // The header, index and slot table: named as such.
  write_flipped(db, 48, 0);  // the seed
  EXPECT_EQ(servdb(dir_, {"dump", "-d", db}).err,
            "servdb: " + db +
                ": damaged: the header, record index or slot table fails "
                "its checksum\n");
  // A record's own checksum, which readers leave to the file's: check -d
  // checks it too.
  std::string img = img_;
  img[record_span(img_, 2).at + 4] ^= 1;
  servdb_test::reseal_file(&img);
  write_file(db, img);
  EXPECT_EQ(servdb(dir_, {"check", "-d", db}).err,
            "servdb: " + db + ": damaged: record 3 (ssh/tcp) fails its checksum\n");
  // Intact, check -d says what it verified.
  servdb_test::Run ok = servdb(dir_, {"check", "-d", good_});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, good_ + ": 5 entries, 24 keys, every checksum holds\n");
}

// An older format is refused with the old message, and build replaces it.
TEST_F(Damage, OlderFormatsAreRefusedAndReplaced) {
  const std::string db = dir_.file("db");
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    std::string img = img_;
    servdb_test::put_le32(&img, 4, version);
    write_file(db, img);
    const std::string refused =
        "servdb: " + db + ": old format; run servdb build\n";
    EXPECT_EQ(servdb(dir_, {"dump", "-d", db}).err, refused);
    EXPECT_EQ(servdb(dir_, {"check", "-d", db}).err, refused);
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
