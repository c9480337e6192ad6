// Lookups through getservbyname_r, end to end, in both forms of the
// database, beside two references measured in the same run: an
// std::unordered_map holding the same entries (the floor), and the host C
// library's own getservbyname_r on /etc/services. The host's function has our
// name and another signature, so it is reached only through dlopen of the
// host C library and never declared here.
//
// "Fresh" lookups are what most callers make: a zero-filled servent_data per
// lookup, released after it. At the default locations they read
// /etc/services and, in this program's copy of the primitives, the database
// at a symbolic link in the build tree (SERVDB_BENCH_DEFAULT_DB), which each
// benchmark points at the database built from /etc/services (or at no file)
// before it runs.
//
// Each iteration is one lookup. A benchmark cycles through a fixed list of
// queries, checked once before timing to give the expected hit or miss.
//
// Flags besides Google Benchmark's:
//   --data=DIR     the generated services-N files and their .cdb (default:
//                  the build tree's)
//   --sizes=N,...  the generated sizes to run (default: all that were built)
//   --etc=FILE     the file the host's lookup reads (default /etc/services);
//                  both our forms are built from it for the side-by-side runs
//   --text-defaults  register only the fresh lookups at the default
//                  locations with no database there, and the host's beside
//                  them: in a process of their own, since one that has used
//                  the database keeps it while /etc/services is unchanged
//   --host-only    register only the host's lookups and ours at the default
//                  locations, for a run in which another file is mounted
//                  over /etc/services

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "servent_image.h"

namespace {

using servdb_bench::split;

// One entry as the enumeration of the text form gives it.
struct Entry {
  std::string name, proto;
  std::vector<std::string> aliases;
  int port;
  std::vector<char *> alias_ptrs;  // for `se`
  struct servent se;
};

struct Query {
  const char *name;
  const char *proto;  // null: any protocol
};

// A services file, its compiled database and the queries drawn from it.
struct Dataset {
  std::string label;  // entry count, or "etc" for the host's file
  std::string text, cdb;
  std::vector<Entry> entries;          // file order; never resized once filled
  std::deque<std::string> miss_names;  // stable: queries point into it
  // `hit` spreads 1,024 names over the file (all at 300 entries), a working
  // set past the TLB at 1,000,000; `hit_hot` is 16 names, as a program that
  // looks up a few services has.
  std::vector<Query> hit, hit_hot, hit_short, hit_long, miss, miss_short,
      miss_long;
  Query first{}, last{}, miss_one{};
  // The floor: (name "/" protocol) and (name "/") to the first entry.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, const struct servent *, Hash, std::equal_to<>>
      map;
};

struct Options {
  std::string data = SERVDB_BENCH_DATA;
  std::vector<std::string> sizes;
  std::string etc = "/etc/services";
  bool host_only = false;
  bool text_defaults = false;
};
Options options;
std::string temp_dir;  // the databases built from the host's file

// Up to `n` queries spread evenly over those entries that `keep` accepts and
// that are the first entry of their (name, protocol), which a lookup finds.
std::vector<Query> spread(const Dataset &d, const std::vector<bool> &first,
                          size_t n,
                          const std::function<bool(const Entry &)> &keep) {
  std::vector<size_t> pick;
  for (size_t i = 0; i < d.entries.size(); ++i)
    if (first[i] && keep(d.entries[i])) pick.push_back(i);
  std::vector<Query> out;
  size_t m = std::min(n, pick.size());
  for (size_t k = 0; k < m; ++k) {
    const Entry &e = d.entries[pick[k * pick.size() / m]];
    out.push_back({e.name.c_str(), e.proto.c_str()});
  }
  return out;
}

// Names no entry has: each hit's name with its last byte made '_', which no
// generated name holds (and lengthened until no name of the file is hit).
std::vector<Query> misses_of(Dataset &d, const std::vector<Query> &hits,
                             const std::set<std::string> &names) {
  std::vector<Query> out;
  for (const Query &q : hits) {
    std::string s = q.name;
    s.back() = '_';
    while (names.count(s)) s += '_';
    d.miss_names.push_back(s);
    out.push_back({d.miss_names.back().c_str(), q.proto});
  }
  return out;
}

std::unique_ptr<Dataset> load(const std::string &label, const std::string &text,
                              const std::string &cdb) {
  auto d = std::make_unique<Dataset>();
  d->label = label;
  d->text = text;
  d->cdb = cdb;
  struct servent_data sd = {};
  if (servent_open(&sd, text.c_str()) != 0) {
    perror(text.c_str());
    exit(1);
  }
  struct servent se;
  while (getservent_r(&se, &sd) != nullptr) {
    Entry e;
    e.name = se.s_name;
    e.proto = se.s_proto;
    e.port = se.s_port;
    for (char **a = se.s_aliases; *a != nullptr; ++a) e.aliases.push_back(*a);
    d->entries.push_back(std::move(e));
  }
  endservent_r(&sd);

  std::set<std::string> names;
  std::vector<bool> first(d->entries.size());
  for (size_t i = 0; i < d->entries.size(); ++i) {
    Entry &e = d->entries[i];
    for (std::string &a : e.aliases) e.alias_ptrs.push_back(a.data());
    e.alias_ptrs.push_back(nullptr);
    e.se = {e.name.data(), e.alias_ptrs.data(), e.port, e.proto.data()};
    first[i] = d->map.try_emplace(e.name + "/" + e.proto, &e.se).second;
    d->map.try_emplace(e.name + "/", &e.se);
    names.insert(e.name);
    for (const std::string &a : e.aliases) {
      d->map.try_emplace(a + "/" + e.proto, &e.se);
      d->map.try_emplace(a + "/", &e.se);
      names.insert(a);
    }
  }
  auto any = [](const Entry &) { return true; };
  d->hit = spread(*d, first, 1024, any);
  d->hit_hot = spread(*d, first, 16, any);
  d->hit_short = spread(*d, first, 1024,
                        [](const Entry &e) { return e.name.size() <= 4; });
  d->hit_long = spread(*d, first, 1024,
                       [](const Entry &e) { return e.name.size() >= 16; });
  d->first = {d->entries.front().name.c_str(),
              d->entries.front().proto.c_str()};
  for (size_t i = d->entries.size(); i-- > 0;)
    if (first[i]) {
      d->last = {d->entries[i].name.c_str(), d->entries[i].proto.c_str()};
      break;
    }
  d->miss = misses_of(*d, d->hit, names);
  d->miss_short = misses_of(*d, d->hit_short, names);
  d->miss_long = misses_of(*d, d->hit_long, names);
  d->miss_one = d->miss.front();
  return d;
}

Dataset &dataset(const std::string &label) {
  static std::map<std::string, std::unique_ptr<Dataset>> cache;
  std::unique_ptr<Dataset> &d = cache[label];
  if (d == nullptr) {
    if (label == "etc") {
      d = load(label, options.etc, temp_dir + "/services.cdb");
    } else {
      std::string text = options.data + "/services-" + label;
      d = load(label, text, text + ".cdb");
    }
  }
  return *d;
}

// Compiles the host's file into the temporary folder.
void build_etc_cdb() {
  char tmpl[] = "/tmp/servdb-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    exit(1);
  }
  temp_dir = tmpl;
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  std::string error;
  if (!servdb::compile_services(options.etc, &writer, &result, &error) ||
      !writer.write_file(temp_dir + "/services.cdb", &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    exit(1);
  }
}

// Runs `lookup` over `queries` in turn, after checking that each gives a hit
// (or a miss, as `hit` says).
template <typename Lookup>
void cycle(benchmark::State &state, const std::vector<Query> &queries, bool hit,
           Lookup lookup) {
  if (queries.empty()) {
    state.SkipWithError("no such queries in this file");
    return;
  }
  for (const Query &q : queries)
    if (lookup(q) != hit) {
      std::string msg = std::string(hit ? "missed " : "found ") + q.name;
      state.SkipWithError(msg.c_str());
      return;
    }
  size_t i = 0, n = queries.size();
  for (auto _ : state) {
    bool found = lookup(queries[i]);
    benchmark::DoNotOptimize(found);
    if (++i == n) i = 0;
  }
  state.SetLabel(std::to_string(queries.size()) + " queries");
}

// Our lookup on a state opened on `path`; with `stayopen` false each lookup
// reopens and closes the file.
void ours(benchmark::State &state, const std::string &path,
          const std::vector<Query> &queries, bool hit, bool stayopen) {
  struct servent_data sd = {};
  if (servent_open(&sd, path.c_str()) != 0) {
    state.SkipWithError(("cannot open " + path).c_str());
    return;
  }
  if (!stayopen) {
    sd.flags &= ~SERVENT_STAYOPEN;
    _servent_close(&sd);
  }
  struct servent se;
  cycle(state, queries, hit, [&](const Query &q) {
    struct servent *r = getservbyname_r(q.name, q.proto, &se, &sd);
    if (r != nullptr) benchmark::DoNotOptimize(r->s_port);
    return r != nullptr;
  });
  endservent_r(&sd);
}

// Points the default database at `cdb` (a missing file for none), unless it
// already is.
void point_default_db(const std::string &cdb) {
  static std::mutex mu;
  static std::string at;
  std::lock_guard<std::mutex> lock(mu);
  if (at == cdb) return;
  at = cdb;
  std::string link = SERVDB_BENCH_DEFAULT_DB, tmp = link + ".new";
  std::filesystem::create_directories(
      std::filesystem::path(link).parent_path());
  std::filesystem::remove(tmp);
  std::filesystem::create_symlink(cdb, tmp);
  std::filesystem::rename(tmp, link);
}

// A fresh state per lookup: at the default locations when `path` is empty,
// else opened with servent_open(path).
bool fresh_lookup(const Query &q, const std::string &path) {
  struct servent_data sd = {};
  struct servent se;
  struct servent *r = nullptr;
  if (path.empty() || servent_open(&sd, path.c_str()) == 0)
    r = getservbyname_r(q.name, q.proto, &se, &sd);
  if (r != nullptr) benchmark::DoNotOptimize(r->s_port);
  endservent_r(&sd);
  return r != nullptr;
}

// Fresh lookups; `with_cdb` false leaves the defaults without a database,
// so that they read the text. At the defaults, `d` must be the host's file.
void fresh(benchmark::State &state, const Dataset &d,
           const std::vector<Query> &queries, bool hit, bool with_cdb,
           bool by_path) {
  if (!by_path) point_default_db(with_cdb ? d.cdb : d.cdb + ".none");
  std::string path = by_path ? d.cdb : "";
  cycle(state, queries, hit,
        [&](const Query &q) { return fresh_lookup(q, path); });
  state.SetItemsProcessed(state.iterations());
}

void floor_map(benchmark::State &state, const Dataset &d,
               const std::vector<Query> &queries, bool hit) {
  struct servent se;
  cycle(state, queries, hit, [&](const Query &q) {
    // The key made from the caller's strings, as our lookup makes its own.
    char key[512];
    size_t n = strlen(q.name);
    size_t p = q.proto != nullptr ? strlen(q.proto) : 0;
    if (n + p + 1 > sizeof key) return false;
    memcpy(key, q.name, n);
    key[n] = '/';
    if (p != 0) memcpy(key + n + 1, q.proto, p);
    auto it = d.map.find(std::string_view(key, n + 1 + p));
    if (it == d.map.end()) return false;
    se = *it->second;
    benchmark::DoNotOptimize(se.s_port);
    return true;
  });
}

// The host's struct servent has the same four fields in the same order.
struct HostServent {
  char *s_name;
  char **s_aliases;
  int s_port;
  char *s_proto;
};
using HostLookup = int (*)(const char *, const char *, HostServent *, char *,
                           size_t, HostServent **);

HostLookup host_lookup() {
  static HostLookup fn = [] {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_LOCAL);
    if (libc == nullptr) return HostLookup{};
    return reinterpret_cast<HostLookup>(dlsym(libc, "getservbyname_r"));
  }();
  return fn;
}

void host(benchmark::State &state, const std::vector<Query> &queries,
          bool hit) {
  HostLookup fn = host_lookup();
  if (fn == nullptr) {
    state.SkipWithError("the host C library has no getservbyname_r");
    return;
  }
  HostServent se;
  char buf[4096];
  cycle(state, queries, hit, [&](const Query &q) {
    HostServent *r = nullptr;
    if (fn(q.name, q.proto, &se, buf, sizeof buf, &r) != 0 || r == nullptr)
      return false;
    benchmark::DoNotOptimize(r->s_port);
    return true;
  });
  state.SetItemsProcessed(state.iterations());
}

std::vector<Query> one(Query q) { return {q}; }

// With --benchmark_repetitions, the fastest repetition is reported too: the
// least disturbed by whatever else the machine runs.
benchmark::internal::Benchmark *add(
    const std::string &name, std::function<void(benchmark::State &)> fn) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [fn](benchmark::State &s) { fn(s); })
      ->ComputeStatistics("min", [](const std::vector<double> &v) {
        return *std::min_element(v.begin(), v.end());
      });
}

// Fresh lookups at the default locations, /etc/services and its database
// (whichever file is mounted over /etc/services in a --host-only run).
void register_fresh_defaults() {
  struct Case {
    const char *name;
    std::vector<Query> (*pick)(Dataset &);
    bool hit, with_cdb;
  };
  static const Case cases[] = {
      {"Fresh/Hit", [](Dataset &x) { return x.hit; }, true, true},
      {"Fresh/EarlyHit", [](Dataset &x) { return one(x.first); }, true, true},
      {"Fresh/Miss", [](Dataset &x) { return x.miss; }, false, true},
      {"FreshText/EarlyHit", [](Dataset &x) { return one(x.first); }, true,
       false},
      {"FreshText/Hit", [](Dataset &x) { return x.hit; }, true, false},
      {"FreshText/Miss", [](Dataset &x) { return one(x.miss_one); }, false,
       false},
  };
  for (const Case &c : cases) {
    if (c.with_cdb == options.text_defaults) continue;
    add(std::string(c.name) + "/etc", [c](benchmark::State &s) {
      Dataset &x = dataset("etc");
      fresh(s, x, c.pick(x), c.hit, c.with_cdb, false);
    });
  }
}

// The host's lookups on /etc/services (or whatever is mounted over it): the
// first entry, the last, a miss and, with `every`, every name in turn (the
// average hit; too slow to check on the largest generated files).
void register_host_etc(bool every) {
  struct Case {
    const char *name;
    std::vector<Query> (*pick)(Dataset &);
    bool hit;
  };
  static const Case cases[] = {
      {"Host/EarlyHit", [](Dataset &x) { return one(x.first); }, true},
      {"Host/Hit", [](Dataset &x) { return x.hit; }, true},
      {"Host/LateHit", [](Dataset &x) { return one(x.last); }, true},
      {"Host/Miss", [](Dataset &x) { return one(x.miss_one); }, false},
  };
  for (const Case &c : cases) {
    if (!every && c.pick(dataset("etc")).size() > 1) continue;
    add(std::string(c.name) + "/etc", [c](benchmark::State &s) {
      Dataset &x = dataset("etc");
      host(s, c.pick(x), c.hit);
    });
  }
}

// Every lookup benchmark on the dataset `label`.
void register_lookups(const std::string &label, bool with_host) {
  auto d = [label]() -> Dataset & { return dataset(label); };
  struct Case {
    const char *name;
    std::vector<Query> (*pick)(Dataset &);
    bool hit;
  };
  static const Case cdb_cases[] = {
      {"Hit", [](Dataset &x) { return x.hit; }, true},
      {"HitHot", [](Dataset &x) { return x.hit_hot; }, true},
      {"HitShort", [](Dataset &x) { return x.hit_short; }, true},
      {"HitLong", [](Dataset &x) { return x.hit_long; }, true},
      {"Miss", [](Dataset &x) { return x.miss; }, false},
      {"MissShort", [](Dataset &x) { return x.miss_short; }, false},
      {"MissLong", [](Dataset &x) { return x.miss_long; }, false},
  };
  static const Case text_cases[] = {
      {"EarlyHit", [](Dataset &x) { return one(x.first); }, true},
      {"LateHit", [](Dataset &x) { return one(x.last); }, true},
      {"Miss", [](Dataset &x) { return one(x.miss_one); }, false},
  };
  for (const Case &c : cdb_cases)
    add(std::string("Map/") + c.name + "/" + label,
        [d, c](benchmark::State &s) {
          Dataset &x = d();
          floor_map(s, x, c.pick(x), c.hit);
        });
  for (const Case &c : cdb_cases)
    add(std::string("Cdb/") + c.name + "/" + label,
        [d, c](benchmark::State &s) {
          Dataset &x = d();
          ours(s, x.cdb, c.pick(x), c.hit, true);
        });
  for (const Case &c : text_cases)
    add(std::string("Text/") + c.name + "/" + label,
        [d, c](benchmark::State &s) {
          Dataset &x = d();
          ours(s, x.text, c.pick(x), c.hit, true);
        });
  // Opened and closed by each lookup.
  static const Case per_call_cdb[] = {
      {"Hit", [](Dataset &x) { return x.hit; }, true},
      {"EarlyHit", [](Dataset &x) { return one(x.first); }, true},
      {"Miss", [](Dataset &x) { return x.miss; }, false},
  };
  for (const Case &c : per_call_cdb)
    add(std::string("CdbPerCall/") + c.name + "/" + label,
        [d, c](benchmark::State &s) {
          Dataset &x = d();
          ours(s, x.cdb, c.pick(x), c.hit, false);
        });
  for (const Case &c : text_cases)
    add(std::string("TextPerCall/") + c.name + "/" + label,
        [d, c](benchmark::State &s) {
          Dataset &x = d();
          ours(s, x.text, c.pick(x), c.hit, false);
        });
  // A fresh state per lookup, at the defaults, by path, and at the defaults
  // with no database (the text form).
  static const Case fresh_cases[] = {
      {"Hit", [](Dataset &x) { return x.hit; }, true},
      {"EarlyHit", [](Dataset &x) { return one(x.first); }, true},
      {"Miss", [](Dataset &x) { return x.miss; }, false},
  };
  for (const Case &c : fresh_cases)
    add(std::string("FreshPath/") + c.name + "/" + label,
        [d, c](benchmark::State &s) {
          Dataset &x = d();
          fresh(s, x, c.pick(x), c.hit, true, true);
        });
  if (with_host) register_fresh_defaults();
  if (with_host) {
    static const Case host_cases[] = {
        {"EarlyHit", [](Dataset &x) { return one(x.first); }, true},
        {"Hit", [](Dataset &x) { return x.hit; }, true},
        {"LateHit", [](Dataset &x) { return one(x.last); }, true},
        {"Miss", [](Dataset &x) { return one(x.miss_one); }, false},
    };
    for (const Case &c : host_cases)
      add(std::string("Host/") + c.name + "/" + label,
          [d, c](benchmark::State &s) {
            Dataset &x = d();
            host(s, c.pick(x), c.hit);
          });
  }
}

// What any open-per-call lookup of the compiled form pays before it reads a
// byte: the system calls alone, on the same file, with no lookup.
void register_floors() {
  add("Floor/StatServices/etc", [](benchmark::State &s) {
    for (auto _ : s) {
      struct stat st;
      benchmark::DoNotOptimize(stat("/etc/services", &st));
    }
  });
  // The same stat and a kept-open probe, made together as a fresh-state
  // call makes them: the probe then runs after the system call, as there.
  add("Floor/StatThenProbe/etc", [](benchmark::State &s) {
    Dataset &x = dataset("etc");
    struct servent_data sd = {};
    if (servent_open(&sd, x.cdb.c_str()) != 0) {
      s.SkipWithError(("cannot open " + x.cdb).c_str());
      return;
    }
    struct servent se;
    cycle(s, x.hit, true, [&](const Query &q) {
      struct stat st;
      benchmark::DoNotOptimize(stat("/etc/services", &st));
      struct servent *r = getservbyname_r(q.name, q.proto, &se, &sd);
      if (r != nullptr) benchmark::DoNotOptimize(r->s_port);
      return r != nullptr;
    });
    endservent_r(&sd);
  });
  add("Floor/OpenFstatClose/etc", [](benchmark::State &s) {
    const std::string &path = dataset("etc").cdb;
    for (auto _ : s) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      benchmark::DoNotOptimize(fstat(fd, &st));
      close(fd);
    }
  });
  add("Floor/OpenFstatMmapTouchMunmap/etc", [](benchmark::State &s) {
    const std::string &path = dataset("etc").cdb;
    for (auto _ : s) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      fstat(fd, &st);
      size_t size = size_t(st.st_size);
      void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      close(fd);
      benchmark::DoNotOptimize(*static_cast<volatile const char *>(map));
      munmap(map, size);
    }
  });
}

// Throughput of fresh lookups over 1, 4 and 15 threads (run unpinned), and
// the host's beside them.
void register_threads() {
  auto threads = [](benchmark::internal::Benchmark *b) {
    b->Threads(1)->Threads(4)->Threads(15)->UseRealTime();
  };
  threads(add("Threads/Fresh/etc", [](benchmark::State &s) {
    Dataset &x = dataset("etc");
    fresh(s, x, x.hit, true, true, false);
  }));
  threads(add("Threads/FreshPath/etc", [](benchmark::State &s) {
    Dataset &x = dataset("etc");
    fresh(s, x, x.hit, true, true, true);
  }));
  // The one system call of a fresh lookup, alone.
  threads(add("Threads/StatServices/etc", [](benchmark::State &s) {
    for (auto _ : s) {
      struct stat st;
      benchmark::DoNotOptimize(stat("/etc/services", &st));
    }
    s.SetItemsProcessed(s.iterations());
  }));
  threads(add("Threads/HostEarlyHit/etc", [](benchmark::State &s) {
    host(s, one(dataset("etc").first), true);
  }));
  threads(add("Threads/HostHit/etc",
              [](benchmark::State &s) { host(s, dataset("etc").hit, true); }));
}

// What a process pays to take in a database file of each size, once per
// change of the file: reading it whole into memory of its own, against
// mapping it and faulting in one page (what a first lookup touches at
// least). Every database is read now, whatever its size (a mapping can
// fault its reader when the file is written in place): Load/Path gives the
// whole cost, the check included.
void register_load_floors(const std::string &label) {
  add("Floor/ReadWhole/" + label, [label](benchmark::State &s) {
    const std::string &path = dataset(label).cdb;
    for (auto _ : s) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      fstat(fd, &st);
      size_t size = size_t(st.st_size);
      char *buf = static_cast<char *>(malloc(size));
      benchmark::DoNotOptimize(pread(fd, buf, size, 0));
      fstat(fd, &st);
      close(fd);
      free(buf);
    }
  });
  add("Floor/MapTouchUnmap/" + label, [label](benchmark::State &s) {
    const std::string &path = dataset(label).cdb;
    for (auto _ : s) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      fstat(fd, &st);
      size_t size = size_t(st.st_size);
      void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      close(fd);
      benchmark::DoNotOptimize(*static_cast<volatile const char *>(map));
      munmap(map, size);
    }
  });
}

// What a process pays to take in a database it opens by path, once per
// change of the file: open, read and check it, publish it, then one lookup
// (the image is dropped before each).
void register_loads(const std::string &label) {
  add("Load/Path/" + label, [label](benchmark::State &s) {
    Dataset &x = dataset(label);
    const Entry &e = x.entries.at(0);
    for (auto _ : s) {
      _servent_image_forget(x.cdb.c_str());
      struct servent_data sd = {};
      struct servent se;
      if (servent_open(&sd, x.cdb.c_str()) != 0 ||
          getservbyname_r(e.name.c_str(), e.proto.c_str(), &se, &sd) ==
              nullptr) {
        s.SkipWithError("no first entry");
        endservent_r(&sd);
        return;
      }
      endservent_r(&sd);
    }
  });
}

// The text form's cost against the entries before the match: hits on the
// entry at each depth of one file.
void register_depths(const std::string &label, size_t entries) {
  for (size_t depth = 1; depth <= entries; depth *= 10)
    add("Text/HitAt:" + std::to_string(depth) + "/" + label,
        [label, depth](benchmark::State &s) {
          Dataset &x = dataset(label);
          const Entry &e = x.entries[depth - 1];
          Query q{e.name.c_str(), e.proto.c_str()};
          ours(s, x.text, one(q), true, true);
        });
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::string sizes = SERVDB_BENCH_SIZES;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--data="))
      options.data = a.substr(7);
    else if (a.starts_with("--sizes="))
      sizes = a.substr(8);
    else if (a.starts_with("--etc="))
      options.etc = a.substr(6);
    else if (a == "--host-only")
      options.host_only = true;
    else if (a == "--text-defaults")
      options.text_defaults = true;
    else {
      fprintf(stderr, "bench_lookup: unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  options.sizes = split(sizes);

  build_etc_cdb();
  if (options.text_defaults) {
    // The text form beside the host's scan of the same file, in one run.
    register_fresh_defaults();
    register_host_etc(true);
  } else if (options.host_only) {
    register_fresh_defaults();
    register_host_etc(false);
  } else {
    register_lookups("etc", true);
    register_floors();
    register_threads();
    register_load_floors("etc");
    register_loads("etc");
    for (const std::string &n : options.sizes) {
      register_lookups(n, false);
      register_load_floors(n);
      register_loads(n);
      if (n == "12000") register_depths(n, std::stoul(n));
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir);
  std::filesystem::remove(SERVDB_BENCH_DEFAULT_DB);
  return 0;
}
