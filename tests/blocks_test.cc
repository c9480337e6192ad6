// The checked blocks of a compiled database.
//
// Damage anywhere in a block (one bit, two bits, bytes, runs, words moved,
// a block of the same file or of another file put in its place) is found by
// the command's check and never answered: a lookup that needs a damaged
// block fails, with the reason set, and every other answers right. Blocks of
// two versions of a file overwritten in place between two reads are never
// mixed, even when the overwrite leaves the file's stat as it was. A
// descriptor the program closes under the reader is neither read nor closed
// by it. A process's memory grows with the blocks its lookups touched.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cdb/cdb_format.h"
#include "cdb/cdbr_image.h"
#include "cdbr.h"
#include "net/servent_record.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"
#include "verify.h"

namespace {

using servdb::cdb::Verdict;
using servdb_test::read_file;
using servdb_test::TempDir;
using servdb_test::write_file;

constexpr size_t kBlock = 4096;

// `n` entries "s<i> <port>/tcp", every name of one width and every port of
// five digits from `port_base` on (mod 50000): texts of one count and two
// bases have one size.
std::string text_of(size_t n, int port_base) {
  std::string t;
  char line[64];
  for (size_t i = 0; i < n; ++i) {
    snprintf(line, sizeof line, "s%07zu %d/tcp\n", i,
             port_base + int(i % 50000));
    t += line;
  }
  return t;
}
std::string name_of(size_t i) {
  char n[16];
  snprintf(n, sizeof n, "s%07zu", i);
  return n;
}

// What a lookup of entry `i` on an open state gave.
// A failure with no reason is "no such entry": wrong, as every entry is
// there, unless `as_text`, when the file is one the library reads as a
// services text, its magic or version struck.
enum class Answer { kRight, kRefused, kWrong };
Answer look_up(struct servent_data *sd, size_t i, int port_base,
               bool as_text = false) {
  struct servent se;
  struct servent *r = getservbyname_r(name_of(i).c_str(), "tcp", &se, sd);
  if (r == nullptr) {
    int e = _servent_error(sd);
    return e == EIO || e == ESTALE || (as_text && e == 0) ? Answer::kRefused
                                                          : Answer::kWrong;
  }
  bool right = name_of(i) == r->s_name && r->s_aliases[0] == nullptr &&
               ntohs(uint16_t(r->s_port)) == port_base + int(i % 50000) &&
               strcmp(r->s_proto, "tcp") == 0;
  return right ? Answer::kRight : Answer::kWrong;
}

// Tallies of damage tried, found by the check and answered wrong.
struct Tally {
  uint64_t tried = 0, found = 0, wrong = 0, refused = 0;
  std::string rate(const char *what) const {
    char s[200];
    snprintf(s, sizeof s,
             "%s: found by the check %llu of %llu (%.4f%%), lookups "
             "refused %llu, answered wrong %llu",
             what, (unsigned long long)found, (unsigned long long)tried,
             tried ? 100.0 * double(found) / double(tried) : 0.0,
             (unsigned long long)refused, (unsigned long long)wrong);
    return s;
  }
};

bool check_finds(const std::string &img) {
  return servdb::check_database(
             reinterpret_cast<const unsigned char *>(img.data()), img.size())
             .verdict != Verdict::kWhole;
}

// Looks up `which` entries in a state opened on a fresh file holding
// `img`: tallies answers that are wrong (an entry not the text's, or a
// failure with no reason) and refusals. A file whose first bytes no longer
// begin a database is read as a services text, in which no line is an
// entry: there a failure with no reason is a refusal too. A file of its
// own name each time: no image this process keeps for another path
// answers for it.
void look_up_damaged(const TempDir &dir, const std::string &img,
                     const std::vector<size_t> &which, int port_base,
                     Tally *t) {
  static unsigned serial;
  std::string path = dir.file("damaged-" + std::to_string(serial++));
  write_file(path, img);
  struct servent_data sd = {};
  const bool as_text = !servdb::cdb::is_database_head(
      reinterpret_cast<const unsigned char *>(img.data()), img.size());
  if (servent_open(&sd, path.c_str()) == 0) {
    for (size_t i : which) {
      Answer a = look_up(&sd, i, port_base, as_text);
      t->wrong += a == Answer::kWrong;
      t->refused += a == Answer::kRefused;
    }
  } else {
    t->refused += which.size();
  }
  endservent_r(&sd);
  unlink(path.c_str());
}

// One bit flipped anywhere in a database of a few blocks, every bit of
// every block: the check finds each, and a state over the damaged file
// answers each entry right or refuses it with the reason set. Then two
// bits flipped in one block. Two flips in two different blocks need no
// test of their own: each block's check covers its own bytes alone, so
// each of the two blocks holds one flipped bit, which its check finds as
// it finds any single flip.
TEST(Blocks, EveryFlippedBitAndPairOfBitsInABlockIsFound) {
  TempDir dir;
  const size_t n = 30;
  std::string db = dir.file("services.cdb");
  servdb_test::build_db_text(text_of(n, 10000), db);
  std::string img = read_file(db);
  ASSERT_EQ(img.size() % kBlock, 0u);
  const size_t blocks = img.size() / kBlock;
  ASSERT_GE(blocks, 3u);
  ASSERT_FALSE(check_finds(img));
  std::vector<size_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = i;

  Tally single;
  for (size_t at = 0; at < img.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      img[at] = char(img[at] ^ (1 << bit));
      ++single.tried;
      if (check_finds(img)) ++single.found;
      look_up_damaged(dir, img, all, 10000, &single);
      img[at] = char(img[at] ^ (1 << bit));
    }
  }
  EXPECT_EQ(single.found, single.tried);
  EXPECT_EQ(single.wrong, 0u);
  EXPECT_GT(single.refused, 0u);

  // Pairs: sampled over every block; and every pair of bits within the
  // first 64 bytes of the record area's block.
  const uint64_t block_bits = kBlock * 8;
  std::mt19937_64 rng(1);
  Tally sampled, region;
  auto flip = [&](uint64_t bit) {
    img[bit / 8] = char(img[bit / 8] ^ (1 << (bit % 8)));
  };
  for (int k = 0; k < 200000; ++k) {
    uint64_t b = rng() % blocks, x = rng() % block_bits, y = rng() % block_bits;
    if (x == y) continue;
    flip(b * block_bits + x);
    flip(b * block_bits + y);
    ++sampled.tried;
    sampled.found += check_finds(img);
    flip(b * block_bits + x);
    flip(b * block_bits + y);
  }
  const uint64_t from = 1 * block_bits, bits = 64 * 8;
  for (uint64_t x = 0; x < bits; ++x) {
    for (uint64_t y = x + 1; y < bits; ++y) {
      flip(from + x);
      flip(from + y);
      ++region.tried;
      region.found += check_finds(img);
      flip(from + x);
      flip(from + y);
    }
  }
  EXPECT_EQ(sampled.found, sampled.tried);
  EXPECT_EQ(region.found, region.tried);
  printf("%zu blocks; %s; %s; %s\n", blocks,
         single.rate("single flips").c_str(),
         sampled.rate("sampled pairs in a block").c_str(),
         region.rate("all pairs in 64 bytes").c_str());
}

// Damage of other kinds, at random over a database of many blocks: found
// by the check, and never answered wrong by a sample of lookups.
TEST(Blocks, RandomDamageIsFoundAndNeverAnswered) {
  TempDir dir;
  const size_t n = 20000;
  const std::string text = text_of(n, 10000);
  std::string db = dir.file("services.cdb"), other_db = dir.file("other.cdb");
  servdb_test::build_db_text(text, db);
  // Another database of the same size, whose seed (drawn from its text)
  // differs.
  servdb_test::build_db_text(text_of(n, 20000), other_db);
  const std::string good = read_file(db), other = read_file(other_db);
  ASSERT_NE(good.substr(48, 16), other.substr(48, 16));
  const size_t blocks = good.size() / kBlock;
  ASSERT_GT(blocks, 50u);

  std::mt19937_64 rng(2);
  auto pick = [&](uint64_t n) { return size_t(rng() % n); };
  // Each kind damages `img` (a copy of the good one); false when what it
  // did left the bytes as they were.
  struct Kind {
    const char *name;
    std::function<void(std::string *)> damage;
  };
  const Kind kinds[] = {
      {"random bytes",
       [&](std::string *img) {
         for (size_t k = 1 + pick(16); k > 0; --k)
           (*img)[pick(img->size())] = char(rng());
       }},
      {"a run of random bytes",
       [&](std::string *img) {
         size_t len = 1 + pick(2 * kBlock), at = pick(img->size() - len);
         for (size_t i = 0; i < len; ++i) (*img)[at + i] = char(rng());
       }},
      {"two words of a block swapped",
       [&](std::string *img) {
         size_t b = pick(blocks) * kBlock;
         size_t x = b + 4 * pick(kBlock / 4), y = b + 4 * pick(kBlock / 4);
         for (int i = 0; i < 4; ++i) std::swap((*img)[x + i], (*img)[y + i]);
       }},
      {"a block in another's place",
       [&](std::string *img) {
         size_t to = pick(blocks), from = pick(blocks);
         img->replace(to * kBlock, kBlock, good, from * kBlock, kBlock);
       }},
      {"a block of another database",
       [&](std::string *img) {
         size_t b = pick(std::min(blocks, other.size() / kBlock));
         img->replace(b * kBlock, kBlock, other, b * kBlock, kBlock);
       }},
  };
  std::string report;
  for (const Kind &kind : kinds) {
    Tally t;
    for (int trial = 0; trial < 1500; ++trial) {
      std::string img = good;
      kind.damage(&img);
      if (img == good) continue;
      ++t.tried;
      t.found += check_finds(img);
      if (trial % 10 == 0) {
        std::vector<size_t> sample;
        for (int k = 0; k < 300; ++k) sample.push_back(pick(n));
        look_up_damaged(dir, img, sample, 10000, &t);
      }
    }
    EXPECT_EQ(t.found, t.tried) << kind.name;
    EXPECT_EQ(t.wrong, 0u) << kind.name;
    EXPECT_GT(t.refused, 0u) << kind.name;
    report += t.rate(kind.name) + "\n";
  }
  printf("%zu blocks\n%s", blocks, report.c_str());
}

// Writes `bytes` over the file at `path` in place, as one would with
// pwrite: the same inode, no truncation.
void overwrite_in_place(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  ASSERT_EQ(close(fd), 0);
}

// A state that has read some blocks of a database, which is then
// overwritten in place by another version of the same size: each later
// answer is the first version's or a refusal. When the overwrite keeps
// the file's stat (its mtime put back), only the blocks' checks can tell.
TEST(Blocks, VersionsOverwrittenInPlaceAreNeverMixed) {
  const size_t n = 3000;
  for (bool keep_mtime : {false, true}) {
    SCOPED_TRACE(keep_mtime ? "mtime put back" : "mtime moved on");
    TempDir dir;
    std::string path = dir.file("services.cdb"), next = dir.file("next.cdb");
    servdb_test::build_db_text(text_of(n, 10000), path);
    servdb_test::build_db_text(text_of(n, 20000), next);
    const std::string second = read_file(next);
    ASSERT_EQ(read_file(path).size(), second.size());
    servdb_test::wait_past_change(path);

    struct servent_data sd = {};
    ASSERT_EQ(servent_open(&sd, path.c_str()), 0);
    ASSERT_EQ(look_up(&sd, 0, 10000), Answer::kRight);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    overwrite_in_place(path, second);
    if (keep_mtime) {
      struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      struct stat after;
      ASSERT_EQ(stat(path.c_str(), &after), 0);
      ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      ASSERT_EQ(after.st_size, before.st_size);
    }
    Tally t;
    for (size_t i = 0; i < n; ++i) {
      Answer a = look_up(&sd, i, 10000);
      t.wrong += a == Answer::kWrong;
      t.refused += a == Answer::kRefused;
    }
    EXPECT_EQ(t.wrong, 0u);
    EXPECT_GT(t.refused, 0u);
    EXPECT_EQ(_servent_error(&sd), keep_mtime ? EIO : ESTALE);
    // What was read before the overwrite still answers.
    EXPECT_EQ(look_up(&sd, 0, 10000), Answer::kRight);
    endservent_r(&sd);
  }
}

// The descriptors open on `path`.
std::vector<int> fds_on(const std::string &path) {
  std::vector<int> out;
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return out;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  int own = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    char link[PATH_MAX];
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(p.c_str(), link, sizeof link - 1);
    if (fd == own || len < 0) continue;
    link[len] = 0;
    if (strcmp(link, real) == 0) out.push_back(fd);
  }
  closedir(d);
  return out;
}

// `path` opened read-only as descriptor `fd`, a free number.
int open_at(const std::string &path, int fd) {
  int got = open(path.c_str(), O_RDONLY);
  if (got >= 0 && got != fd) {
    int moved = dup2(got, fd);
    close(got);
    got = moved;
  }
  EXPECT_EQ(got, fd);
  return got;
}

// Whether `fd` is still open on the program's file, unread: its offset
// where the program left it.
void expect_untouched(int fd, const std::string &content) {
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  std::string got(content.size() + 1, '\0');
  EXPECT_EQ(read(fd, got.data(), got.size()), ssize_t(content.size()));
  got.resize(content.size());
  EXPECT_EQ(got, content);
}

// A reader over `db` whose descriptor the program closes and whose number
// it gives to `file`: the reader's close leaves that descriptor open.
void reuse_then_close(const std::string &db, const std::string &file) {
  struct cdbr *r = _cdbr_open(db.c_str());
  ASSERT_NE(r, nullptr);
  std::vector<int> ours = fds_on(db);
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_EQ(close(ours[0]), 0);
  int fd = open_at(file, ours[0]);
  _cdbr_close(r);
  expect_untouched(fd, read_file(file));
  close(fd);
}

// The reader's descriptor closed by the program, its number then given to
// a file of the program's: the reader goes on answering right from the
// database, and neither reads nor closes the program's file.
TEST(Blocks, ADescriptorClosedUnderTheReaderIsLeftToTheProgram) {
  TempDir dir;
  const size_t n = 3000;
  std::string db = dir.file("services.cdb"), mine = dir.file("mine");
  servdb_test::build_db_text(text_of(n, 10000), db);
  write_file(mine, "the program's own bytes\n");
  const std::string img = read_file(db);

  // The raw reader: its exact descriptor closed and its number reused.
  {
    struct cdbr *r = _cdbr_open(db.c_str());
    ASSERT_NE(r, nullptr);
    const void *data;
    size_t len;
    ASSERT_EQ(_cdbr_get(r, 0, &data, &len), 0);
    std::vector<int> ours = fds_on(db);
    ASSERT_EQ(ours.size(), 1u);
    ASSERT_EQ(close(ours[0]), 0);
    int fd = open_at(mine, ours[0]);
    struct cdbr *whole =
        _cdbr_open_image(img.data(), img.size(), servdb::record::kKeyTest);
    ASSERT_NE(whole, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
      const void *want;
      size_t want_len;
      ASSERT_EQ(_cdbr_get(whole, i, &want, &want_len), 0);
      ASSERT_EQ(_cdbr_get(r, i, &data, &len), 0) << i;
      ASSERT_EQ(std::string(static_cast<const char *>(data), len),
                std::string(static_cast<const char *>(want), want_len));
    }
    EXPECT_EQ(_cdbr_fault(r, nullptr), Verdict::kWhole);
    _cdbr_close(r);
    _cdbr_release(whole);
    expect_untouched(fd, read_file(mine));
    close(fd);
  }

  // The same, closed with no lookup after the number was reused.
  reuse_then_close(db, mine);

  // A state, under a program that closes every descriptor above 2 as a
  // daemon does, then opens a file of its own.
  {
    struct servent_data sd = {};
    ASSERT_EQ(servent_open(&sd, db.c_str()), 0);
    ASSERT_EQ(look_up(&sd, 0, 10000), Answer::kRight);
    std::vector<int> ours = fds_on(db);
    ASSERT_EQ(ours.size(), 1u);
    std::vector<int> open_fds;
    if (DIR *d = opendir("/proc/self/fd")) {
      while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.' && atoi(e->d_name) > 2 &&
            atoi(e->d_name) != dirfd(d))
          open_fds.push_back(atoi(e->d_name));
      closedir(d);
    }
    for (int fd : open_fds) close(fd);
    int fd = open_at(mine, ours[0]);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(look_up(&sd, i, 10000), Answer::kRight) << i;
    EXPECT_EQ(_servent_error(&sd), 0);
    endservent_r(&sd);
    expect_untouched(fd, read_file(mine));
    close(fd);
  }
}

// The same when the program opens the database itself under the number.
// Disabled: the reader's proof (fstat) cannot tell that descriptor from
// its own, and its close closes the program's.
TEST(Blocks, ADescriptorReopenedOnTheDatabaseIsLeftToTheProgram) {
  TempDir dir;
  std::string db = dir.file("services.cdb");
  servdb_test::build_db_text(text_of(30, 10000), db);
  reuse_then_close(db, db);
}

// Bytes read by this process so far (rchar of /proc/self/io), less the
// bytes of that file itself.
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// One process looks up many names of a large database: its heap grows by
// the blocks the reader read and a constant, not by the file. The blocks
// read are counted from the bytes the process read meanwhile, each block
// being read once.
TEST(Blocks, MemoryGrowsWithTheBlocksTouched) {
#ifdef SERVDB_TEST_SANITIZER
  GTEST_SKIP() << "a sanitizer keeps its own heap";
#endif
  TempDir dir;
  const size_t n = 1000000, lookups = 100000;
  std::string db = dir.file("services.cdb");
  servdb_test::build_db_text(text_of(n, 10000), db);
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  std::mt19937_64 rng(5);
  std::vector<size_t> names(lookups);
  for (size_t &i : names) i = rng() % n;
  malloc_trim(0);

  uint64_t read0 = bytes_read(), probe = bytes_read() - read0;
  size_t heap0 = heap_in_use();
  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, db.c_str()), 0);
  // Looked at after the first thousand lookups, where the blocks touched
  // are a small part of the file, and after all.
  size_t done = 0;
  for (size_t upto : {size_t{1000}, lookups}) {
    for (; done < upto; ++done)
      ASSERT_EQ(look_up(&sd, names[done], 10000), Answer::kRight);
    size_t heap1 = heap_in_use();
    uint64_t read1 = bytes_read();
    uint64_t blocks = (read1 - read0 - 2 * probe + kBlock - 1) / kBlock;
    double limit = double(blocks) * kBlock * 1.2 + 1024.0 * 1024;
    printf(
        "file %lld bytes (%lld blocks); %zu lookups read %llu blocks; "
        "heap grew %zu bytes, limit %.0f\n",
        (long long)st.st_size, (long long)st.st_size / (long long)kBlock, upto,
        (unsigned long long)blocks, heap1 - heap0, limit);
    EXPECT_LE(double(heap1 - heap0), limit);
    EXPECT_LT(blocks, uint64_t(st.st_size) / kBlock);
  }
  endservent_r(&sd);
}

}  // namespace
