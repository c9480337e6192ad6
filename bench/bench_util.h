// Helpers shared by the lookup benchmarks.
#ifndef SERVDB_BENCH_UTIL_H
#define SERVDB_BENCH_UTIL_H

#include <string>
#include <vector>

namespace servdb_bench {

// The items of a list separated by commas, blanks or semicolons, as the
// build passes the generated sizes.
inline std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find_first_of(", ;", start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace servdb_bench

#endif  // SERVDB_BENCH_UTIL_H
