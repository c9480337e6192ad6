// The compiled database as the process shares it: fresh states (the usual
// caller: a zero-filled servent_data per lookup) after every kind of change
// to the files, many threads while the database is rebuilt, fork, and the
// mappings a process keeps. This suite is linked against primitives whose
// defaults point into its own folder. Databases are read into memory at any
// size; the sizes below are those of a small file and of one that earlier
// copies mapped (above 64 KiB).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdbw.h"
#include "compile.h"
#include "net/servent_image.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

using servdb_test::set_mtime;
using servdb_test::TempDir;
using servdb_test::wait_for_database_look;
using servdb_test::write_file;

#ifdef SERVDB_TSAN
constexpr int kScale = 10;  // every call is many times slower there
#else
constexpr int kScale = 1;
#endif
#if defined(SERVDB_TSAN) || defined(SERVDB_ASAN)
// The sanitizers' own allocators and shadow memory add mappings of their
// own as the process runs.
constexpr int kMapSlack = 100;
#else
constexpr int kMapSlack = 4;
#endif

const std::string kText = SERVDB_TEST_SERVICES;
const std::string kDb = SERVDB_TEST_DATABASE;

// Version `v` of a services file of `n` entries: svcI on tcp at port
// 10000 * (v + 1) + I (v up to 5, I below 10,000), with the alias vV-I, so that
// every answer tells which version it came from and whether it is whole.
std::string version_text(int v, int n) {
  std::string s = "# version " + std::to_string(v) + "\n";
  for (int i = 0; i < n; ++i)
    s += "svc" + std::to_string(i) + "\t" +
         std::to_string(10000 * (v + 1) + i) + "/tcp v" + std::to_string(v) +
         "-" + std::to_string(i) + "\n";
  return s;
}

// The version whose entry svcI `se` is, or -1 when it is none's or mixed.
int version_of(const struct servent *se, int i) {
  int port = ntohs(uint16_t(se->s_port));
  int v = port / 10000 - 1;
  if (v < 0 || port % 10000 != i) return -1;
  std::string alias = "v" + std::to_string(v) + "-" + std::to_string(i);
  if (se->s_aliases[0] == nullptr || alias != se->s_aliases[0] ||
      se->s_aliases[1] != nullptr || std::string(se->s_proto) != "tcp")
    return -1;
  return v;
}

// Replaces `path` by a new file, as editors and package managers do.
void replace_file(const std::string &path, const std::string &content) {
  std::string tmp = path + ".new";
  write_file(tmp, content);
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

// servdb build: compile `source`, write `db` by rename.
void build(const std::string &source, const std::string &db) {
  servdb_test::build_db(source, db);
}

// What one fresh state gives for svcI/tcp: the form it opened and the
// answer. `path` null: the default locations.
struct Answer {
  int form;     // SERVENT_CDB, SERVENT_PLAINFILE, or 0 when nothing opened
  int version;  // -1: no answer, or a wrong one
  bool operator==(const Answer &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Answer &a) {
  return o << (a.form == SERVENT_CDB         ? "database"
               : a.form == SERVENT_PLAINFILE ? "text"
                                             : "nothing")
           << ", version " << a.version;
}
// The forms an Answer names.
constexpr int kCdb = SERVENT_CDB, kPlain = SERVENT_PLAINFILE;

Answer fresh(int i = 0, const char *path = nullptr) {
  struct servent_data sd = {};
  int opened = path ? servent_open(&sd, path) : setservent_r(0, &sd);
  Answer a{opened == 0 ? sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE) : 0, -1};
  struct servent se;
  std::string name = "svc" + std::to_string(i);
  if (struct servent *r = getservbyname_r(name.c_str(), "tcp", &se, &sd)) {
    a.version = version_of(r, i);
  }
  endservent_r(&sd);
  return a;
}

// A fresh state's lookup alone, as most callers make it.
int lookup_version(int i, const char *path = nullptr) {
  struct servent_data sd = {};
  if (path != nullptr && servent_open(&sd, path) != 0) return -2;
  struct servent se;
  std::string name = "svc" + std::to_string(i);
  struct servent *r = getservbyname_r(name.c_str(), "tcp", &se, &sd);
  int v = r ? version_of(r, i) : -2;
  endservent_r(&sd);
  return v;
}

class Image : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(
        std::filesystem::path(kDb).parent_path());
    std::filesystem::remove(kDb);
    std::filesystem::remove(kText);
  }
  void TearDown() override {
    std::filesystem::remove(kDb);
    std::filesystem::remove(kText);
  }
};

// Each step changes the files, then one fresh state must see the change (a
// database built while the text answers, once its file is looked at again).
// Sizes: 20 entries, and 2,000 (above 64 KiB).
TEST_F(Image, DefaultsSeeEveryChangeAtTheNextCall) {
  for (int n : {20, 2000}) {
    SCOPED_TRACE("entries: " + std::to_string(n));
    replace_file(kText, version_text(0, n));
    set_mtime(kText, 1000000000);
    EXPECT_EQ(fresh(), (Answer{kPlain, 0}));  // no database yet
    build(kText, kDb);
    wait_for_database_look();
    if (n == 2000) {
      ASSERT_GT(std::filesystem::file_size(kDb), 65536u);
    }
    EXPECT_EQ(fresh(), (Answer{kCdb, 0}));
    EXPECT_EQ(fresh(n - 1), (Answer{kCdb, 0}));

    // Edits that keep the size, in place (the mtime put back as it was)
    // and by rename: the text answers at once. The bytes the database was
    // built from, put back: the database again.
    write_file(kText, version_text(1, n));
    set_mtime(kText, 1000000000);
    EXPECT_EQ(fresh(), (Answer{kPlain, 1}));
    replace_file(kText, version_text(0, n));
    set_mtime(kText, 1000000001);
    EXPECT_EQ(fresh(), (Answer{kCdb, 0}));
    replace_file(kText, version_text(1, n));
    set_mtime(kText, 1000000001);
    EXPECT_EQ(fresh(), (Answer{kPlain, 1}));
    // The same file touched, content and size unchanged: still stale.
    set_mtime(kText, 1000000002);
    EXPECT_EQ(fresh(), (Answer{kPlain, 1}));
    // servdb build: a call after the next look at the database file
    // answers from the new database.
    build(kText, kDb);
    wait_for_database_look();
    EXPECT_EQ(fresh(), (Answer{kCdb, 1}));
    EXPECT_EQ(fresh(n - 1), (Answer{kCdb, 1}));
    // An edit and a build between two lookups.
    write_file(kText, version_text(0, n));
    set_mtime(kText, 1000000002);
    build(kText, kDb);
    EXPECT_EQ(fresh(), (Answer{kCdb, 0}));
    replace_file(kText, version_text(1, n));
    build(kText, kDb);
    EXPECT_EQ(fresh(), (Answer{kCdb, 1}));
    // A database built from another file is stale, though valid.
    write_file(kText + ".other", version_text(2, n));
    build(kText + ".other", kDb);
    replace_file(kText, version_text(3, n));  // the change that shows it
    set_mtime(kText, 1000000003);
    EXPECT_EQ(fresh(), (Answer{kPlain, 3}));
    build(kText, kDb);
    wait_for_database_look();
    EXPECT_EQ(fresh(), (Answer{kCdb, 3}));

    // The database removed: the image answers what the text says, until
    // the text changes; from then on the text.
    std::filesystem::remove(kDb);
    EXPECT_EQ(fresh().version, 3);
    replace_file(kText, version_text(4, n));
    set_mtime(kText, 1000000004);
    EXPECT_EQ(fresh(), (Answer{kPlain, 4}));
    EXPECT_EQ(fresh(), (Answer{kPlain, 4}));
    // Damaged, then valid again.
    write_file(kDb, "SVDB and nothing else");
    EXPECT_EQ(fresh(), (Answer{kPlain, 4}));
    build(kText, kDb);
    wait_for_database_look();
    EXPECT_EQ(fresh(), (Answer{kCdb, 4}));
    // No services file: the database alone; and back.
    std::filesystem::remove(kText);
    EXPECT_EQ(fresh(), (Answer{kCdb, 4}));
    replace_file(kText, version_text(5, n));
    EXPECT_EQ(fresh(), (Answer{kPlain, 5}));
    std::filesystem::remove(kDb);
    std::filesystem::remove(kText);
    EXPECT_EQ(fresh(), (Answer{0, -1}));
  }
}

// A database renamed over a chosen path is read at the next open; so is a
// text file put there, and a database again.
TEST_F(Image, ChosenPathFollowsRenames) {
  TempDir dir;
  const std::string path = dir.file("db");
  for (int n : {20, 2000}) {
    SCOPED_TRACE("entries: " + std::to_string(n));
    for (int v = 0; v < 3; ++v)
      write_file(dir.file("text" + std::to_string(v)), version_text(v, n));
    build(dir.file("text0"), path);
    EXPECT_EQ(fresh(0, path.c_str()), (Answer{kCdb, 0}));
    EXPECT_EQ(fresh(n - 1, path.c_str()), (Answer{kCdb, 0}));
    build(dir.file("text1"), path);
    EXPECT_EQ(fresh(0, path.c_str()), (Answer{kCdb, 1}));
    EXPECT_EQ(lookup_version(n - 1, path.c_str()), 1);
    replace_file(path, version_text(2, n));
    EXPECT_EQ(fresh(0, path.c_str()), (Answer{kPlain, 2}));
    build(dir.file("text0"), path);
    EXPECT_EQ(fresh(0, path.c_str()), (Answer{kCdb, 0}));
    std::filesystem::remove(path);
    EXPECT_EQ(fresh(0, path.c_str()), (Answer{0, -1}));
  }
}

// More chosen files than the process keeps, databases and texts in turn:
// each still answers its own.
TEST_F(Image, ManyChosenPaths) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int k = 0; k < 40; ++k) {
    std::string text = dir.file("text" + std::to_string(k));
    write_file(text, version_text(k % 6, 5));
    paths.push_back(k % 2 ? text : dir.file("db" + std::to_string(k)));
    if (k % 2 == 0) build(text, paths.back());
  }
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 40; ++k)
      ASSERT_EQ(fresh(k % 5, paths[k].c_str()),
                (Answer{k % 2 ? kPlain : kCdb, k % 6}))
          << k;
}

// `cp new.cdb db` and truncation write the file in place. A database read
// into memory is not touched by either: a state kept open keeps answering
// from it, and the next fresh open reads what the file holds then.
TEST_F(Image, InPlaceWritesCannotFaultASmallDatabase) {
  TempDir dir;
  const std::string path = dir.file("db");
  write_file(dir.file("text0"), version_text(0, 50));
  write_file(dir.file("text1"), version_text(1, 400));  // larger, still small
  build(dir.file("text0"), path);
  build(dir.file("text1"), dir.file("db1"));
  ASSERT_LT(std::filesystem::file_size(dir.file("db1")), 65536u);

  struct servent_data kept = {};
  ASSERT_EQ(servent_open(&kept, path.c_str()), 0);
  auto kept_all = [&] {
    int good = 0;
    for (int k = 0; k < 3000; ++k) {
      struct servent se;
      std::string name = "svc" + std::to_string(k % 50);
      struct servent *r = getservbyname_r(name.c_str(), "tcp", &se, &kept);
      good += r != nullptr && version_of(r, k % 50) == 0;
    }
    return good;
  };
  EXPECT_EQ(kept_all(), 3000);
  // Overwritten in place by a larger valid database.
  write_file(path, servdb_test::read_file(dir.file("db1")));
  EXPECT_EQ(kept_all(), 3000);
  EXPECT_EQ(fresh(399, path.c_str()), (Answer{kCdb, 1}));
  // Truncated.
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_EQ(kept_all(), 3000);
  EXPECT_EQ(fresh(0, path.c_str()).version, -1);
  endservent_r(&kept);
}

// The services text is held as the databases are: the entry a lookup
// filled from it stays whole after the state closes, while the file is
// replaced and other states read each new one, until the state's next open
// or endservent_r (the address sanitizer checks every byte read). A state
// kept open answers from the text it took, as with a database.
TEST_F(Image, TextEntryOutlivesItsImage) {
  TempDir dir;
  for (bool defaults : {true, false}) {
    SCOPED_TRACE(defaults ? "defaults" : "chosen path");
    const std::string text = defaults ? kText : dir.file("text");
    const char *path = defaults ? nullptr : text.c_str();
    replace_file(text, version_text(0, 50));
    struct servent_data sd = {}, kept = {};
    if (path != nullptr) {
      ASSERT_EQ(servent_open(&sd, path), 0);
    }
    sd.flags &= ~SERVENT_STAYOPEN;  // closed after each lookup
    ASSERT_EQ(path ? servent_open(&kept, path) : setservent_r(1, &kept), 0);
    struct servent se, ke;
    ASSERT_NE(getservbyname_r("svc7", "tcp", &se, &sd), nullptr);
    EXPECT_EQ(sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE), 0);
    EXPECT_EQ(sd.plainfile, nullptr);
    for (int v = 1; v <= 4; ++v) {
      if (v % 2)
        replace_file(text, version_text(v, 50));
      else
        write_file(text, version_text(v, 50));  // in place, the same size
      EXPECT_EQ(lookup_version(7, path), v);
      ASSERT_NE(getservbyname_r("svc9", "tcp", &ke, &kept), nullptr);
      EXPECT_EQ(version_of(&ke, 9), 0);
    }
    EXPECT_EQ(version_of(&se, 7), 0);
    ASSERT_NE(getservbyname_r("svc8", "tcp", &se, &sd), nullptr);
    EXPECT_EQ(version_of(&se, 8), 4);
    endservent_r(&kept);
    endservent_r(&sd);
  }
}

// A caller may write to the entry it was given: the strings and the alias
// array are its state's, so no other state's answer changes, whichever form
// the process holds.
TEST_F(Image, EntryWrittenByItsCallerChangesNoOtherAnswer) {
  TempDir dir;
  const std::string text = dir.file("services"), db = dir.file("services.cdb");
  replace_file(text, version_text(0, 20));
  servdb_test::build_db_text(version_text(0, 20), db);
  servdb_test::wait_past_change(text);  // so that the process holds it
  for (const std::string &path : {text, db}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(lookup_version(7, path.c_str()), 0);  // held from here on
    struct servent_data sd = {};
    struct servent se;
    ASSERT_EQ(servent_open(&sd, path.c_str()), 0);
    ASSERT_NE(getservbyname_r("svc7", "tcp", &se, &sd), nullptr);
    se.s_name[0] = 'X';
    se.s_proto[0] = 'X';
    se.s_aliases[0][0] = 'X';
    se.s_aliases[0] = se.s_name;
    EXPECT_EQ(lookup_version(7, path.c_str()), 0);
    endservent_r(&sd);
  }
}

// On a file system that stamps changes with the clock's tick (ramfs, in a
// mount namespace of its own), a text rewritten in place with the same size
// within one tick keeps its stat: a text changed so lately is never held,
// so each rewrite shows at the next call. Needs the right to mount.
TEST_F(Image, TextRewrittenWithinOneTick) {
  TempDir dir;
  const std::string mnt = dir.file("mnt"), text = mnt + "/services";
  std::filesystem::create_directory(mnt);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("ramfs", mnt.c_str(), "ramfs", 0, nullptr) != 0)
      _exit(77);
    int same_stamp = 0;
    for (int r = 0; r < 200; ++r) {
      struct stat before, after;
      write_file(text, version_text(r % 2, 20));
      stat(text.c_str(), &before);
      if (lookup_version(r % 20, text.c_str()) != r % 2) _exit(1);
      write_file(text, version_text((r + 1) % 2, 20));
      stat(text.c_str(), &after);
      same_stamp += before.st_ctim.tv_nsec == after.st_ctim.tv_nsec &&
                    before.st_ctim.tv_sec == after.st_ctim.tv_sec;
      if (lookup_version(r % 20, text.c_str()) != (r + 1) % 2) _exit(2);
    }
    _exit(same_stamp > 0 ? 0 : 78);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a ramfs here";
  if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "no two writes in one tick";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The same file system at the default locations, with a database: a
// services file rewritten in place with the same size within the tick of
// its last change keeps its stat, and no database answers for bytes it was
// not built from. Not one written within the tick of the change it records
// (by a writer that did not wait the tick out, as builds before this one
// did); not one found current by the digest of bytes that were rewritten
// again within their tick. A build waits until the stat it records can no
// longer be repeated. Needs the right to mount.
TEST_F(Image, DatabaseOfATextRewrittenWithinOneTick) {
  const std::string folder =
      std::filesystem::path(kText).parent_path().string();
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("ramfs", folder.c_str(), "ramfs", 0, nullptr) != 0)
      _exit(77);
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(kDb).parent_path(), ec);
    auto rewrite = [&](int v) {
      write_file(kText, version_text(v, 20));  // in place: the same inode
      struct stat st;
      stat(kText.c_str(), &st);
      return st.st_ctim;
    };
    auto same = [](const struct timespec &a, const struct timespec &b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    // Rounds whose rewrite kept the stamp: stamps of other file systems
    // that keep nanoseconds move this one's clock on between ticks.
    int within[2] = {0, 0};
    for (int r = 0; r < 300 && (within[0] < 3 || within[1] < 3); ++r) {
      int i = r % 20;
      // A database written at once, then the text rewritten.
      struct timespec stamp = rewrite(0);
      servdb::CdbWriter writer;
      servdb::CompileResult result;
      std::string error;
      if (!servdb::compile_services(kText, &writer, &result, &error) ||
          !writer.write_file(kDb, &error))
        _exit(10);
      within[0] += same(rewrite(1), stamp);
      if (lookup_version(i) != 1) _exit(1);
      // A build, as `servdb build` makes it: its database trusts the stat
      // alone.
      rewrite(0);
      build(kText, kDb);
      std::string head = servdb_test::read_file(kDb);
      struct stat db;
      if (head.size() < 136 || stat(kDb.c_str(), &db) != 0) _exit(11);
      struct servent_source recorded = {};
      recorded.ctime_sec = int64_t(servdb_test::le64(head, 96));
      recorded.ctime_nsec = servdb_test::le32(head, 40);
      if (servdb::restamp_possible(recorded, db.st_mtim)) _exit(2);
      if (lookup_version(i) != 0) _exit(3);
      // The database's bytes again, current by their digest; then others
      // within the same tick.
      stamp = rewrite(0);
      if (lookup_version(i) != 0) _exit(4);
      within[1] += same(rewrite(1), stamp);
      if (lookup_version(i) != 1) _exit(5);
    }
    _exit(within[0] > 0 && within[1] > 0 ? 0 : 78);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a ramfs here";
  if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "no two writes in one tick";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Sixteen threads of fresh-state lookups while another rebuilds, in a loop:
// at the defaults (services file replaced, then the database built from it)
// and at a chosen path (a database renamed over it). Every answer is a
// whole entry of one version; none fails.
TEST_F(Image, ThreadsDuringRebuilds) {
  TempDir dir;
  const std::string path = dir.file("db");
  struct Mode {
    bool defaults, compiled;
  };
  for (Mode mode : {Mode{true, true}, Mode{false, true}, Mode{true, false},
                    Mode{false, false}}) {
    const bool defaults = mode.defaults;
    SCOPED_TRACE(defaults ? "defaults" : "chosen path");
    SCOPED_TRACE(mode.compiled ? "rebuilt" : "the text alone");
    for (int n : {20, 2000}) {
      SCOPED_TRACE("entries: " + std::to_string(n));
      const std::string text = defaults ? kText : dir.file("text");
      // The text alone: the services file, or a text at the chosen path.
      const std::string db = defaults ? kDb : mode.compiled ? path : text;
      const auto rebuild = [&] {
        if (mode.compiled) build(text, db);
      };
      std::filesystem::remove(kDb);
      replace_file(text, version_text(0, n));
      rebuild();
      std::atomic<bool> stop{false};
      std::atomic<long> calls{0}, bad{0};
      std::atomic<long> seen[2] = {0, 0};
      std::mutex mu;
      std::string first_bad;
      std::thread writer([&] {
        for (int r = 1; r <= 200 / kScale || seen[1] == 0 || seen[0] == 0;
             ++r) {
          if (r > 2000) break;
          replace_file(text, version_text(r % 2, n));
          rebuild();
          // A text changed within the file system's clock tick is read
          // anew by each state; after it, the process holds it.
          if (!mode.compiled)
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        stop = true;
      });
      std::vector<std::thread> readers;
      for (int t = 0; t < 16; ++t)
        readers.emplace_back([&, t] {
          for (int k = t; !stop; k += 7) {
            int i = k % n;
            int v = lookup_version(i, defaults ? nullptr : db.c_str());
            ++calls;
            if (v == 0 || v == 1) {
              ++seen[v];
            } else {
              std::lock_guard<std::mutex> lock(mu);
              if (bad++ == 0) first_bad = "svc" + std::to_string(i);
            }
          }
        });
      writer.join();
      for (std::thread &t : readers) t.join();
      EXPECT_EQ(bad.load(), 0) << first_bad;
      EXPECT_GT(seen[0].load(), 0);
      EXPECT_GT(seen[1].load(), 0);
      std::printf("%s%s, %d entries: %ld lookups (%ld old, %ld new)\n",
                  defaults ? "defaults" : "chosen path",
                  mode.compiled ? "" : ", text", n, calls.load(),
                  seen[0].load(), seen[1].load());
    }
  }
}

// A child forked while other threads look up and publish new images must
// be able to look up, and to load an image of its own (of a database or of
// a services text).
TEST_F(Image, ForkWhileThreadsLookUp) {
#ifdef SERVDB_ASAN
  // This compiler's address sanitizer takes its allocator's lock in a child
  // that another thread of the parent held at fork, and hangs.
  GTEST_SKIP() << "the address sanitizer's allocator does not survive fork";
#endif
#ifdef SERVDB_TEST_EMULATOR
  // Seen under qemu-s390x: the child asleep for minutes, its alarm never
  // delivered, as qemu's own locks were held by the parent's other threads.
  GTEST_SKIP() << "a child forked while threads run can hang inside "
               << SERVDB_TEST_EMULATOR << " itself";
#endif
  TempDir dir;
  const std::string path = dir.file("db");
  replace_file(kText, version_text(0, 200));
  build(kText, kDb);
  write_file(dir.file("text1"), version_text(1, 200));
  build(dir.file("text1"), path);
  write_file(dir.file("text0"), version_text(0, 200));
  // The library's one-time set-up is done before the first fork: the
  // thread sanitizer's pthread_once, unlike the C library's, does not start
  // again in a child, which would wait forever for one that a thread of the
  // parent was inside at fork.
  ASSERT_EQ(lookup_version(0), 0);
  ASSERT_EQ(lookup_version(0, dir.file("text0").c_str()), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // States reused with SERVENT_STAYOPEN clear: no allocation per call, so
  // that fork (which holds the allocator's locks) finds threads anywhere.
  const std::string text = dir.file("text0");
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      struct servent_data sd = {};
      if (t % 4 == 1) servent_open(&sd, path.c_str());
      if (t % 4 == 3) servent_open(&sd, text.c_str());
      sd.flags &= ~SERVENT_STAYOPEN;
      _servent_close(&sd);
      struct servent se;
      for (int k = t; !stop; ++k)
        getservbyname_r(("svc" + std::to_string(k % 200)).c_str(), "tcp", &se,
                        &sd);
      endservent_r(&sd);
    });
  std::thread rebuilder([&] {
    for (int r = 0; !stop; ++r)
      build(dir.file(r % 2 ? "text1" : "text0"), path);
  });
  int failed = 0;
  for (int c = 0; c < 100 / kScale && failed == 0; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child stuck on what the parent's threads held (its 4,000 calls
      // take many times longer under the thread sanitizer: kScale).
      alarm(5 * kScale * SERVDB_TEST_TIME_SCALE);
      for (int k = 0; k < 2000; ++k) {
        if (lookup_version(k % 200) != 0) _exit(1);
        int v = lookup_version(k % 200, path.c_str());
        if (v != 0 && v != 1) _exit(2);
        if (lookup_version(k % 200, text.c_str()) != 0) _exit(3);
      }
      _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && failed++ == 0)
      ADD_FAILURE() << "child: "
                    << (WIFEXITED(status) ? "exit status " : "signal ")
                    << (WIFEXITED(status) ? WEXITSTATUS(status)
                                          : WTERMSIG(status));
  }
  stop = true;
  for (std::thread &t : threads) t.join();
  rebuilder.join();
  EXPECT_EQ(failed, 0);
}

// A child forked while threads of the parent were inside the cache's
// critical sections (their marks put on here, as such threads leave them):
// its one thread publishes the images it loads, so that two states share
// one, and no publish waits for a reader that is not there. Three rebuilds,
// so that readers of both sides of a slot are waited for.
TEST_F(Image, ChildForkedInsideTheCriticalSectionsPublishes) {
#ifndef SERVDB_ASSERTS
  GTEST_SKIP() << "the marks are set through a hook of the test builds";
#else
  TempDir dir;
  const std::string path = dir.file("db"), text = dir.file("text");
  write_file(text, version_text(0, 20));
  build(text, path);
  ASSERT_EQ(lookup_version(3, path.c_str()), 0);
  _servent_image_test_marks(true);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10 * kScale * SERVDB_TEST_TIME_SCALE);  // a publish that waits on
    for (int v = 1; v <= 3; ++v) {
      write_file(text, version_text(v, 20));
      build(text, path);
      struct servent_data a = {}, b = {};
      if (servent_open(&a, path.c_str()) != 0 ||
          servent_open(&b, path.c_str()) != 0)
        _exit(1);
      bool shared = a.cdb == b.cdb;
      endservent_r(&a);
      endservent_r(&b);
      if (!shared) _exit(2);
      if (lookup_version(3, path.c_str()) != v) _exit(3);
    }
    _exit(0);
  }
  _servent_image_test_marks(false);
  ASSERT_GE(pid, 0);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? "exit status " : "signal ")
      << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  EXPECT_EQ(lookup_version(3, path.c_str()), 3);
#endif
}

// The process's mappings, and of them those of files under `dir` or of the
// default database.
struct Maps {
  int all = 0, files = 0;
};
Maps mappings(const std::string &dir) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  Maps n;
  while (std::getline(maps, line)) {
    ++n.all;
    n.files += line.find(dir) != std::string::npos ||
               line.find(kDb) != std::string::npos;
  }
  return n;
}

// 100,000 fresh-state calls with a rebuild every 2,000, on databases of 20
// and 2,000 entries: the process's mappings stay as they were, and none is
// of a database file.
TEST_F(Image, MappingsStayBoundedOverManyCalls) {
  TempDir dir;
  const std::string path = dir.file("db");
  replace_file(kText, version_text(0, 2000));
  build(kText, kDb);
  write_file(dir.file("big0"), version_text(0, 2000));
  write_file(dir.file("big1"), version_text(1, 2000));
  write_file(dir.file("small"), version_text(1, 20));
  build(dir.file("big0"), path);
  build(dir.file("small"), dir.file("small.cdb"));
  lookup_version(0);
  lookup_version(0, path.c_str());
  const Maps base = mappings(dir.path());
  Maps most = base;
  auto note = [&] {
    Maps now = mappings(dir.path());
    most.all = std::max(most.all, now.all);
    most.files = std::max(most.files, now.files);
  };
  const int calls = 100000 / kScale;
  for (int k = 0; k < calls; ++k) {
    if (k % 2000 == 1999) {
      build(dir.file(k / 2000 % 2 ? "big0" : "big1"), path);
      replace_file(kText, version_text(k / 2000 % 2, 2000));
      build(kText, kDb);
      note();
    }
    switch (k % 3) {
      case 0:
        ASSERT_GE(lookup_version(k % 2000), 0) << k;
        break;
      case 1:
        ASSERT_GE(lookup_version(k % 2000, path.c_str()), 0) << k;
        break;
      case 2:
        ASSERT_EQ(lookup_version(k % 20, dir.file("small.cdb").c_str()), 1);
        break;
    }
  }
  note();
  // No database is mapped, whatever its size.
  EXPECT_EQ(base.files, 0);
  EXPECT_EQ(most.files, 0);
  EXPECT_LE(most.all, base.all + kMapSlack)
      << "mappings grew from " << base.all;
}

}  // namespace
