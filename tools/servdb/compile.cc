#include "compile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "net/servdb_internal.h"
#include "netdb.h"
#include "record.h"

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
  std::vector<NameKey> keys;
  std::vector<uint32_t> owners;
  std::vector<uint32_t> record_line;  // source line of each record

  void report(size_t line, Severity severity, std::string message) {
    ++(severity == Severity::kError ? result->errors : result->notes);
    Diagnostic d{line, severity, std::move(message)};
    if (result->report)
      result->report(d);
    else
      result->diagnostics.push_back(std::move(d));
  }
  void warn(size_t line, std::string message) {
    report(line, Severity::kError, std::move(message));
  }

  // Right after a writer call that refused: whether it was for want of
  // memory, when the build must stop. (A database grown past 4 GiB is
  // refused too, but only its write fails: the rest of the text is still
  // checked.)
  static bool out_of_memory() { return errno == ENOMEM; }

  void too_long() { warn(++result->lines, "line longer than 16 MiB"); }

  // `buf[len]` must be writable. Returns false when memory ran out.
  bool line(char *buf, size_t len) {
    size_t lineno = ++result->lines;
    struct servent se, *entry;
    const char *why;
    if (!parse_line(&sd, &se, buf, len, &entry, &why)) return false;
    if (entry == nullptr) {
      if (why != nullptr) warn(lineno, why);
      return true;
    }
    ++result->entries;
    bool keyable = encode_record(se, &record, &keys);
    uint32_t index = writer->add_record(record);
    if (index == CdbWriter::kNoIndex && out_of_memory()) return false;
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

    if (index == CdbWriter::kNoIndex) return true;
    // Every entry has a port: its keys, unlike names, always fit. The
    // protocol is the record's only when it fits in 255 bytes.
    if (writer->add_port_key(index, false) == CdbWriter::kNoIndex &&
        out_of_memory())
      return false;
    if (plen != 0 && plen <= 255 &&
        writer->add_port_key(index, true) == CdbWriter::kNoIndex &&
        out_of_memory())
      return false;
    // Each name without the protocol, then with it when it fits.
    owners.resize(keys.size());
    writer->add_keys(index, keys.data(), keys.size(), owners.data());
    const bool refused_for_memory = out_of_memory();  // before any report
    for (size_t i = 0; i < keys.size(); ++i) {
      if (owners[i] == CdbWriter::kNoIndex) {
        if (refused_for_memory) return false;
      } else if (keys[i].with_protocol && owners[i] != index) {
        const char *name = record.data() + keys[i].entry_at + 1;
        report(lineno, Severity::kNote,
               std::string(name) + "/" + se.s_proto +
                   " is already defined at line " +
                   std::to_string(record_line[owners[i]]) +
                   ": this entry is not found by that name");
      }
    }
    return true;
  }
};

// The digest of the regular file open on `fd`, read from its start as the
// library reads it (the digest reads on from the descriptor's offset, so
// the offset is set back first).
bool digest_file(int fd, unsigned char *digest) {
  return lseek(fd, 0, SEEK_SET) == 0 && _servdb_sha256_fd(fd, digest);
}

// The clock that file systems stamp changes with.
#ifdef CLOCK_REALTIME_COARSE
constexpr clockid_t kStampClock = CLOCK_REALTIME_COARSE;
#else
constexpr clockid_t kStampClock = CLOCK_REALTIME;
#endif

// Waits until no change of the file open on `fd`, whose fstat is `*st`, can
// be stamped with its change time again, and sets `*st` to its fstat then.
// A stamp further ahead of the clock than any file system's granularity (a
// clock set back) is not waited for: lookups then judge the database by
// its digest. False with errno set when fstat fails.
bool wait_past_stamp(int fd, struct stat *st) {
  constexpr int64_t kMaxWaitNs = 3000000000;
  constexpr int64_t kPauseNs = 1000000;  // the coarse clock moves by ticks
  for (int round = 0; round < 100; ++round) {
    struct timespec now;
    if (clock_gettime(kStampClock, &now) != 0) return true;
    int64_t left = restamp_ns(int64_t(st->st_ctim.tv_sec),
                              uint32_t(st->st_ctim.tv_nsec), now);
    if (left == 0 || left > kMaxWaitNs) return true;
    left += kPauseNs;
    struct timespec pause = {time_t(left / 1000000000),
                             long(left % 1000000000)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (fstat(fd, st) != 0) return false;
  }
  return true;
}

// Compiles the text that `c.sd` has open (`opened`: else errno says why
// not), named `path` in `*error`. `file_identity`: record the file's device,
// inode and times, not only its size and digest.
bool compile_opened(Compiler &c, bool opened, const std::string &path,
                    bool file_identity, std::string *error) {
  CdbWriter *writer = c.writer;
  auto fail = [&](int err) {
    *error = path + ": " + strerror(err);
    return false;
  };
  if (!opened) return fail(errno);
  int fd = fileno(c.sd.plainfile);
  struct stat before, after;
  if (fstat(fd, &before) != 0) return fail(errno);
  if (S_ISDIR(before.st_mode)) return fail(EISDIR);
  // The digest first: the key hash's seed derives from it, and the keys are
  // hashed as they are added. A regular file, named or on standard input,
  // is read twice. A stream cannot be: its digest is taken at its end from
  // every byte it gave (a line too long to parse included), and the keys
  // are hashed again then. Another file (a device) has its lines digested.
  bool regular = S_ISREG(before.st_mode);
  if (regular && file_identity && c.result->wait_for_stamp &&
      !wait_past_stamp(fd, &before))
    return fail(errno);
  struct servent_source id = {};
  if (regular) {
    id = file_identity ? source_of(before) : servent_source{};
    c.result->from_file = file_identity;
    c.result->source = id;
    id.size = uint64_t(before.st_size);
    if (!digest_file(fd, id.digest)) return fail(errno);
    writer->set_source(id);
  }
  cdb::Sha256 lines_digest;
  while (_servent_getline(&c.sd) == 0) {
    size_t len;
    if (char *line = current_line(&c.sd, &len)) {
      if (!regular) {
        lines_digest.update(line, len);
        id.size += len;
      }
      if (!c.line(line, len)) return fail(ENOMEM);
    } else {
      c.too_long();
    }
  }
  // A read error or memory running out must not pass for the end.
  if (int err = _servent_error(&c.sd)) return fail(err);
  if (regular) {
    // An edit while reading would leave a database that matches neither
    // text (every write changes the ctime, even one that restores the
    // mtime).
    if (fstat(fd, &after) != 0 ||
        !same_file(source_of(after), source_of(before))) {
      c.result->changed_while_read = true;
      *error = path + ": changed while it was read; try again";
      return false;
    }
    return true;
  }
  const char *bytes;
  size_t len;
  if (stream_bytes(&c.sd, &bytes, &len)) {
    cdb::Sha256 all;
    all.update(bytes, len);
    all.finish(id.digest);
    id.size = len;
  } else {
    lines_digest.finish(id.digest);
  }
  writer->set_source(id);
  return !c.out_of_memory() || fail(ENOMEM);
}

}  // namespace

bool compile_services(const std::string &path, CdbWriter *writer,
                      CompileResult *result, std::string *error) {
  Compiler c(writer, result);
  // The library's own reader: lines of at most 16 MiB, read errors kept.
  bool opened = open_text_file(&c.sd, path.c_str());
  return compile_opened(c, opened, path, true, error);
}

bool compile_descriptor(int fd, const std::string &name, CdbWriter *writer,
                        CompileResult *result, std::string *error) {
  Compiler c(writer, result);
  // The state closes what it reads: a copy, so that `fd` stays open.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  bool opened = copy >= 0 && open_text_descriptor(&c.sd, copy);
  return compile_opened(c, opened, name, false, error);
}

bool compile_text(const std::string &text, CdbWriter *writer,
                  CompileResult *result) {
  struct servent_source id = {};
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
    // line.data()[size] is the NUL
    if (!c.line(line.data(), line.size())) return false;
    start = end;
  }
  return true;
}

}  // namespace servdb
