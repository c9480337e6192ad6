// servdb: compiling a services text file into a database (C++, internal).
#ifndef SERVDB_COMPILE_H
#define SERVDB_COMPILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cdbw.h"

namespace servdb {

struct Diagnostic {
  size_t line;  // 1-based line of the services file
  std::string message;
};

struct CompileResult {
  std::vector<Diagnostic> warnings;  // in line order
  size_t lines = 0;
  size_t entries = 0;
};

// Reads the services file at `path` and adds every entry to `writer` in file
// order, with the source identity. Malformed lines, names unreachable
// because an earlier line took them, and names too long to key are
// reported as warnings. Returns false with `*error` set when the file cannot
// be read.
bool compile_services(const std::string &path, CdbWriter *writer,
                      CompileResult *result, std::string *error);

// The same for a services text held in memory: its identity is its size
// and digest alone.
void compile_text(const std::string &text, CdbWriter *writer,
                  CompileResult *result);

}  // namespace servdb

#endif  // SERVDB_COMPILE_H
