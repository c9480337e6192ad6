// The compiled form's port lookup, its keyed hash and its writer under
// colliding input, each beside the reference it is judged against in the
// same run:
//   Cdb/PortHit, Cdb/PortHitAnyProto   against Cdb/NameHit on the same file;
//   Host/PortHit                       the host C library's getservbyport_r
//                                      on /etc/services, reached through
//                                      dlopen as bench_lookup reaches its
//                                      getservbyname_r, against our rows on
//                                      the database built from that file;
//   Build/Colliding, Cdb/CollidingHit  40,000 names whose keys collide under
//                                      a fixed seed (the writer's test-only
//                                      seed) against as many plain names.
// The *PerCall rows open and close the database in every lookup, as a
// caller with a fresh state per lookup does (and as the host's call does).
//
// Flags besides Google Benchmark's:
//   --data=DIR     the generated services-N files and their .cdb (default:
//                  the build tree's)
//   --sizes=N,...  the generated sizes to run (default: all that were built)
//   --etc=FILE     the file the host's lookup reads (default /etc/services)

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "cdb_format.h"
#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"

namespace {

using servdb_bench::split;

struct Options {
  std::string data = SERVDB_BENCH_DATA;
  std::vector<std::string> sizes;
  std::string etc = "/etc/services";
};
Options options;
std::string temp_dir;  // databases built by this run

struct NameQuery {
  std::string name, proto;
};
struct PortQuery {
  int port;           // network order
  std::string proto;  // empty: any protocol
};

// A services file, its database and queries spread over its entries: the
// first entry of each (name, protocol) and of each (port, protocol), and
// each port without protocol, 1,024 of each at most.
struct Dataset {
  std::string text, cdb;
  std::vector<NameQuery> names;
  std::vector<PortQuery> ports, ports_any;
};

template <typename T>
std::vector<T> spread(const std::vector<T> &all, size_t n) {
  std::vector<T> out;
  size_t m = std::min(n, all.size());
  for (size_t k = 0; k < m; ++k) out.push_back(all[k * all.size() / m]);
  return out;
}

void die(const std::string &what) {
  fprintf(stderr, "bench_format: %s\n", what.c_str());
  exit(1);
}

// Compiles `text` into `cdb` as `servdb build` does.
void compile_file(const std::string &text, const std::string &cdb) {
  servdb::CdbWriter writer;
  servdb::CompileResult result;
  std::string error;
  if (!servdb::compile_services(text, &writer, &result, &error) ||
      !writer.write_file(cdb, &error))
    die(error);
}

Dataset load(const std::string &text, const std::string &cdb) {
  Dataset d{text, cdb, {}, {}, {}};
  struct servent_data sd = {};
  if (_servent_open(&sd, text.c_str()) != 0) die("cannot open " + text);
  std::vector<NameQuery> names;
  std::vector<PortQuery> ports, ports_any;
  std::set<std::pair<std::string, std::string>> seen_names;
  std::set<std::pair<int, std::string>> seen_ports;
  struct servent se;
  while (_getservent_r(&se, &sd) != nullptr) {
    if (seen_names.insert({se.s_name, se.s_proto}).second)
      names.push_back({se.s_name, se.s_proto});
    if (seen_ports.insert({se.s_port, se.s_proto}).second)
      ports.push_back({se.s_port, se.s_proto});
    if (seen_ports.insert({se.s_port, ""}).second)
      ports_any.push_back({se.s_port, ""});
  }
  _endservent_r(&sd);
  d.names = spread(names, 1024);
  d.ports = spread(ports, 1024);
  d.ports_any = spread(ports_any, 1024);
  return d;
}

Dataset &dataset(const std::string &label) {
  static std::map<std::string, std::unique_ptr<Dataset>> cache;
  std::unique_ptr<Dataset> &d = cache[label];
  if (d == nullptr) {
    if (label == "etc") {
      std::string cdb = temp_dir + "/etc.cdb";
      compile_file(options.etc, cdb);
      d = std::make_unique<Dataset>(load(options.etc, cdb));
    } else {
      std::string text = options.data + "/services-" + label;
      d = std::make_unique<Dataset>(load(text, text + ".cdb"));
    }
  }
  return *d;
}

// Runs `lookup` over `queries` in turn, after checking that each is a hit.
template <typename Q, typename Lookup>
void cycle(benchmark::State &state, const std::vector<Q> &queries,
           Lookup lookup) {
  if (queries.empty()) {
    state.SkipWithError("no such queries in this file");
    return;
  }
  for (const Q &q : queries)
    if (!lookup(q)) {
      state.SkipWithError("a query missed");
      return;
    }
  size_t i = 0, n = queries.size();
  for (auto _ : state) {
    bool found = lookup(queries[i]);
    benchmark::DoNotOptimize(found);
    if (++i == n) i = 0;
  }
  state.SetLabel(std::to_string(n) + " queries");
}

// A state open on `path`; with `per_call` each lookup opens and closes it.
struct Opened {
  Opened(const std::string &path, bool per_call) {
    ok = _servent_open(&sd, path.c_str()) == 0;
    if (ok && per_call) {
      sd.flags &= ~SERVENT_STAYOPEN;
      _servent_close(&sd);
    }
  }
  ~Opened() { _endservent_r(&sd); }
  struct servent_data sd = {};
  bool ok;
};

const char *proto_of(const std::string &p) {
  return p.empty() ? nullptr : p.c_str();
}

void ours_by_name(benchmark::State &state, const std::string &path,
                  const std::vector<NameQuery> &queries, bool per_call) {
  Opened db(path, per_call);
  if (!db.ok) return state.SkipWithError(("cannot open " + path).c_str());
  struct servent se;
  cycle(state, queries, [&](const NameQuery &q) {
    struct servent *r =
        _getservbyname_r(q.name.c_str(), proto_of(q.proto), &se, &db.sd);
    if (r != nullptr) benchmark::DoNotOptimize(r->s_port);
    return r != nullptr;
  });
}

void ours_by_port(benchmark::State &state, const std::string &path,
                  const std::vector<PortQuery> &queries, bool per_call) {
  Opened db(path, per_call);
  if (!db.ok) return state.SkipWithError(("cannot open " + path).c_str());
  struct servent se;
  cycle(state, queries, [&](const PortQuery &q) {
    struct servent *r =
        _getservbyport_r(q.port, proto_of(q.proto), &se, &db.sd);
    if (r != nullptr) benchmark::DoNotOptimize(r->s_name);
    return r != nullptr;
  });
}

// The host's struct servent has the same four fields in the same order.
struct HostServent {
  char *s_name;
  char **s_aliases;
  int s_port;
  char *s_proto;
};
using HostByPort = int (*)(int, const char *, HostServent *, char *, size_t,
                           HostServent **);

HostByPort host_by_port() {
  static HostByPort fn = [] {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_LOCAL);
    if (libc == nullptr) return HostByPort{};
    return reinterpret_cast<HostByPort>(dlsym(libc, "getservbyport_r"));
  }();
  return fn;
}

// The host's lookup, checked once to answer each query with the entry our
// compiled form gives.
void host_port(benchmark::State &state, const Dataset &d,
               const std::vector<PortQuery> &queries) {
  HostByPort fn = host_by_port();
  if (fn == nullptr)
    return state.SkipWithError("the host C library has no getservbyport_r");
  HostServent se;
  char buf[4096];
  Opened db(d.cdb, false);
  for (const PortQuery &q : queries) {
    HostServent *r = nullptr;
    struct servent mine;
    struct servent *m =
        _getservbyport_r(q.port, proto_of(q.proto), &mine, &db.sd);
    if (fn(q.port, proto_of(q.proto), &se, buf, sizeof buf, &r) != 0 ||
        r == nullptr || m == nullptr || strcmp(r->s_name, m->s_name) != 0 ||
        strcmp(r->s_proto, m->s_proto) != 0)
      return state.SkipWithError("the host answers a port otherwise");
  }
  cycle(state, queries, [&](const PortQuery &q) {
    HostServent *r = nullptr;
    if (fn(q.port, proto_of(q.proto), &se, buf, sizeof buf, &r) != 0 ||
        r == nullptr)
      return false;
    benchmark::DoNotOptimize(r->s_name);
    return true;
  });
}

// Colliding input: 40,000 names of 14 bytes whose keys without protocol
// hash, under the fixed seed, into the first 1/1,024 of the hash range (so
// into the first slots of any table of their size), against the first
// 40,000 names of the same kind. All entries share one port.
constexpr size_t kCollidingCount = 40000;
const servdb::cdb::Seed kFixedSeed{0x5eed, 0xc0111de};

std::string candidate(uint64_t i) {
  char name[16];
  snprintf(name, sizeof name, "n%013llu", static_cast<unsigned long long>(i));
  return name;
}

bool collides(const std::string &name) {
  std::string key = {char(name.size()), '\0'};
  key += name;
  return servdb::cdb::key_hash(
             kFixedSeed, reinterpret_cast<const unsigned char *>(key.data()),
             key.size()) < (1u << 22);
}

struct NameSet {
  std::string text, cdb;
  std::vector<NameQuery> queries;  // 1,024 of the names, without protocol
};

NameSet make_names(bool colliding) {
  NameSet s;
  std::vector<std::string> names;
  for (uint64_t i = 0; names.size() < kCollidingCount; ++i) {
    std::string n = candidate(i);
    if (!colliding || collides(n)) names.push_back(n);
  }
  for (const std::string &n : names) s.text += n + "\t9/udp\n";
  for (const std::string &n : spread(names, 1024)) s.queries.push_back({n, ""});
  return s;
}

// The image of `text` compiled under the fixed seed.
std::string build_fixed(const std::string &text) {
  servdb::CdbWriter writer;
  writer.set_seed_for_testing(kFixedSeed.k0, kFixedSeed.k1);
  servdb::CompileResult result;
  servdb::compile_text(text, &writer, &result);
  return writer.image();
}

NameSet &names(bool colliding) {
  static std::unique_ptr<NameSet> sets[2];
  std::unique_ptr<NameSet> &s = sets[colliding];
  if (s == nullptr) {
    s = std::make_unique<NameSet>(make_names(colliding));
    s->cdb = temp_dir + (colliding ? "/colliding.cdb" : "/plain.cdb");
    std::string img = build_fixed(s->text);
    FILE *f = fopen(s->cdb.c_str(), "wb");
    if (f == nullptr || fwrite(img.data(), 1, img.size(), f) != img.size() ||
        fclose(f) != 0)
      die("cannot write " + s->cdb);
  }
  return *s;
}

// With --benchmark_repetitions, the fastest repetition is reported too: the
// least disturbed by whatever else the machine runs.
void add(const std::string &name, std::function<void(benchmark::State &)> fn) {
  benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State &s) {
    fn(s);
  })->ComputeStatistics("min", [](const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
  });
}

void register_lookups(const std::string &label, bool with_host) {
  for (bool per_call : {false, true}) {
    std::string form = per_call ? "CdbPerCall/" : "Cdb/";
    add(form + "NameHit/" + label, [label, per_call](benchmark::State &s) {
      Dataset &d = dataset(label);
      ours_by_name(s, d.cdb, d.names, per_call);
    });
    add(form + "PortHit/" + label, [label, per_call](benchmark::State &s) {
      Dataset &d = dataset(label);
      ours_by_port(s, d.cdb, d.ports, per_call);
    });
    add(form + "PortHitAnyProto/" + label,
        [label, per_call](benchmark::State &s) {
          Dataset &d = dataset(label);
          ours_by_port(s, d.cdb, d.ports_any, per_call);
        });
  }
  if (with_host)
    add("Host/PortHit/" + label, [label](benchmark::State &s) {
      Dataset &d = dataset(label);
      host_port(s, d, d.ports);
    });
}

void register_colliding() {
  for (bool colliding : {false, true}) {
    std::string kind = colliding ? "Colliding" : "Plain";
    add("Build/" + kind + "/40000", [colliding](benchmark::State &s) {
      const NameSet &set = names(colliding);
      std::string img;
      for (auto _ : s) {
        img = build_fixed(set.text);
        benchmark::DoNotOptimize(img.data());
      }
      s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(set.text.size()));
      // 1 when the writer laid the table out under another seed than the
      // fixed one, as it must for the colliding names.
      s.counters["relaid"] =
          img.size() >= servdb::cdb::kHeaderSize &&
          servdb::cdb::load_u64(
              reinterpret_cast<const unsigned char *>(img.data()) +
              servdb::cdb::kSeedAt) != kFixedSeed.k0;
    });
    add("Cdb/" + kind + "Hit/40000", [colliding](benchmark::State &s) {
      const NameSet &set = names(colliding);
      ours_by_name(s, set.cdb, set.queries, false);
    });
  }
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
    else
      die("unknown argument " + std::string(a));
  }
  options.sizes = split(sizes);
  char tmpl[] = "/tmp/servdb-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  temp_dir = tmpl;

  register_lookups("etc", true);
  for (const std::string &n : options.sizes) register_lookups(n, false);
  register_colliding();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(temp_dir);
  return 0;
}
