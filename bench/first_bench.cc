// The first lookup of a new process, from each way a program reaches
// servdb, beside the system's own `files` and an empty module as the floor
// of any module:
//
//   Static    servdb linked statically (bench_first_servdb)
//   Files     the system's getservbyname_r, `services: files`
//   Empty     ... `services: empty` (libnss_empty.so.2: answers unavailable)
//   Servdb    ... `services: servdb` (libnss_servdb.so.2)
//   Nsswitch  ... as nsswitch.conf says
//   Stat      one stat of /etc/services (bench_first_stat): the floor of a
//             first call that makes a system call
//   Read/whole  the database read whole into memory of its own, as a first
//             open does (bench_first_read), without the checksum
//   Read/probe  three small reads of it, as a first open that read only
//             what one probe needs would make them
//   Floor     a stat, an open and three block reads of the database
//             (bench_first_floor): the floor of a first lookup that reads
//             the blocks one probe needs
//   Static/1M, Floor/1M  the same two over a generated text of a million
//             entries and its database (bench_first_servdb_big), looking
//             up the entry in the middle of that text
//   Db        ... `services: db`, the system's Berkeley-DB module (Debian's
//             libnss-db, unpacked by bench/nss_db.sh and never installed),
//             over its database of /etc/services
//   Files/N, Servdb/N, Static/N, Db/N  the same at each generated size N
//             (--sizes), looking up the entry in the middle of the text:
//             each process starts in a mount namespace of its own where
//             services-N lies over /etc/services, its database over the
//             one bench_first_servdb and the module read, and the db
//             module's database of it over /var/lib/misc (as root, and
//             only where unshare(2) can make the namespace)
//
// Each variant is a program that makes its first lookup and then the same
// one again (first_child.h). The launcher runs --rounds rounds; a round
// starts each variant once as a new process, in an order that turns by one
// each round, so that whatever the machine does meanwhile falls on all
// alike. Each benchmark reports the median first lookup of its variant as
// its (manual) time, with counters: the median second lookup, the median
// minor page faults of the first, and the 10th and 90th percentiles.
//
// All variants run in the first benchmark that needs them; the others read
// the same run. So run it once (no --benchmark_repetitions).
//
// Flags besides Google Benchmark's:
//   --rounds=N     processes per variant (default 101)
//   --name=NAME --proto=PROTO  the service looked up (default ssh tcp)
//   --base=DIR     also run the same programs of another build (its bench
//                  folder), as Base/<variant>, in the same rounds
//   --sizes=N,...  the generated sizes of the sized variants (default: all
//                  that were built; empty: none)
//   --nss-db=DIR   where bench/nss_db.sh put the db module's databases,
//                  DIR/db-etc/services.db of /etc/services and
//                  DIR/db-N/services.db of each size (default: the build
//                  tree's); the Db variants run where they exist

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_util.h"

namespace {

// A file or folder bound over another in the process's mount namespace.
struct Bind {
  std::string source, target;
};

struct Variant {
  std::string label;
  std::vector<std::string> argv;  // before NAME PROTO
  bool must_find;
  // Looks up the middle entry of this text, if set, rather than --name
  // --proto.
  std::string text = {};
  std::vector<Bind> binds = {};  // made in a mount namespace of its own
};

struct Sample {
  double first, second, minflt;
};

struct Options {
  int rounds = 101;
  std::string name = "ssh", proto = "tcp";
  std::string base;  // another build's bench folder, or empty
  std::vector<std::string> sizes = servdb_bench::split(SERVDB_BENCH_SIZES);
  std::string nss_db = SERVDB_BENCH_FIRST_NSS_DB;
} options;

// The entry in the middle of a generated text: its name and protocol.
const std::pair<std::string, std::string> &middle_entry(
    const std::string &text) {
  static std::map<std::string, std::pair<std::string, std::string>> cache;
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  std::vector<std::pair<std::string, std::string>> all;
  if (FILE *f = fopen(text.c_str(), "r")) {
    char line[512], name[256], proto[64];
    int port;
    while (fgets(line, sizeof line, f) != nullptr)
      if (line[0] != '#' &&
          sscanf(line, "%255s %d/%63s", name, &port, proto) == 3)
        all.push_back({name, proto});
    fclose(f);
  }
  return cache[text] = all.empty()
                           ? std::pair<std::string, std::string>{"-", "-"}
                           : all[all.size() / 2];
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Enters a mount namespace of its own, whose mounts reach no other, and
// makes `binds` there.
bool enter_binds(const std::vector<Bind> &binds) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  for (const Bind &b : binds)
    if (mount(b.source.c_str(), b.target.c_str(), nullptr, MS_BIND, nullptr) !=
        0)
      return false;
  return true;
}

// Whether this process can start processes in mount namespaces of their
// own (root, where unshare(2) is allowed), tried in a child.
bool can_bind() {
  pid_t pid = fork();
  if (pid == 0) _exit(enter_binds({}) ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The db module over its database of /etc/services, and the variants at
// each generated size, where they can run.
void add_sized(std::vector<Variant> *out) {
  const std::string db = SERVDB_BENCH_FIRST_NSS_DB_PROGRAM;
  const std::string misc = "/var/lib/misc";
  bool binds = (!options.sizes.empty() || exists(options.nss_db + "/db-etc")) &&
               can_bind();
  if (!binds) {
    fprintf(stderr,
            "bench_first: no mount namespace here: the db module and the "
            "sized variants are left out\n");
    return;
  }
  // The db module's folder is bound over, so it must be there.
  bool db_here = exists(misc);
  if (db_here && exists(options.nss_db + "/db-etc/services.db"))
    out->push_back(
        {"Db", {db, "db"}, true, "", {{options.nss_db + "/db-etc", misc}}});
  else
    fprintf(stderr,
            "bench_first: no %s/db-etc/services.db (bench/nss_db.sh): "
            "the db module is left out\n",
            options.nss_db.c_str());
  for (const std::string &n : options.sizes) {
    std::string text = std::string(SERVDB_BENCH_DATA) + "/services-" + n;
    std::vector<Bind> binds = {{text, "/etc/services"},
                               {text + ".cdb", SERVDB_BENCH_FIRST_DB}};
    out->push_back(
        {"Files/" + n, {SERVDB_BENCH_FIRST_NSS, "files"}, true, text, binds});
    out->push_back(
        {"Servdb/" + n, {SERVDB_BENCH_FIRST_NSS, "servdb"}, true, text, binds});
    out->push_back(
        {"Static/" + n, {SERVDB_BENCH_FIRST_SERVDB}, true, text, binds});
    std::string dir = options.nss_db + "/db-" + n;
    if (db_here && exists(dir + "/services.db")) {
      binds.push_back({dir, misc});
      out->push_back({"Db/" + n, {db, "db"}, true, text, binds});
    }
  }
}

// This build's variants and, with --base, the same programs of another
// build as Base/<label>, all in the same rounds.
const std::vector<Variant> &variants() {
  static const std::vector<Variant> all = [] {
    std::vector<Variant> out;
    std::vector<std::pair<std::string, std::string>> builds = {
        {"", SERVDB_BENCH_FIRST_SERVDB}};
    const std::string nss = SERVDB_BENCH_FIRST_NSS;
    if (!options.base.empty())
      builds.push_back({"Base/", options.base + "/bench_first_servdb"});
    for (const auto &[prefix, first_servdb] : builds) {
      std::string first_nss =
          prefix.empty() ? nss : options.base + "/bench_first_nss";
      out.push_back({prefix + "Static", {first_servdb}, true});
      out.push_back({prefix + "Files", {first_nss, "files"}, true});
      out.push_back({prefix + "Empty", {first_nss, "empty"}, false});
      out.push_back({prefix + "Servdb", {first_nss, "servdb"}, true});
      out.push_back({prefix + "Nsswitch", {first_nss, "-"}, true});
      if (prefix.empty()) {
        out.push_back({"Stat", {SERVDB_BENCH_FIRST_STAT}, true});
        for (const char *how : {"whole", "probe"})
          out.push_back({std::string("Read/") + how,
                         {SERVDB_BENCH_FIRST_READ, how, SERVDB_BENCH_FIRST_DB},
                         true});
        out.push_back(
            {"Floor", {SERVDB_BENCH_FIRST_FLOOR, SERVDB_BENCH_FIRST_DB}, true});
        out.push_back({"Static/1M",
                       {SERVDB_BENCH_FIRST_SERVDB_BIG},
                       true,
                       SERVDB_BENCH_FIRST_BIG_TEXT});
        out.push_back({"Floor/1M",
                       {SERVDB_BENCH_FIRST_FLOOR, SERVDB_BENCH_FIRST_BIG_DB},
                       true,
                       SERVDB_BENCH_FIRST_BIG_TEXT});
      }
    }
    add_sized(&out);
    return out;
  }();
  return all;
}

// Runs one variant as a new process and reads its line; false with `*error`
// set when it fails.
bool run_once(const Variant &v, Sample *s, std::string *error) {
  std::vector<std::string> args = v.argv;
  const auto &[name, proto] =
      v.text.empty()
          ? std::pair<std::string, std::string>{options.name, options.proto}
          : middle_entry(v.text);
  args.push_back(name);
  args.push_back(proto);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe";
    return false;
  }
  // The namespace and its mounts are made before the program starts, so
  // that they cost its first lookup nothing.
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(fds[1], 1) < 0 || (!v.binds.empty() && !enter_binds(v.binds)))
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while (pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) {
    *error = std::string("cannot run ") + argv[0] + " for " + v.label;
    return false;
  }
  int found = 0;
  if (sscanf(out.c_str(), "%lf %lf %lf %d", &s->first, &s->second, &s->minflt,
             &found) != 4) {
    *error = std::string(argv[0]) + ": no figures";
    return false;
  }
  if (v.must_find && !found) {
    *error = v.label + ": " + name + "/" + proto + " not found";
    return false;
  }
  return true;
}

// Every variant's samples, from one interleaved run; an empty map and
// `*error` set when a process failed.
const std::map<std::string, std::vector<Sample>> &samples(std::string *error) {
  static std::map<std::string, std::vector<Sample>> all;
  static std::string failed;
  static bool done = false;
  if (!done) {
    done = true;
    const std::vector<Variant> &vs = variants();
    for (int r = 0; r < options.rounds && failed.empty(); ++r)
      for (size_t k = 0; k < vs.size() && failed.empty(); ++k) {
        const Variant &v = vs[(k + size_t(r)) % vs.size()];
        Sample s;
        if (run_once(v, &s, &failed)) all[v.label].push_back(s);
      }
    if (!failed.empty()) all.clear();
  }
  *error = failed;
  return all;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[size_t(q * double(v.size() - 1) + 0.5)];
}

void first(benchmark::State &state, const std::string &label) {
  std::string error;
  const auto &all = samples(&error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<Sample> &ss = all.at(label);
  std::vector<double> first, second, minflt;
  for (const Sample &s : ss) {
    first.push_back(s.first);
    second.push_back(s.second);
    minflt.push_back(s.minflt);
  }
  double median = quantile(first, 0.5);
  for (auto _ : state) state.SetIterationTime(median / 1e9);
  state.counters["first_ns"] = median;
  state.counters["second_ns"] = quantile(second, 0.5);
  state.counters["minflt"] = quantile(minflt, 0.5);
  state.counters["p10_ns"] = quantile(first, 0.1);
  state.counters["p90_ns"] = quantile(first, 0.9);
  state.counters["processes"] = double(ss.size());
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--rounds="))
      options.rounds = std::max(1, std::stoi(std::string(a.substr(9))));
    else if (a.starts_with("--name="))
      options.name = a.substr(7);
    else if (a.starts_with("--proto="))
      options.proto = a.substr(8);
    else if (a.starts_with("--base="))
      options.base = a.substr(7);
    else if (a.starts_with("--sizes="))
      options.sizes = servdb_bench::split(std::string(a.substr(8)));
    else if (a.starts_with("--nss-db="))
      options.nss_db = a.substr(9);
    else {
      fprintf(stderr, "bench_first: unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  for (const Variant &v : variants()) {
    std::string label = v.label;
    benchmark::RegisterBenchmark(
        ("First/" + label).c_str(),
        [label](benchmark::State &s) { first(s, label); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
