// servdb: compiling a services text file into a database (C++, internal).
#ifndef SERVDB_COMPILE_H
#define SERVDB_COMPILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cdbw.h"

namespace servdb {

struct Diagnostic {
  size_t line;  // 1-based line of the services file
  std::string message;
};

struct CompileResult {
  // Each warning, in line order, as it is found; when this is not set, they
  // are kept in `warnings`.
  std::function<void(const Diagnostic &)> report;
  std::vector<Diagnostic> warnings;
  size_t warning_count = 0;
  size_t lines = 0;
  size_t entries = 0;
};

// Reads the services file at `path` and adds every entry to `writer` in file
// order, with the source identity. Malformed lines, names unreachable
// because an earlier line took them, and names too long to key are
// reported as warnings; so are lines longer than 16 MiB, which are not read.
// Returns false with `*error` set ("PATH: reason") when the file cannot be
// read to its end or memory runs out.
bool compile_services(const std::string &path, CdbWriter *writer,
                      CompileResult *result, std::string *error);

// The same for a services text held in memory: its identity is its size
// and digest alone. False when memory runs out.
bool compile_text(const std::string &text, CdbWriter *writer,
                  CompileResult *result);

}  // namespace servdb

#endif  // SERVDB_COMPILE_H
