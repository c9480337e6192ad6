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

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char **environ;

namespace {

struct Variant {
  std::string label;
  std::vector<std::string> argv;  // before NAME PROTO
  bool must_find;
  bool big = false;  // looks up big_entry() rather than --name --proto
};

struct Sample {
  double first, second, minflt;
};

struct Options {
  int rounds = 101;
  std::string name = "ssh", proto = "tcp";
  std::string base;  // another build's bench folder, or empty
} options;

// The entry in the middle of the million-entry text: its name and protocol.
const std::pair<std::string, std::string> &big_entry() {
  static const std::pair<std::string, std::string> entry = [] {
    std::vector<std::pair<std::string, std::string>> all;
    if (FILE *f = fopen(SERVDB_BENCH_FIRST_BIG_TEXT, "r")) {
      char line[512], name[256], proto[64];
      int port;
      while (fgets(line, sizeof line, f) != nullptr)
        if (line[0] != '#' &&
            sscanf(line, "%255s %d/%63s", name, &port, proto) == 3)
          all.push_back({name, proto});
      fclose(f);
    }
    return all.empty() ? std::pair<std::string, std::string>{"-", "-"}
                       : all[all.size() / 2];
  }();
  return entry;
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
        out.push_back(
            {"Static/1M", {SERVDB_BENCH_FIRST_SERVDB_BIG}, true, true});
        out.push_back({"Floor/1M",
                       {SERVDB_BENCH_FIRST_FLOOR, SERVDB_BENCH_FIRST_BIG_DB},
                       true,
                       true});
      }
    }
    return out;
  }();
  return all;
}

// Runs one variant as a new process and reads its line; false with `*error`
// set when it fails.
bool run_once(const Variant &v, Sample *s, std::string *error) {
  std::vector<std::string> args = v.argv;
  args.push_back(v.big ? big_entry().first : options.name);
  args.push_back(v.big ? big_entry().second : options.proto);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe";
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || status != 0) {
    *error = std::string("cannot run ") + argv[0];
    return false;
  }
  int found = 0;
  if (sscanf(out.c_str(), "%lf %lf %lf %d", &s->first, &s->second, &s->minflt,
             &found) != 4) {
    *error = std::string(argv[0]) + ": no figures";
    return false;
  }
  if (v.must_find && !found) {
    *error = v.label + ": " + args[args.size() - 2] + "/" + args.back() +
             " not found";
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
    else {
      fprintf(stderr, "bench_first: unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  for (const Variant &v : variants()) {
    std::string label = v.label;
    benchmark::RegisterBenchmark(("First/" + label).c_str(),
                                 [label](benchmark::State &s) {
                                   first(s, label);
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
