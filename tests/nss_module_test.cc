// The name-service module's entry points, called directly as the system
// calls them: the buffer contract, the answers by database state, and
// enumeration. The module is a copy whose default locations lie in the build
// tree; it is loaded with dlopen, as the system loads it.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <nss.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

// Memory that runs out at a chosen allocation: the test replaces malloc,
// calloc and realloc, and the module's calls reach these. A sanitizer owns
// malloc, so there the test is skipped.
static long alloc_countdown;  // the allocation that fails, counted down
static bool alloc_failed;     // whether it came

#ifndef SERVDB_TEST_SANITIZER
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

static bool alloc_fails() {
  if (alloc_countdown <= 0 || --alloc_countdown != 0) return false;
  alloc_failed = true;
  errno = ENOMEM;
  return true;
}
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

using servdb_test::set_mtime;
using servdb_test::show;
using servdb_test::write_file;

const std::string kText = SERVDB_NSS_OWN "/services";
const std::string kDb = SERVDB_NSS_OWN "/services.cdb";
const std::string kFixture = SERVDB_TEST_DATA "/services.fixture";

using ByName = enum nss_status (*)(const char *, const char *, struct servent *,
                                   char *, size_t, int *);
using ByPort = enum nss_status (*)(int, const char *, struct servent *, char *,
                                   size_t, int *);
using SetEnt = enum nss_status (*)(int);
using GetEnt = enum nss_status (*)(struct servent *, char *, size_t, int *);
using EndEnt = enum nss_status (*)(void);

struct Module {
  void *handle = nullptr;
  ByName byname = nullptr;
  ByPort byport = nullptr;
  SetEnt setent = nullptr;
  GetEnt getent = nullptr;
  EndEnt endent = nullptr;

  Module() {
    handle = dlopen(SERVDB_NSS_OWN "/libnss_servdb.so.2", RTLD_NOW);
    if (handle == nullptr) return;
    byname =
        reinterpret_cast<ByName>(dlsym(handle, "_nss_servdb_getservbyname_r"));
    byport =
        reinterpret_cast<ByPort>(dlsym(handle, "_nss_servdb_getservbyport_r"));
    setent = reinterpret_cast<SetEnt>(dlsym(handle, "_nss_servdb_setservent"));
    getent =
        reinterpret_cast<GetEnt>(dlsym(handle, "_nss_servdb_getservent_r"));
    endent = reinterpret_cast<EndEnt>(dlsym(handle, "_nss_servdb_endservent"));
  }
};

Module &module() {
  static Module m;
  return m;
}

// servdb build in the own copy's folder; the next lookup looks at the new
// file even where the text answered just before.
void build_db() {
  servdb_test::build_db(kText, kDb);
  servdb_test::wait_for_database_look();
}

// The fixture's entries in file order, through servdb's own enumeration of
// the text: what the module's enumeration must list.
std::vector<std::string> fixture_entries() {
  std::vector<std::string> all;
  struct servent_data sd = {};
  struct servent se;
  if (servent_open(&sd, kFixture.c_str()) != 0) return all;
  while (getservent_r(&se, &sd) != nullptr) all.push_back(show(&se));
  endservent_r(&sd);
  return all;
}

class NssModule : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(module().handle, nullptr) << dlerror();
    std::filesystem::create_directories(SERVDB_NSS_OWN);
    std::filesystem::remove(kDb);
    std::filesystem::copy_file(
        kFixture, kText, std::filesystem::copy_options::overwrite_existing);
    set_mtime(kText, 1000000000);
    build_db();
  }
  void TearDown() override {
    module().endent();
    std::filesystem::remove(kDb);
    std::filesystem::remove(kText);
  }

  // A lookup by name with a large buffer: its status and the entry.
  std::pair<enum nss_status, std::string> byname(const char *name,
                                                 const char *proto,
                                                 int *err = nullptr) {
    struct servent se;
    char buf[4096];
    int e = 0;
    enum nss_status st = module().byname(name, proto, &se, buf, sizeof buf, &e);
    if (err != nullptr) *err = e;
    return {st, st == NSS_STATUS_SUCCESS ? show(&se) : "-"};
  }
};

TEST_F(NssModule, ExportsOnlyTheEntryPoints) {
  Module &m = module();
  EXPECT_NE(m.byname, nullptr);
  EXPECT_NE(m.byport, nullptr);
  EXPECT_NE(m.setent, nullptr);
  EXPECT_NE(m.getent, nullptr);
  EXPECT_NE(m.endent, nullptr);
  for (const char *name :
       {"_getservbyname_r", "getservbyname_r", "_setservent_r", "setservent_r",
        "_servent_open", "_getservent_r", "_endservent_r", "_servent_close",
        "_servent_parsedb", "_cdbr_open", "_cdbr_find"}) {
    // The search also covers the module's dependencies: the C library has
    // some of these names itself. None may be the module's.
    void *p = dlsym(m.handle, name);
    Dl_info found, ours;
    ASSERT_NE(dladdr(reinterpret_cast<void *>(m.byname), &ours), 0);
    if (p != nullptr) {
      ASSERT_NE(dladdr(p, &found), 0);
      EXPECT_NE(found.dli_fbase, ours.dli_fbase) << name;
    }
  }
}

TEST_F(NssModule, AnswersFromTheCurrentDatabase) {
  struct Case {
    const char *name, *proto;
    enum nss_status status;
    const char *entry;
  } cases[] = {
      {"http", "tcp", NSS_STATUS_SUCCESS, "http 80/tcp www www-http"},
      {"www", nullptr, NSS_STATUS_SUCCESS, "http 80/tcp www www-http"},
      {"www", "udp", NSS_STATUS_SUCCESS, "http 80/udp www www-http"},
      {"multi", "ddp", NSS_STATUS_SUCCESS, "multi 1003/ddp"},
      {"p", nullptr, NSS_STATUS_SUCCESS,
       "multi 1003/tcp a b c d e f g h i j k l m n o p"},
      {"zero", "udp", NSS_STATUS_SUCCESS, "zero 0/udp"},
      {"http", "sctp", NSS_STATUS_NOTFOUND, "-"},
      {"nosuch", nullptr, NSS_STATUS_NOTFOUND, "-"},
      {"malformed", nullptr, NSS_STATUS_NOTFOUND, "-"},
      {"", nullptr, NSS_STATUS_NOTFOUND, "-"},
  };
  for (const Case &c : cases) {
    int err = 0;
    auto [st, entry] = byname(c.name, c.proto, &err);
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_EQ(entry, c.entry) << c.name;
    if (st == NSS_STATUS_NOTFOUND) {
      EXPECT_EQ(err, ENOENT) << c.name;
    }
  }
}

// Too small a buffer answers ERANGE and leaves every byte of it alone; from
// the first size that fits, every larger one fits, and the entry lies
// inside the buffer with its alias pointers aligned. At every alignment of
// the buffer's start.
// By port, in network byte order as the system passes it: the first entry
// with that port (and protocol), as the text form answers.
TEST_F(NssModule, AnswersByPort) {
  struct Case {
    int port;
    const char *proto;
    enum nss_status status;
    const char *entry;
  } cases[] = {
      {80, nullptr, NSS_STATUS_SUCCESS, "http 80/tcp www www-http"},
      {80, "udp", NSS_STATUS_SUCCESS, "http 80/udp www www-http"},
      {1003, "ddp", NSS_STATUS_SUCCESS, "multi 1003/ddp"},
      {0, "udp", NSS_STATUS_SUCCESS, "zero 0/udp"},
      {65535, nullptr, NSS_STATUS_SUCCESS, "last 65535/udp end"},
      {80, "sctp", NSS_STATUS_NOTFOUND, "-"},
      {99999 & 0xffff, nullptr, NSS_STATUS_NOTFOUND, "-"},
      {2, nullptr, NSS_STATUS_NOTFOUND, "-"},
  };
  for (const Case &c : cases) {
    struct servent se;
    char buf[4096];
    int err = 0;
    enum nss_status st = module().byport(htons(uint16_t(c.port)), c.proto, &se,
                                         buf, sizeof buf, &err);
    EXPECT_EQ(st, c.status) << c.port;
    EXPECT_EQ(st == NSS_STATUS_SUCCESS ? show(&se) : "-", c.entry) << c.port;
    if (st == NSS_STATUS_NOTFOUND) {
      EXPECT_EQ(err, ENOENT) << c.port;
    }
  }
  struct servent se;
  char small[8];
  int err = 0;
  EXPECT_EQ(module().byport(htons(80), "tcp", &se, small, sizeof small, &err),
            NSS_STATUS_TRYAGAIN);
  EXPECT_EQ(err, ERANGE);
}

TEST_F(NssModule, CopiesIntoTheCallersBufferOrAsksForALargerOne) {
  const std::string want = "multi 1003/tcp a b c d e f g h i j k l m n o p";
  for (size_t shift = 0; shift < alignof(char *); ++shift) {
    size_t fits = 0;
    for (size_t len = 0; len <= 512; ++len) {
      std::vector<char> mem(len + 64, '\xa5');
      char *buf = mem.data() + 16 + shift;
      struct servent se = {};
      int err = 0;
      enum nss_status st = module().byname("multi", "tcp", &se, buf, len, &err);
      if (st == NSS_STATUS_TRYAGAIN) {
        ASSERT_EQ(fits, 0u) << "len " << len << " after " << fits << " fit";
        ASSERT_EQ(err, ERANGE);
        ASSERT_EQ(std::string(mem.data(), mem.size()),
                  std::string(mem.size(), '\xa5'))
            << "len " << len;
        continue;
      }
      ASSERT_EQ(st, NSS_STATUS_SUCCESS) << "len " << len;
      if (fits == 0) fits = len;
      EXPECT_EQ(show(&se), want);
      for (size_t i = 0; i < mem.size(); ++i)
        if (mem.data() + i < buf || mem.data() + i >= buf + len) {
          ASSERT_EQ(mem[i], '\xa5') << "byte " << i << " of len " << len;
        }
      auto inside = [&](const void *p) { return p >= buf && p < buf + len; };
      EXPECT_TRUE(inside(se.s_name) && inside(se.s_proto) &&
                  inside(se.s_aliases));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(se.s_aliases) % alignof(char *),
                0u);
      for (char **a = se.s_aliases; *a != nullptr; ++a) EXPECT_TRUE(inside(*a));
    }
    // 17 pointers, then "multi", "tcp" and 16 one-letter aliases.
    size_t exact = 17 * sizeof(char *) + 6 + 4 + 16 * 2;
    EXPECT_GE(fits, exact);
    EXPECT_LT(fits, exact + alignof(char *));
  }
}

// With no current database every entry point says "unavailable", so that
// the system asks the next source: with errno ENOENT when the database was
// refused at open, EIO for the lookup that met a damaged block behind a
// sound header (the database is then left until it changes).
TEST_F(NssModule, UnavailableUnlessTheDatabaseIsCurrent) {
  struct Case {
    const char *what;
    void (*spoil)();
    int err = ENOENT;
  } cases[] = {
      {"missing", [] { std::filesystem::remove(kDb); }},
      {"stale, text edited",
       [] {
         write_file(kText, "echo 7/tcp\n");
         set_mtime(kText, 1000000000);
       }},
      {"stale, same size and time",
       [] {
         std::string text = servdb_test::read_file(kText);
         text[text.find("7/tcp")] = '8';
         write_file(kText, text);
         set_mtime(kText, 1000000000);
       }},
      {"damaged",
       [] {
         std::filesystem::resize_file(kDb, std::filesystem::file_size(kDb) - 1);
       }},
      {"a bit flipped in a record",
       [] {
         // echo/tcp's record: [port, 2 bytes][3]tcp[0][4]echo[0]; its port
         // 7 becomes 6.
         std::string img = servdb_test::read_file(kDb);
         size_t at = img.find(std::string("\x03tcp\0\x04" "echo\0", 11));
         ASSERT_NE(at, std::string::npos);
         img[at - 1] = char(img[at - 1] ^ 1);
         write_file(kDb, img);
       },
       EIO},
      {"a bit flipped in the header",
       [] {
         std::string img = servdb_test::read_file(kDb);
         img[48] = char(img[48] ^ 1);  // the seed
         write_file(kDb, img);
       }},
      {"not a database", [] { write_file(kDb, "echo 7/tcp\n"); }},
      {"a folder",
       [] {
         std::filesystem::remove(kDb);
         std::filesystem::create_directory(kDb);
       }},
  };
  for (const Case &c : cases) {
    SetUp();
    c.spoil();
    int err = 0;
    EXPECT_EQ(byname("echo", "tcp", &err).first, NSS_STATUS_UNAVAIL) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    struct servent se;
    char buf[1024];
    EXPECT_EQ(module().byport(htons(7), nullptr, &se, buf, sizeof buf, &err),
              NSS_STATUS_UNAVAIL)
        << c.what;
    EXPECT_EQ(module().setent(0), NSS_STATUS_UNAVAIL) << c.what;
    EXPECT_EQ(module().getent(&se, buf, sizeof buf, &err), NSS_STATUS_UNAVAIL)
        << c.what;
    module().endent();
    std::filesystem::remove_all(kDb);
  }
  // Rebuilt, it answers again.
  SetUp();
  EXPECT_EQ(byname("echo", "tcp").first, NSS_STATUS_SUCCESS);
}

// A database found stale is judged again only when it changes: while it
// stands, `files` answers from the services file whatever that holds, so
// the module does not look at the text, and looks at the database file once
// per 10 ms. A rebuilt or removed database shows at the first call after
// that, and a current one still sees every edit of the text. (The library's
// own fresh states still follow the text: Image tests.)
TEST_F(NssModule, StaleDatabaseIsJudgedAgainWhenItChanges) {
  const std::string built = servdb_test::read_file(kText);
  auto stale = [] {
    write_file(kText, "echo 7/tcp\n");
    set_mtime(kText, 1000000001);
  };
  auto put_back = [&] {
    write_file(kText, built);  // the bytes it was built from: current again
    set_mtime(kText, 1000000002);
  };
  EXPECT_EQ(byname("echo", "tcp").first, NSS_STATUS_SUCCESS);
  stale();
  EXPECT_EQ(byname("echo", "tcp").first, NSS_STATUS_UNAVAIL);
  put_back();
  EXPECT_EQ(byname("echo", "tcp").first, NSS_STATUS_UNAVAIL)
      << "the stale verdict was not kept";
  build_db();
  EXPECT_EQ(byname("echo", "tcp").first, NSS_STATUS_SUCCESS);
  stale();
  EXPECT_EQ(byname("echo", "tcp").first, NSS_STATUS_UNAVAIL);
  std::filesystem::remove(kDb);
  EXPECT_EQ(byname("echo", "tcp").first, NSS_STATUS_UNAVAIL);
  put_back();
  build_db();
  EXPECT_EQ(byname("echo", "tcp").first, NSS_STATUS_SUCCESS);
}

// Memory running out at each allocation of a call in turn: the answer is
// the right one or "unavailable" with errno ENOMEM (so that the next source
// answers), never a miss made up.
TEST_F(NssModule, MemoryRunningOutIsUnavailableNotAMiss) {
#ifdef SERVDB_TEST_SANITIZER
  GTEST_SKIP() << "a sanitizer owns malloc";
#endif
  struct servent se;
  char buf[4096];
  int err;
  struct Case {
    const char *what;
    enum nss_status want;
    std::string entry;
    std::function<enum nss_status()> call;
  } cases[] = {
      {"by name", NSS_STATUS_SUCCESS, "http 80/tcp www www-http",
       [&] {
         return module().byname("www", "tcp", &se, buf, sizeof buf, &err);
       }},
      // More names than a fresh state holds: the lookup itself allocates.
      {"by name, many aliases", NSS_STATUS_SUCCESS,
       "multi 1003/tcp a b c d e f g h i j k l m n o p",
       [&] {
         return module().byname("multi", "tcp", &se, buf, sizeof buf, &err);
       }},
      {"by port", NSS_STATUS_SUCCESS, "multi 1003/ddp",
       [&] {
         return module().byport(htons(1003), "ddp", &se, buf, sizeof buf, &err);
       }},
      {"a miss", NSS_STATUS_NOTFOUND, "",
       [&] {
         return module().byname("nosuch", nullptr, &se, buf, sizeof buf, &err);
       }},
      // A setservent that fails (it has no errno to give) leaves the
      // listing to open the database itself.
      {"listing", NSS_STATUS_SUCCESS, fixture_entries().at(0),
       [&] {
         module().endent();
         module().setent(0);
         return module().getent(&se, buf, sizeof buf, &err);
       }},
      {"listing without setservent", NSS_STATUS_SUCCESS,
       fixture_entries().at(0),
       [&] {
         module().endent();
         return module().getent(&se, buf, sizeof buf, &err);
       }},
  };
  for (Case &c : cases) {
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 1000) << c.what;
      alloc_failed = false;
      alloc_countdown = n;
      enum nss_status st = c.call();
      alloc_countdown = 0;
      std::string entry = st == NSS_STATUS_SUCCESS ? show(&se) : "";
      if (!alloc_failed) {
        EXPECT_EQ(st, c.want) << c.what;
        EXPECT_EQ(entry, c.entry) << c.what;
        break;
      }
      if (st == NSS_STATUS_UNAVAIL) {
        EXPECT_EQ(err, ENOMEM) << c.what << ", allocation " << n << " failed";
        continue;
      }
      EXPECT_EQ(st, c.want) << c.what << ", allocation " << n << " failed";
      EXPECT_EQ(entry, c.entry) << c.what << ", allocation " << n << " failed";
    }
  }
}

// The whole database in file order; a buffer too small for an entry loses
// nothing, the retry returns that entry; setservent starts over.
TEST_F(NssModule, EnumeratesInFileOrderAndRetriesTheSameEntry) {
  const std::vector<std::string> want = fixture_entries();
  ASSERT_GT(want.size(), 10u);
  for (size_t small : {0, 1, 40, 100}) {
    ASSERT_EQ(module().setent(0), NSS_STATUS_SUCCESS);
    std::vector<std::string> got;
    int tries = 0;
    for (;;) {
      struct servent se;
      char buf[4096];
      int err = 0;
      // Every other entry first with the small buffer.
      bool first = tries++ % 2 == 0;
      enum nss_status st =
          module().getent(&se, buf, first ? small : sizeof buf, &err);
      if (st == NSS_STATUS_TRYAGAIN) {
        ASSERT_EQ(err, ERANGE);
        continue;
      }
      if (st == NSS_STATUS_NOTFOUND) {
        EXPECT_EQ(err, ENOENT);
        break;
      }
      ASSERT_EQ(st, NSS_STATUS_SUCCESS);
      got.push_back(show(&se));
      ASSERT_LE(got.size(), want.size());
    }
    EXPECT_EQ(got, want) << "small buffer " << small;
    // At the end it stays at the end.
    struct servent se;
    char buf[1024];
    int err;
    EXPECT_EQ(module().getent(&se, buf, sizeof buf, &err), NSS_STATUS_NOTFOUND);
  }
  // Without setservent, after endservent: from the start.
  module().endent();
  struct servent se;
  char buf[1024];
  int err;
  ASSERT_EQ(module().getent(&se, buf, sizeof buf, &err), NSS_STATUS_SUCCESS);
  EXPECT_EQ(show(&se), want[0]);
  // A database rebuilt mid-way is seen from the next setservent on.
  write_file(kText, "only 1/tcp\n");
  build_db();
  ASSERT_EQ(module().getent(&se, buf, sizeof buf, &err), NSS_STATUS_SUCCESS);
  EXPECT_EQ(show(&se), want[1]);
  ASSERT_EQ(module().setent(1), NSS_STATUS_SUCCESS);
  ASSERT_EQ(module().getent(&se, buf, sizeof buf, &err), NSS_STATUS_SUCCESS);
  EXPECT_EQ(show(&se), "only 1/tcp");
  EXPECT_EQ(module().getent(&se, buf, sizeof buf, &err), NSS_STATUS_NOTFOUND);
}

// An entry held back by a buffer too small is the enumeration's: once it
// ends (endservent, or setservent starting over), the next getservent
// returns the first entry, then the second.
TEST_F(NssModule, EndingTheEnumerationDropsTheEntryHeldBack) {
  const std::vector<std::string> want = fixture_entries();
  ASSERT_GT(want.size(), 2u);
  for (bool restart : {false, true}) {
    ASSERT_EQ(module().setent(0), NSS_STATUS_SUCCESS);
    struct servent se;
    char buf[1024];
    int err = 0;
    ASSERT_EQ(module().getent(&se, buf, sizeof buf, &err), NSS_STATUS_SUCCESS);
    ASSERT_EQ(module().getent(&se, buf, 1, &err), NSS_STATUS_TRYAGAIN);
    if (restart) {
      ASSERT_EQ(module().setent(0), NSS_STATUS_SUCCESS);
    } else {
      module().endent();
    }
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(module().getent(&se, buf, sizeof buf, &err), NSS_STATUS_SUCCESS)
          << "restart " << restart;
      EXPECT_EQ(show(&se), want[i]) << "restart " << restart;
    }
    module().endent();
  }
}

}  // namespace
