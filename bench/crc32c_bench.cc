// CRC-32C throughput on 4096-byte blocks, the database's block size: each
// implementation, and crc32c as it chose. Bytes per second in the
// bytes_per_second column; the hardware row only where the processor has
// the instructions.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/crc32c.h"

namespace {

using Crc = uint32_t (*)(uint32_t, const void *, size_t);

constexpr size_t kBlock = 4096;

void block_crc(benchmark::State &state, Crc crc) {
  std::vector<unsigned char> block(kBlock);
  std::mt19937 rng(1);
  for (auto &b : block) b = static_cast<unsigned char>(rng());
  for (auto _ : state) {
    benchmark::DoNotOptimize(block.data());
    benchmark::DoNotOptimize(crc(0, block.data(), kBlock));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}

}  // namespace

BENCHMARK_CAPTURE(block_crc, crc32c, servdb::support::crc32c);
BENCHMARK_CAPTURE(block_crc, table, servdb::support::crc32c_table);

int main(int argc, char **argv) {
  if (servdb::support::crc32c_hardware_available())
    benchmark::RegisterBenchmark("block_crc/hardware", block_crc,
                                 servdb::support::crc32c_hardware);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
