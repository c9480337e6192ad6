// Lookups allocate nothing once the state's buffers have grown: the same
// queries, looked up again on a state that stays open, make no heap
// allocation in either form. A counting allocator sees every malloc,
// calloc and realloc of the process, the C library's own among them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {
std::atomic<size_t> allocations{0};
}

// Under a sanitizer that owns malloc, count through its hooks instead.
#ifdef SERVDB_TEST_SANITIZER
// The sanitizer owns malloc; it calls this hook for every allocation. (Its
// runtime exports the call; GCC ships no header for it.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t),
    void (*free_hook)(const volatile void *));
namespace {
void count_malloc(const volatile void *, size_t) {
  allocations.fetch_add(1, std::memory_order_relaxed);
}
void ignore_free(const volatile void *) {}
[[maybe_unused]] const int hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
}  // namespace
#else
// Replaces the C library's allocator entry points with counting ones that
// forward to its own implementation.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}
#endif

namespace {

using servdb_test::TempDir;
using servdb_test::wait_past_change;
using servdb_test::write_file;

struct Query {
  std::string name;
  const char *proto;
  bool found;
};

// Lines that make every buffer of the state grow: a line past any default
// line buffer, more aliases than the first alias array holds, and a name too
// long for a keyed record (the compiled form's long record layout); then
// enough lines that the text form refills its buffer on the way to the last.
std::string fixture(std::vector<Query> *queries) {
  std::string many = "many 2/udp";
  for (int i = 0; i < 40; ++i) many += " m" + std::to_string(i);
  std::string wide = "wide 3/tcp";
  while (wide.size() < 3000) wide += " w" + std::to_string(wide.size());
  std::string longname(300, 'n');
  std::string filler;
  for (int i = 0; i < 2000; ++i)
    filler += "filler" + std::to_string(i) + "\t" + std::to_string(i) +
              "/udp\tf" + std::to_string(i) + "\t# padding\n";
  *queries = {
      {"echo", "tcp", true},      {"echo", nullptr, true},
      {"ping", "udp", true},      {"m39", "udp", true},
      {"m39", nullptr, true},     {"w10", "tcp", true},
      {"wide", "tcp", true},      {"last", "tcp", true},
      {"longalias", "tcp", true}, {"f1999", "udp", true},
      {"echo", "sctp", false},    {"nosuch", nullptr, false},
      {"nosuch", "tcp", false},   {std::string(200, 'x'), "tcp", false},
  };
  return "# services for the allocation test\n"
         "echo\t7/tcp\n"
         "echo\t7/udp\n"
         "pong\t8/udp\tping\t# comment\r\n" +
         many + "\n" + wide + "\n" + longname + " 4/tcp longalias\n" + filler +
         "last\t5/tcp\n";
}

// A lookup on a fresh state opened on `path`, released after it.
bool fresh_lookup(const std::string &path, const char *name,
                  const char *proto) {
  struct servent_data sd = {};
  struct servent se;
  bool found = servent_open(&sd, path.c_str()) == 0 &&
               getservbyname_r(name, proto, &se, &sd) != nullptr;
  endservent_r(&sd);
  return found;
}

class NoAllocation : public testing::TestWithParam<bool> {};

TEST_P(NoAllocation, RepeatedLookupsOnAnOpenState) {
  const bool compiled = GetParam();
  {
    // The counter sees allocations made by the C library.
    size_t before = allocations.load();
    void *(*volatile alloc)(size_t) = malloc;
    free(alloc(32));
    ASSERT_GT(allocations.load(), before) << "counting allocator not in use";
  }

  TempDir dir;
  std::vector<Query> queries;
  std::string text = fixture(&queries);
  std::string path = dir.file("services");
  write_file(path, text);
  if (compiled) {
    path = dir.file("services.cdb");
    servdb_test::build_db_text(text, path);
  }

  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, path.c_str()), 0);
  struct servent se;
  auto run_all = [&] {
    for (const Query &q : queries) {
      bool found =
          getservbyname_r(q.name.c_str(), q.proto, &se, &sd) != nullptr;
      EXPECT_EQ(found, q.found) << q.name << "/" << (q.proto ? q.proto : "");
    }
  };
  run_all();  // the buffers grow here
  size_t before = allocations.load();
  for (int round = 0; round < 3; ++round) run_all();
  EXPECT_EQ(allocations.load() - before, 0u);
  endservent_r(&sd);
}

// A fresh state per lookup, as most callers make it, on a compiled database
// the process already holds, every block of it read once (a block is read
// the first time a lookup needs it, into an allocation of its own): one
// allocation (the state's private part, in which its first buffers lie),
// and more only for an entry that outgrows them.
TEST(FreshState, OneAllocationPerLookup) {
  TempDir dir;
  std::vector<Query> queries;
  std::string text = fixture(&queries);
  std::string path = dir.file("services.cdb");
  servdb_test::build_db_text(text, path);
  auto fresh = [&](const char *name, const char *proto) {
    return fresh_lookup(path, name, proto);
  };
  ASSERT_TRUE(fresh("echo", "tcp"));  // the process opens the database here
  // Every block read: the slots and records by every lookup, the index by
  // an enumeration.
  for (const Query &q : queries) fresh(q.name.c_str(), q.proto);
  for (const char *name : {"echo", "ping", "last", "m39"}) fresh(name, nullptr);
  struct servent_data sd = {};
  ASSERT_EQ(servent_open(&sd, path.c_str()), 0);
  struct servent se;
  while (getservent_r(&se, &sd) != nullptr) {
  }
  EXPECT_EQ(_servent_error(&sd), 0);
  endservent_r(&sd);
  for (const char *name : {"echo", "ping", "last"}) {
    size_t before = allocations.load();
    EXPECT_TRUE(fresh(name, nullptr)) << name;
    EXPECT_EQ(allocations.load() - before, 1u) << name;
  }
  // 41 names: the alias array moves to the heap, and stays right.
  size_t before = allocations.load();
  EXPECT_TRUE(fresh("m39", "udp"));
  EXPECT_EQ(allocations.load() - before, 2u);
}

// The same with the services text, which the process holds as it holds a
// database: nothing is read. Each entry the scan passes is copied into the
// state, whose first buffers are grown at the open, once, when the file's
// widest entry outgrows them: here a 3,000-byte line and 40 aliases, so
// three allocations for every lookup; a file of narrow entries, one.
TEST(FreshState, OneAllocationPerTextLookup) {
  TempDir dir;
  std::vector<Query> queries;
  std::string wide = fixture(&queries), narrow;
  for (int i = 0; i < 300; ++i)
    narrow += "svc" + std::to_string(i) + "\t" + std::to_string(i + 1) +
              "/tcp\ta" + std::to_string(i) + " b" + std::to_string(i) + "\n";
  std::vector<Query> narrow_queries = {
      {"svc0", "tcp", true}, {"b299", nullptr, true}, {"nosuch", "tcp", false}};
  struct Case {
    std::string text;
    const std::vector<Query> &queries;
    size_t allocations;
  };
  for (const Case &c :
       {Case{wide, queries, 3}, Case{narrow, narrow_queries, 1}}) {
    std::string path = dir.file("services" + std::to_string(c.allocations));
    write_file(path, c.text);
    wait_past_change(path);
    auto fresh = [&](const char *name, const char *proto) {
      return fresh_lookup(path, name, proto);
    };
    // The process holds the text after the first, the thread its views
    // after the second.
    for (int warm = 0; warm < 2; ++warm)
      ASSERT_TRUE(fresh(c.queries[0].name.c_str(), c.queries[0].proto));
    for (const Query &q : c.queries) {
      size_t before = allocations.load();
      EXPECT_EQ(fresh(q.name.c_str(), q.proto), q.found) << q.name;
      EXPECT_EQ(allocations.load() - before, c.allocations) << q.name;
    }
  }
}

// A thread that held the database before another rebuilt it and read it
// anew takes the image that thread read, without reading the file itself:
// two allocations (its view of the new image, the state) on its first
// lookup, one on each after.
TEST(FreshState, OtherThreadTakesTheImageAnotherRead) {
  TempDir dir;
  std::vector<Query> queries;
  std::string text = fixture(&queries);
  std::string path = dir.file("services.cdb");
  servdb_test::build_db_text(text, path);
  auto fresh = [&] { return fresh_lookup(path, "echo", "tcp"); };
  std::atomic<int> step{0};
  std::vector<size_t> counts;
  bool found_before = false, found_after = true;
  std::thread other([&] {
    found_before = fresh() && fresh();  // the second makes its views
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    for (int k = 0; k < 3; ++k) {
      size_t before = allocations.load();
      found_after = fresh() && found_after;
      counts.push_back(allocations.load() - before);
    }
  });
  while (step.load() != 1) std::this_thread::yield();
  servdb_test::build_db_text(text + "rebuilt 9/tcp\n", path);
  ASSERT_TRUE(fresh());  // reads the new database
  step = 2;
  other.join();
  EXPECT_TRUE(found_before);
  EXPECT_TRUE(found_after);
  EXPECT_EQ(counts, (std::vector<size_t>{2, 1, 1}));
}

INSTANTIATE_TEST_SUITE_P(BothForms, NoAllocation, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "Compiled" : "Text";
                         });

}  // namespace
