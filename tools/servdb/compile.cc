#include "compile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "netdb.h"
#include "record.h"
#include "servent.h"
#include "servent_line.h"
#include "sha256.h"

namespace servdb {
namespace {

struct Compiler {
  Compiler(CdbWriter *w, CompileResult *r) : writer(w), result(r) {}
  ~Compiler() { _endservent_r(&sd); }
  Compiler(const Compiler &) = delete;
  Compiler &operator=(const Compiler &) = delete;

  CdbWriter *writer;
  CompileResult *result;
  struct servent_data sd = {};
  std::string record;
  std::vector<RecordKey> keys;
  std::vector<uint32_t> record_line;  // source line of each record

  void warn(size_t line, std::string message) {
    result->warnings.push_back({line, std::move(message)});
  }

  // `buf[len]` must be writable.
  void line(char *buf, size_t len) {
    size_t lineno = ++result->lines;
    struct servent se;
    const char *why;
    if (parse_line(&sd, &se, buf, len, &why) == nullptr) {
      if (why != nullptr) warn(lineno, why);
      return;
    }
    ++result->entries;
    bool keyable = encode_record(se, &record, &keys);
    uint32_t index = writer->add_record(record);
    record_line.push_back(uint32_t(lineno));
    if (!keyable) warn(lineno, "no name of this entry can be keyed");

    // Names that cannot be keyed are found only by the text form.
    size_t plen = strlen(se.s_proto);
    auto check_length = [&](const char *name) {
      size_t n = strlen(name);
      if (n > 255)
        warn(lineno, "name '" + std::string(name, 32) +
                         "...' is longer than 255 bytes: found only by the "
                         "services text, not the database");
      else if (n + plen > 255)
        warn(lineno, std::string(name) + "/" +
                         (plen > 32 ? std::string(se.s_proto, 32) + "..."
                                    : se.s_proto) +
                         ": name and protocol together are longer than 255 "
                         "bytes: found with that protocol only by the "
                         "services text");
    };
    check_length(se.s_name);
    for (char **a = se.s_aliases; *a != nullptr; ++a) check_length(*a);

    // Every entry has a port: its keys, unlike names, always fit. The
    // protocol is the record's only when it fits in 255 bytes.
    writer->add_port_key(index, false);
    if (plen != 0 && plen <= 255) writer->add_port_key(index, true);
    for (const RecordKey &key : keys) {
      uint32_t no_proto_owner = writer->add_key(index, key.name_pos, false);
      (void)no_proto_owner;
      if (!key.with_proto) continue;
      uint32_t owner = writer->add_key(index, key.name_pos, true);
      if (owner != index) {
        const char *name = record.data() + key.name_pos + 1;
        warn(lineno, std::string(name) + "/" + se.s_proto +
                         " is already defined at line " +
                         std::to_string(record_line[owner]) +
                         ": this entry is unreachable by that name");
      }
    }
  }
};

}  // namespace

bool compile_services(const std::string &path, CdbWriter *writer,
                      CompileResult *result, std::string *error) {
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE *)> closer(f, fclose);
  struct stat before, after;
  if (fstat(fileno(f), &before) != 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  if (S_ISDIR(before.st_mode)) {
    *error = path + ": " + strerror(EISDIR);
    return false;
  }
  // The digest first: the key hash's seed derives from it, and the keys
  // are hashed as they are added.
  SourceIdentity id = {};
  if (!_servdb_sha256_fd(fileno(f), id.digest) || fseeko(f, 0, SEEK_SET) != 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  id.dev = uint64_t(before.st_dev);
  id.ino = uint64_t(before.st_ino);
  id.size = uint64_t(before.st_size);
  id.mtime_sec = int64_t(before.st_mtim.tv_sec);
  id.mtime_nsec = uint32_t(before.st_mtim.tv_nsec);
  id.ctime_sec = int64_t(before.st_ctim.tv_sec);
  id.ctime_nsec = uint32_t(before.st_ctim.tv_nsec);
  writer->set_source(id);
  Compiler c(writer, result);
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  errno = 0;
  while ((n = getline(&buf, &cap, f)) >= 0) c.line(buf, size_t(n));
  int saved = errno;
  // getline also stops when memory runs out for a line, setting neither
  // the error nor the end-of-file flag: that too must not pass for the end.
  bool failed = ferror(f) || !feof(f);
  free(buf);
  if (failed) {
    *error = path + ": " + strerror(saved ? saved : EIO);
    return false;
  }
  // An edit while reading would leave a database that matches neither text
  // (every write changes the ctime, even one that restores the mtime).
  if (fstat(fileno(f), &after) != 0 || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
      after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
      after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
    *error = path + ": changed while it was read; try again";
    return false;
  }
  return true;
}

void compile_text(const std::string &text, CdbWriter *writer,
                  CompileResult *result) {
  SourceIdentity id = {};
  cdb::Sha256 digest;
  digest.update(text.data(), text.size());
  digest.finish(id.digest);
  id.size = text.size();
  writer->set_source(id);
  Compiler c(writer, result);
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    line.assign(text, start, end - start);
    c.line(line.data(), line.size());  // line.data()[size] is the NUL
    start = end;
  }
}

}  // namespace servdb
