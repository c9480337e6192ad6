// `servdb build` over the generated services files, as a whole process: the
// wall time from spawn to exit, and the peak resident memory that wait4
// reports for the child (the figure `/usr/bin/time -v` prints as "Maximum
// resident set size"), beside the size of the source file.
//
// Flags besides Google Benchmark's: --data=DIR, --sizes=N,... as for
// bench_lookup.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Each size in the list becomes one benchmark bound to its own source path, and no child is
// spawned until RunSpecifiedBenchmarks calls build. build then starts one child per iteration,
// waits for it before the next, and hands the measured time to the library itself. data_dir must
// be final before the registration loop, because the paths are composed there.
extern char **environ;

namespace {

std::string data_dir = SERVDB_BENCH_DATA;

void build(benchmark::State &state, const std::string &source) {
  struct stat st;
  if (stat(source.c_str(), &st) != 0) {
    state.SkipWithError(("no " + source).c_str());
    return;
  }
  std::string output = source + ".bench-out.cdb";
  std::string binary = SERVDB_BINARY;
  // These pointers borrow from binary, output and source, which must stay alive and unchanged
  // through the loop. posix_spawn does not search PATH, so argv[0] has to be a path.
  std::vector<char *> argv = {binary.data(),
                              const_cast<char *>("build"),
                              const_cast<char *>("-o"),
                              output.data(),
                              const_cast<char *>(source.c_str()),
                              nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  double peak = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) !=
        0) {
      state.SkipWithError("cannot run servdb");
      break;
    }
    int status;
    // wait4 gives the usage of this one child; RUSAGE_CHILDREN would mix in earlier ones.
    struct rusage ru;
    // The exit status means something only after WIFEXITED, so a child killed by a signal fails
    // here too.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("servdb build failed");
      break;
    }
    std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    // The largest child of the run counts, in bytes: 2048 KiB becomes 2097152.
    peak = std::max(peak, double(ru.ru_maxrss) * 1024);  // KiB
  }
  posix_spawn_file_actions_destroy(&actions);
  unlink(output.c_str());
  state.counters["peak_rss"] = benchmark::Counter(
      peak, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["source"] =
      benchmark::Counter(double(st.st_size), benchmark::Counter::kDefaults,
                         benchmark::Counter::kIs1024);
  state.counters["peak_over_source"] = peak / double(st.st_size);
}

}  // namespace

int main(int argc, char **argv) {
  // Takes the library's own flags out of argv first, since the loop below rejects whatever it does
  // not know.
  benchmark::Initialize(&argc, argv);
  std::string sizes = SERVDB_BENCH_SIZES;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--data=")) {
      data_dir = a.substr(7);
    } else if (a.starts_with("--sizes=")) {
      sizes = a.substr(8);
    } else {
      fprintf(stderr, "bench_build: unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  for (char &c : sizes)
    if (c == ',' || c == ';') c = ' ';
  size_t start = 0;
  while (start < sizes.size()) {
    size_t end = sizes.find(' ', start);
    if (end == std::string::npos) end = sizes.size();
    // Adjacent separators give an empty item, skipped here: "100,;200" yields 100 and 200.
    if (end > start) {
      std::string n = sizes.substr(start, end - start);
      std::string source = data_dir + "/services-" + n;
      benchmark::RegisterBenchmark(
          ("Build/" + n).c_str(),
          [source](benchmark::State &s) { build(s, source); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", [](const std::vector<double> &v) {
            return *std::min_element(v.begin(), v.end());
          });
    }
    start = end + 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
