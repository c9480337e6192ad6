// The system's getservbyname_r on /etc/services through each source of the
// services database, side by side in one run: `files` (the system's scan),
// `servdb` (libnss_servdb.so.2) and, when it can be loaded, `db` (the
// system's Berkeley-DB module). Each benchmark selects its source with
// __nss_configure_lookup, as `services: SOURCE` in nsswitch.conf would.
//
// bench_nss_stale, the same program over a copy of servdb's module whose
// database is stale, compares `files` with `servdb files`.
//
// Rows: the first entry of the file, every entry in file order (the
// average hit), and a name that is not there; and nss/threads/SOURCE,
// every entry in turn from 1 thread up to one per processor, each thread
// starting at its own place in the file (lookups per second:
// items_per_second). A source is run only when it answers the first entry
// and misses the missing name as `files` does; the others are named on
// standard error and left out.
//
// The program is linked with the folders of both modules in its search
// path (bench/CMakeLists.txt). The db module reads /var/lib/misc/services.db:
// where bench/nss_db.sh has made one of /etc/services
// (NSS_DB/db-etc/services.db), the program binds its folder over
// /var/lib/misc in a mount namespace of its own before it looks anything
// up (as root; elsewhere the db rows are left out). --nss-db=DIR names
// another NSS_DB than the build tree's.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <nss.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Key {
  std::string name, proto;
};

// name/protocol of every entry of /etc/services, in file order.
const std::vector<Key> &keys() {
  static const std::vector<Key> all = [] {
    std::vector<Key> out;
    std::ifstream in("/etc/services");
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      std::istringstream fields(line);
      std::string name, port;
      if (!(fields >> name >> port)) continue;
      size_t slash = port.find('/');
      if (slash == std::string::npos) continue;
      out.push_back({name, port.substr(slash + 1)});
    }
    return out;
  }();
  return all;
}

const char kMissing[] = "no-such-service";

// The sources compared. bench_nss_stale loads a copy of servdb's module
// whose database was built from another services file: there `servdb
// files` is what a machine with a stale database pays per lookup.
#ifdef SERVDB_BENCH_STALE
const char *const kSources[] = {"files", "servdb files"};
#else
const char *const kSources[] = {"files", "servdb", "db"};
#endif

// The port (host order) that `source` answers for name/proto, 0 for none,
// -1 for an error.
int answer(const char *name, const char *proto) {
  struct servent se, *res = nullptr;
  char buf[4096];
  if (getservbyname_r(name, proto, &se, buf, sizeof buf, &res) != 0) return -1;
  return res ? ntohs(uint16_t(res->s_port)) : 0;
}

// Selects `source` when it answers the first entry and the missing name as
// files does.
bool select_source(const char *source) {
  const std::vector<Key> &all = keys();
  if (all.empty()) return false;
  __nss_configure_lookup("services", "files");
  int want_first = answer(all[0].name.c_str(), all[0].proto.c_str());
  __nss_configure_lookup("services", source);
  return want_first > 0 &&
         answer(all[0].name.c_str(), all[0].proto.c_str()) == want_first &&
         answer(kMissing, "tcp") == 0;
}

void lookup(benchmark::State &state, const char *source, int which) {
  // The source is chosen once, by the first thread, before any thread
  // starts its loop.
  if (state.thread_index() == 0 && !select_source(source)) {
    state.SkipWithError("the source no longer answers as files does");
    for (auto _ : state) {  // meets the other threads at the start
    }
    return;
  }
  const std::vector<Key> &all = keys();
  struct servent se, *res;
  char buf[4096];
  size_t i =
      size_t(state.thread_index()) * all.size() / size_t(state.threads());
  for (auto _ : state) {
    const char *name = kMissing, *proto = "tcp";
    if (which == 0) {
      name = all[0].name.c_str();
      proto = all[0].proto.c_str();
    } else if (which == 1) {
      name = all[i].name.c_str();
      proto = all[i].proto.c_str();
      if (++i == all.size()) i = 0;
    }
    benchmark::DoNotOptimize(
        getservbyname_r(name, proto, &se, buf, sizeof buf, &res));
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(all.size()) + " entries");
}

void register_all() {
  static const char *const rows[] = {"first", "average", "miss"};
  std::vector<const char *> sources;
  for (const char *source : kSources) {
    if (select_source(source))
      sources.push_back(source);
    else
      fprintf(stderr, "services: %s does not answer as files does: skipped\n",
              source);
  }
  for (int which = 0; which < 3; ++which)
    for (const char *source : sources)
      benchmark::RegisterBenchmark(
          (std::string("nss/") + rows[which] + "/" + source).c_str(),
          [=](benchmark::State &s) { lookup(s, source, which); })
          // With --benchmark_repetitions, the fastest repetition too.
          ->ComputeStatistics("min", [](const std::vector<double> &v) {
            return *std::min_element(v.begin(), v.end());
          });
#ifndef SERVDB_BENCH_STALE
  // 1, 2, 4, ... threads, and one per processor.
  int cpus = int(std::max(1u, std::thread::hardware_concurrency()));
  for (const char *source : sources) {
    auto *b = benchmark::RegisterBenchmark(
        (std::string("nss/threads/") + source).c_str(),
        [=](benchmark::State &s) { lookup(s, source, 1); });
    for (int n = 1; n < cpus; n *= 2) b->Threads(n);
    b->Threads(cpus)->UseRealTime();
  }
#endif
}

#ifndef SERVDB_BENCH_STALE
// Binds the folder of the db module's database of /etc/services over
// /var/lib/misc, in a mount namespace of this process's own; false (and
// nothing changed) where there is none or it cannot be made.
bool bind_db_module(const std::string &nss_db) {
  std::string dir = nss_db + "/db-etc";
  struct stat st;
  if (stat((dir + "/services.db").c_str(), &st) != 0) return false;
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir.c_str(), "/var/lib/misc", nullptr, MS_BIND, nullptr) == 0;
}
#endif

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
#ifndef SERVDB_BENCH_STALE
  std::string nss_db = SERVDB_BENCH_NSS_DB;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--nss-db=")) {
      nss_db = a.substr(9);
    } else {
      fprintf(stderr, "bench_nss: unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  if (!bind_db_module(nss_db))
    fprintf(stderr,
            "bench_nss: no database of the db module in a namespace "
            "of its own (bench/nss_db.sh, as root)\n");
#else
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#endif
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
