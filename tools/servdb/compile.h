// servdb: compiling a services text file into a database (C++, internal).
#ifndef SERVDB_COMPILE_H
#define SERVDB_COMPILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cdbw.h"
#include "net/servent_source.h"

namespace servdb {

// An error loses something: a line that holds no entry though it should
// (malformed, or longer than 16 MiB), or a name the database cannot key.
// A note tells of what is legal but may surprise: a name that an earlier
// line took, whose entry stays reachable by its other names and its port.
enum class Severity { kError, kNote };

struct Diagnostic {
  size_t line;  // 1-based line of the services file
  Severity severity;
  std::string message;
};

struct CompileResult {
  // Each diagnostic, in line order, as it is found; when this is not set,
  // they are kept in `diagnostics`.
  std::function<void(const Diagnostic &)> report;
  // Set for a database that is to be written: a services file changed so
  // lately that a further change could be stamped with the same times is
  // read only once the clock has left that stamp behind (a tick, or up to
  // two seconds where the file system keeps whole seconds), so that the
  // stat the database records shows every later change.
  bool wait_for_stamp = false;
  std::vector<Diagnostic> diagnostics;
  size_t errors = 0;
  size_t notes = 0;
  size_t lines = 0;
  size_t entries = 0;
  // A named regular file: its identity as it was read (the digest aside),
  // and whether it changed while it was read, which fails the compile.
  bool from_file = false;
  struct servent_source source = {};
  bool changed_while_read = false;
};

// Reads the services file at `path` and adds every entry to `writer` in file
// order, with the source identity, reporting what it finds. Returns false
// with `*error` set ("PATH: reason") when the file cannot be read to its end
// or memory runs out.
bool compile_services(const std::string &path, CdbWriter *writer,
                      CompileResult *result, std::string *error);

// The same for the services text read from descriptor `fd` (standard input),
// named `name` in `*error`. The database then records no device, inode or
// times of a file: only the size and digest of the bytes read, so that the
// defaults take it as current exactly while the services file holds those
// bytes.
bool compile_descriptor(int fd, const std::string &name, CdbWriter *writer,
                        CompileResult *result, std::string *error);

// The same for a services text held in memory: its identity is its size
// and digest alone. False when memory runs out.
bool compile_text(const std::string &text, CdbWriter *writer,
                  CompileResult *result);

}  // namespace servdb

#endif  // SERVDB_COMPILE_H
