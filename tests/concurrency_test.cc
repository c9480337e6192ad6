// Lookups in parallel threads, each with its own records, over both forms;
// and lookups while another thread rebuilds the database and renames it
// into place. Every answer is checked against the entries the files were
// generated from.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

using servdb_test::Entry;
using servdb_test::entry_of;
using servdb_test::show;
using servdb_test::TempDir;
using servdb_test::write_file;

// The thread sanitizer makes every call many times slower: fewer lookups
// there, the full count everywhere else.
#ifdef SERVDB_TSAN
constexpr int kLookupsPerForm = 25000;
#else
constexpr int kLookupsPerForm = 100000;
#endif
constexpr int kThreads = 16;
constexpr int kRebuilds = 200;

std::string services_text(const std::vector<Entry> &entries) {
  std::string text = "# generated\n";
  for (const Entry &e : entries) {
    text += e.names[0] + "\t" + std::to_string(e.port) + "/" + e.proto;
    for (size_t i = 1; i < e.names.size(); ++i) text += " " + e.names[i];
    text += "\n";
  }
  return text;
}

// `n` services on tcp, every third also on udp under fewer names; `port0`
// and `tag` tell one generation from another.
std::vector<Entry> generate(int n, int port0, const std::string &tag) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    out.push_back(
        {{"svc" + s, tag + "a" + s, tag + "b" + s}, port0 + i, "tcp"});
    if (i % 3 == 0)
      out.push_back({{"svc" + s, tag + "a" + s}, port0 + i, "udp"});
  }
  return out;
}

struct Query {
  std::string name;
  const char *proto;    // null: any protocol
  const Entry *answer;  // null: no entry
};

// Every name with tcp, udp and no protocol, and names that are in none.
std::vector<Query> queries(const std::vector<Entry> &entries) {
  std::vector<Query> out;
  auto first = [&](const std::string &name, const char *proto) {
    for (const Entry &e : entries)
      for (const std::string &n : e.names)
        if (n == name && (proto == nullptr || e.proto == proto)) return &e;
    return static_cast<const Entry *>(nullptr);
  };
  for (const Entry &e : entries)
    for (const std::string &n : e.names)
      for (const char *proto :
           {"tcp", "udp", static_cast<const char *>(nullptr)})
        out.push_back({n, proto, first(n, proto)});
  for (int i = 0; i < 20; ++i)
    out.push_back({"missing" + std::to_string(i), "tcp", nullptr});
  return out;
}

// servdb build of a generated file, which has nothing to report.
void build(const std::string &source, const std::string &db) {
  servdb::CompileResult result;
  servdb_test::build_db(source, db, &result);
  ASSERT_TRUE(result.diagnostics.empty()) << result.diagnostics[0].message;
}

// What one thread saw go wrong: a count and the first case.
struct Faults {
  std::mutex mu;
  int count = 0;
  std::string first;
  void add(const std::string &what) {
    std::lock_guard<std::mutex> lock(mu);
    if (count++ == 0) first = what;
  }
};

std::string describe(const Query &q, const char *form) {
  return std::string(form) + " " + q.name + "/" + (q.proto ? q.proto : "*");
}

// Each thread has its own two states, one per form, and its own result
// record. One call in 32 reopens the database (SERVENT_STAYOPEN clear),
// the others find it open.
TEST(Concurrency, ThreadsWithTheirOwnRecords) {
  TempDir dir;
  std::vector<Entry> entries = generate(100, 1000, "");
  const std::string text = dir.file("services"), db = dir.file("services.cdb");
  write_file(text, services_text(entries));
  build(text, db);
  const std::vector<Query> qs = queries(entries);

  Faults faults;
  std::atomic<long> done{0}, hits{0};
  auto worker = [&](int id) {
    std::minstd_rand rng(id + 1);
    struct servent_data sd[2] = {};
    const char *path[2] = {text.c_str(), db.c_str()};
    const char *form[2] = {"text", "database"};
    for (int f = 0; f < 2; ++f)
      if (servent_open(&sd[f], path[f]) != 0) faults.add("open failed");
    for (int i = 0; i < 2 * kLookupsPerForm; ++i) {
      int f = i & 1;
      if ((i >> 1) % 32 != 0)
        sd[f].flags |= SERVENT_STAYOPEN;
      else
        sd[f].flags &= ~SERVENT_STAYOPEN;
      const Query &q = qs[rng() % qs.size()];
      struct servent se;
      struct servent *r = getservbyname_r(q.name.c_str(), q.proto, &se, &sd[f]);
      if (r == nullptr
              ? q.answer != nullptr
              : r != &se || q.answer == nullptr || entry_of(r) != *q.answer)
        faults.add(describe(q, form[f]) + ": got " +
                   (r ? show(entry_of(r)) : "none"));
      hits += r != nullptr;
    }
    endservent_r(&sd[0]);
    endservent_r(&sd[1]);
    done += 2 * kLookupsPerForm;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread &t : threads) t.join();

  EXPECT_EQ(faults.count, 0) << faults.first;
  EXPECT_EQ(done.load(), long{kThreads} * 2 * kLookupsPerForm);
  EXPECT_GT(hits.load(), done.load() / 2);
  std::printf("%d threads x %d lookups on each form: %ld hits\n", kThreads,
              kLookupsPerForm, hits.load());
}

// One thread rebuilds the database from two sources in turn and renames it
// into place; the others look up meanwhile. Every answer is the entry of
// one of the two, never a mix, a miss or a failure; and a state kept open
// answers from one file, that is one version, until it is reopened.
TEST(Concurrency, LookupsWhileTheDatabaseIsReplaced) {
  TempDir dir;
  const std::vector<Entry> gen[2] = {generate(100, 1000, "old"),
                                     generate(100, 5000, "new")};
  const std::string db = dir.file("services.cdb");
  for (int v = 0; v < 2; ++v)
    write_file(dir.file("services" + std::to_string(v)), services_text(gen[v]));
  build(dir.file("services0"), db);
  // Prebuilt writers, so that the loop only writes and renames.
  servdb::CdbWriter writers[2];
  for (int v = 0; v < 2; ++v) {
    servdb::CompileResult result;
    std::string error;
    ASSERT_TRUE(
        servdb::compile_services(dir.file("services" + std::to_string(v)),
                                 &writers[v], &result, &error));
  }

  // The names both versions have, with each version's answer; entries are
  // told apart by port, old ones below 5000.
  struct Pair {
    std::string name;
    const char *proto;
    const Entry *answer[2];
  };
  std::vector<Pair> pairs;
  {
    std::vector<Query> q0 = queries(gen[0]), q1 = queries(gen[1]);
    for (size_t i = 0; i < q0.size(); ++i)
      if (q0[i].name.starts_with("svc") || q0[i].name.starts_with("missing"))
        pairs.push_back(
            {q0[i].name, q0[i].proto, {q0[i].answer, q1[i].answer}});
  }

  constexpr int kReaders = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> rebuilds{0};
  std::atomic<long> lookups{0};
  std::atomic<long> seen[2] = {0, 0};
  Faults faults;
  // At least kRebuilds, and on until both versions have been answered
  // (within bounds), so that a slow start of the readers cannot leave the
  // race untried.
  std::thread writer([&] {
    for (int i = 1; i <= kRebuilds ||
                    ((seen[0] == 0 || seen[1] == 0) && i <= 10 * kRebuilds);
         ++i) {
      std::string error;
      if (!writers[i % 2].write_file(db, &error)) faults.add(error);
      ++rebuilds;
    }
    stop = true;
  });

  auto reader = [&](int id) {
    std::minstd_rand rng(id + 100);
    bool stay = id % 2 == 0;
    struct servent_data sd = {};
    int session = -1;  // the version an open state answers from
    for (int calls = 0; !stop; ++calls) {
      if (calls % 32 == 0) {
        endservent_r(&sd);
        if (servent_open(&sd, db.c_str()) != 0) faults.add("open failed");
        if (!stay) sd.flags &= ~SERVENT_STAYOPEN;
        session = -1;
      }
      const Pair &q = pairs[rng() % pairs.size()];
      struct servent se;
      struct servent *r = getservbyname_r(q.name.c_str(), q.proto, &se, &sd);
      ++lookups;
      std::string what = q.name + "/" + (q.proto ? q.proto : "*");
      if (r == nullptr) {
        if (q.answer[0] != nullptr) faults.add(what + ": none");
        continue;
      }
      Entry got = entry_of(r);
      int v = got.port >= 5000 ? 1 : 0;
      if (q.answer[v] == nullptr || got != *q.answer[v])
        faults.add(what + ": got " + show(got));
      if (stay && session != -1 && session != v)
        faults.add("a state kept open changed version");
      session = v;
      ++seen[v];
    }
    endservent_r(&sd);
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) readers.emplace_back(reader, t);
  writer.join();
  for (std::thread &t : readers) t.join();

  EXPECT_EQ(faults.count, 0) << faults.first;
  EXPECT_GE(rebuilds.load(), kRebuilds);
  // Both versions were answered: the replacement really raced the lookups.
  EXPECT_GT(seen[0].load(), 0);
  EXPECT_GT(seen[1].load(), 0);
  std::printf("%d rebuilds, %ld lookups by %d threads (%ld old, %ld new)\n",
              rebuilds.load(), lookups.load(), kReaders, seen[0].load(),
              seen[1].load());
}

}  // namespace
