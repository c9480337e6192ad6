// Which form a fresh state opens at the default locations. This suite is
// linked against primitives whose defaults point into its own folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

// Memory that runs out at a chosen allocation: the C library's allocator
// behind entry points that can fail (not under a sanitizer, which owns
// malloc).
#ifndef SERVDB_TEST_SANITIZER
namespace {
std::atomic<long> alloc_fail_at{0};  // 0: none; else the Nth call fails
std::atomic<long> alloc_calls{0};
bool alloc_fails() {
  if (alloc_fail_at.load(std::memory_order_relaxed) == 0) return false;
  if (++alloc_calls != alloc_fail_at.load(std::memory_order_relaxed))
    return false;
  errno = ENOMEM;
  return true;
}
}  // namespace
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n) { return alloc_fails() ? nullptr : __libc_malloc(n); }
void *calloc(size_t n, size_t size) {
  return alloc_fails() ? nullptr : __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  return alloc_fails() ? nullptr : __libc_realloc(p, n);
}
}
#endif

namespace {

using servdb_test::read_file;
using servdb_test::set_mtime;
using servdb_test::write_file;

const std::string kText = SERVDB_TEST_SERVICES;
const std::string kDb = SERVDB_TEST_DATABASE;

// servdb build at the default locations; the next lookup looks at the new
// file even where the text answered just before.
void build_db() {
  servdb_test::build_db(kText, kDb);
  servdb_test::wait_for_database_look();
}

// The form a fresh state opens, and the port it finds for "svc".
int opened_form(int *port = nullptr) {
  struct servent_data sd = {};
  struct servent se;
  int form = setservent_r(1, &sd) == 0
                 ? sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE)
                 : 0;
  if (port != nullptr) {
    struct servent *r = getservbyname_r("svc", "tcp", &se, &sd);
    *port = r ? ntohs(uint16_t(r->s_port)) : -1;
  }
  endservent_r(&sd);
  return form;
}

class Defaults : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(
        std::filesystem::path(kDb).parent_path());
    std::filesystem::remove(kDb);
    write_file(kText, "svc 1/tcp\n");
    set_mtime(kText, 1000000000);
  }
  void TearDown() override {
    std::filesystem::remove(kDb);
    std::filesystem::remove_all(kText);
  }
};

TEST_F(Defaults, ChoosesTheCurrentDatabaseElseTheText) {
  EXPECT_EQ(opened_form(), SERVENT_PLAINFILE);  // no database yet
  build_db();
  int port;
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  EXPECT_EQ(port, 1);

  // Edited text, database not rebuilt: the text answers until it is.
  write_file(kText, "svc 22/tcp\n");
  set_mtime(kText, 1000000000);  // same time, other size
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 22);
  write_file(kText, "svc 33/tcp\n");  // same size, other time
  set_mtime(kText, 1000000001);
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 33);
  build_db();
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  EXPECT_EQ(port, 33);

  // No text file: the database alone.
  std::filesystem::remove(kText);
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  EXPECT_EQ(port, 33);
}

// While the text answers, the database file is looked at once per 10 ms;
// a services file gone meanwhile makes the open look at once, so that a
// database built just before answers alone, as it would have anyway.
// The database is built aside and moved in, so that the last look is
// recent: a round that took 5 ms or more (a loaded machine) is tried again.
TEST_F(Defaults, ServicesFileGoneLooksAtTheDatabaseAtOnce) {
  servdb_test::build_db(kText, kDb + ".new");
  for (int round = 0; round < 20; ++round) {
    write_file(kText, "svc 1/tcp\n");
    std::filesystem::remove(kDb);
    servdb_test::wait_for_database_look();
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(opened_form(), SERVENT_PLAINFILE);  // looks: no database
    std::filesystem::copy_file(kDb + ".new", kDb);
    std::filesystem::remove(kText);
    int port;
    EXPECT_EQ(opened_form(&port), SERVENT_CDB);
    EXPECT_EQ(port, 1);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if ((t1.tv_sec - t0.tv_sec) * 1000000000L + t1.tv_nsec - t0.tv_nsec <
        5000000L)
      break;
  }
  std::filesystem::remove(kDb + ".new");
}

// The identity: any write changes the ctime, so an edit that keeps the size
// and restores the mtime shows; the same bytes written anew (cp -p, a
// restored backup) keep the database, by its digest.
TEST_F(Defaults, SameSizeEditWithRestoredMtimeUsesTheText) {
  build_db();
  int port;
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  write_file(kText, "svc 9/tcp\n");  // same size, same mtime after this
  set_mtime(kText, 1000000000);
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 9);

  write_file(kText, "svc 1/tcp\n");  // the bytes it was built from
  set_mtime(kText, 1000000000);
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  EXPECT_EQ(port, 1);
  // Another file of those bytes, in place of the first (a new inode).
  write_file(kText + ".new", "svc 1/tcp\n");
  std::filesystem::rename(kText + ".new", kText);
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  // Another mtime, another size: stale without reading.
  write_file(kText, "svc 12/tcp\n");
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 12);
}

// Descriptors or memory out while the database is judged say what the
// process lacked, not what the file is: the next call, with them back, takes
// the database up. Each round makes the call judge anew: the services file
// touched (the digest keeps the database current), the database another
// file of the same bytes.
TEST_F(Defaults, PassingOpenFailureIsNotTheDatabasesVerdict) {
  build_db();
  const std::string bytes = read_file(kDb);
  ASSERT_EQ(opened_form(), SERVENT_CDB);
  time_t touched = 1000000000;
  auto judge_anew = [&] {
    set_mtime(kText, ++touched);
    write_file(kDb + ".new", bytes);
    std::filesystem::rename(kDb + ".new", kDb);
  };

  // Descriptors out: the lowest free one is the limit.
  judge_anew();
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit low = lim;
  low.rlim_cur = rlim_t(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct servent_data sd = {};
  int opened = setservent_r(1, &sd);
  int error = _servent_error(&sd);
  endservent_r(&sd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(opened, -1);
  EXPECT_EQ(error, EMFILE);
  EXPECT_EQ(opened_form(), SERVENT_CDB) << "after EMFILE";
  // One left: the database opens, the services file read for its digest
  // does not.
  judge_anew();
  low.rlim_cur = rlim_t(lowest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  opened_form();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(opened_form(), SERVENT_CDB) << "after EMFILE for the digest";

#ifndef SERVDB_TEST_SANITIZER
  // Memory out at each allocation of the call in turn.
  for (long n = 1;; ++n) {
    judge_anew();
    alloc_calls = 0;
    alloc_fail_at = n;
    opened_form();
    alloc_fail_at = 0;
    EXPECT_EQ(opened_form(), SERVENT_CDB) << "after allocation " << n;
    if (alloc_calls < n) break;
  }
#endif
}

// A database of the format before this one is never used: the text is.
TEST_F(Defaults, OldFormatDatabaseIsPassedOver) {
  build_db();
  std::string bytes = read_file(kDb);
  bytes[4] = 1;  // version 1
  write_file(kDb, bytes);
  EXPECT_EQ(opened_form(), SERVENT_PLAINFILE);
}

// The database is current only while the text has the size and the
// modification time, to the nanosecond, that it was built from.
TEST_F(Defaults, StalenessComparesSizeSecondsAndNanoseconds) {
  write_file(kText, "svc 11/tcp\n");
  set_mtime(kText, 1000000000, 123456789);
  build_db();
  int port;
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);  // the nanoseconds recorded
  EXPECT_EQ(port, 11);
  struct {
    const char *text;  // the edit
    time_t sec;
    long nsec;
    int form;
  } cases[] = {
      // Same size: only the time tells.
      {"svc 22/tcp\n", 1000000000, 123456788, SERVENT_PLAINFILE},
      {"svc 22/tcp\n", 1000000001, 123456789, SERVENT_PLAINFILE},
      {"svc 222/tcp\n", 1000000000, 123456789, SERVENT_PLAINFILE},  // size
      {"svc 11/tcp\n", 1000000000, 123456789, SERVENT_CDB},         // as built
  };
  for (const auto &c : cases) {
    write_file(kText, c.text);
    set_mtime(kText, c.sec, c.nsec);
    EXPECT_EQ(opened_form(&port), c.form) << c.text << c.sec << "." << c.nsec;
    if (c.form == SERVENT_PLAINFILE) {
      EXPECT_NE(port, 11) << c.text;
    }
  }
}

// A services text that cannot be read ends the scan as a failure that the
// state keeps, not as "no entry".
TEST_F(Defaults, ReadErrorOfTheTextIsKept) {
  struct {
    std::function<void()> make;
    int error;
  } cases[] = {
      {[] {
         std::filesystem::remove(kText);
         std::filesystem::create_directory(kText);
       },
       EISDIR},
      {[] {
         std::filesystem::remove_all(kText);
         std::filesystem::create_symlink("/proc/self/mem", kText);
       },
       EIO},
  };
  for (const auto &c : cases) {
    c.make();
    struct servent_data sd = {};
    struct servent se;
    ASSERT_EQ(setservent_r(1, &sd), 0);
    EXPECT_EQ(getservent_r(&se, &sd), nullptr);
    EXPECT_EQ(_servent_error(&sd), c.error);
    EXPECT_EQ(getservbyname_r("svc", nullptr, &se, &sd), nullptr);
    EXPECT_EQ(_servent_error(&sd), c.error);
    endservent_r(&sd);
    std::filesystem::remove_all(kText);
  }
}

TEST_F(Defaults, DamagedDatabaseIsPassedOver) {
  build_db();
  std::string bytes = read_file(kDb);
  bytes[5] ^= 0x40;  // version
  write_file(kDb, bytes);
  int port;
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 1);
  write_file(kDb, "");
  EXPECT_EQ(opened_form(), SERVENT_PLAINFILE);
}

TEST_F(Defaults, NothingToOpen) {
  std::filesystem::remove(kText);
  EXPECT_EQ(opened_form(), 0);
  struct servent_data sd = {};
  struct servent se;
  EXPECT_EQ(getservbyname_r("svc", nullptr, &se, &sd), nullptr);
  EXPECT_EQ(getservent_r(&se, &sd), nullptr);
  endservent_r(&sd);
}

// An open that fails says so, whichever call opens: -1, no form, and why.
TEST_F(Defaults, FailedOpenIsReported) {
  servdb_test::TempDir dir;
  const std::string chosen = dir.file("services");
  std::filesystem::remove(kText);
  for (const std::string &path : {std::string(), chosen}) {
    SCOPED_TRACE(path.empty() ? "defaults" : "chosen path");
    struct servent_data sd = {};
    if (!path.empty()) {
      EXPECT_EQ(servent_open(&sd, path.c_str()), -1);
      EXPECT_EQ(_servent_error(&sd), ENOENT);
    }
    for (int stay : {1, 0}) {
      EXPECT_EQ(setservent_r(stay, &sd), -1);
      EXPECT_EQ(sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE), 0);
      EXPECT_EQ(_servent_error(&sd), ENOENT);
    }
    // Once there is something to open, the same state opens it.
    write_file(path.empty() ? kText : path, "svc 1/tcp\n");
    EXPECT_EQ(setservent_r(1, &sd), 0);
    EXPECT_EQ(sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE), SERVENT_PLAINFILE);
    EXPECT_EQ(_servent_error(&sd), 0);
    endservent_r(&sd);
    std::filesystem::remove(kText);
  }
}

// A services file that is there but cannot be looked at (a loop of
// symbolic links, a name too long; as root, unlike permissions, these
// deny) may have changed since the build: the database is not used, and
// the lookup fails with the reason rather than answer from it.
TEST_F(Defaults, UnstattableServicesFileKeepsTheDatabaseOut) {
  struct {
    const char *what;
    std::string target;
    int error;
  } cases[] = {
      {"symbolic link to itself", kText, ELOOP},
      {"link to a name of 300 bytes", std::string(300, 'x'), ENAMETOOLONG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(kText, "svc 1/tcp\n");
    build_db();
    int port;
    ASSERT_EQ(opened_form(&port), SERVENT_CDB);
    std::filesystem::remove(kText);
    std::filesystem::create_symlink(c.target, kText);
    struct stat st;
    ASSERT_EQ(stat(kText.c_str(), &st), -1);
    ASSERT_EQ(errno, c.error);
    EXPECT_EQ(opened_form(&port), 0);
    EXPECT_EQ(port, -1);
    struct servent_data sd = {};
    struct servent se;
    EXPECT_EQ(setservent_r(1, &sd), -1);
    EXPECT_EQ(_servent_error(&sd), c.error);
    EXPECT_EQ(getservbyname_r("svc", "tcp", &se, &sd), nullptr);
    EXPECT_EQ(_servent_error(&sd), c.error);
    endservent_r(&sd);
    std::filesystem::remove(kText);
  }
}

#ifdef SERVDB_BINARY
// `printf TEXT | servdb build -o DATABASE -`, as an administrator runs it.
// `force`: with --force, over a file that is no database.
void build_from_pipe(const std::string &text, bool force = false) {
  servdb_test::TempDir dir;
  servdb_test::Run r = servdb_test::run(
      dir, "/bin/sh",
      {"-c", "printf '%s' \"$1\" | \"$0\" build --quiet $3 -o \"$2\" -",
       SERVDB_BINARY, text, kDb, force ? "--force" : ""});
  ASSERT_EQ(r.status, 0) << r.err;
}

// With the services file gone, the database alone answers, and it is
// looked at again by every open: a process that runs on (one state used
// call after call, and fresh states) sees each rebuild at its next call,
// and nothing once the database is removed or is no database.
TEST_F(Defaults, WithoutServicesFileEachOpenSeesTheDatabaseAsItIs) {
  std::filesystem::remove(kText);
  struct servent_data kept = {};  // not kept open: each lookup opens
  struct servent se;
  auto kept_lookup = [&](const char *name) {
    struct servent *r = getservbyname_r(name, "tcp", &se, &kept);
    return r != nullptr ? ntohs(uint16_t(r->s_port)) : -1;
  };
  struct {
    const char *what;
    std::function<void()> change;
    int svc, added;  // the ports of svc/tcp and added/tcp, -1 for none
  } steps[] = {
      {"first build", [] { build_from_pipe("svc 1/tcp\n"); }, 1, -1},
      {"rebuilt", [] { build_from_pipe("svc 2/tcp\nadded 5/tcp\n"); }, 2, 5},
      {"rebuilt, same size",
       [] { build_from_pipe("svc 3/tcp\nadded 6/tcp\n"); }, 3, 6},
      {"removed", [] { std::filesystem::remove(kDb); }, -1, -1},
      {"built again", [] { build_from_pipe("svc 4/tcp\n"); }, 4, -1},
      {"replaced by a text", [] { write_file(kDb, "svc 9/tcp\n"); }, -1, -1},
      {"built once more", [] { build_from_pipe("svc 7/tcp\n", true); }, 7, -1},
      {"overwritten in place, same size",
       [] {
         // The file seen last (7) gets the bytes of another build (8).
         std::filesystem::rename(kDb, kDb + ".seen");
         build_from_pipe("svc 8/tcp\n");
         std::string next = read_file(kDb);
         std::filesystem::rename(kDb + ".seen", kDb);
         ASSERT_EQ(std::filesystem::file_size(kDb), next.size());
         std::ofstream(kDb, std::ios::binary | std::ios::in) << next;
         // An mtime of its own: the clock may not have ticked since 7.
         set_mtime(kDb, 1000000000);
       },
       8, -1},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(kept_lookup("svc"), step.svc);
    EXPECT_EQ(kept_lookup("added"), step.added);
    int port;
    EXPECT_EQ(opened_form(&port), step.svc == -1 ? 0 : SERVENT_CDB);
    EXPECT_EQ(port, step.svc);
  }
  endservent_r(&kept);
}
#endif

}  // namespace
