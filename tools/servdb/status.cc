// servdb status: which form a fresh lookup uses now, and why.
//
// The verdict is the library's: _servent_image_default, the very call a
// fresh state at the default locations makes, says whether the database
// answers. What follows only explains it, from a reading of each file made
// here: the database as `servdb check` would judge it, the services file as
// stat(2) sees it against the identity the database records.

#include "status.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "escape.h"
#include "json.h"
#include "net/servdb_internal.h"
#include "verify.h"

namespace {

using servdb::cdb::Verdict;

// The database file as `servdb check` would read it.
struct Database {
  Verdict verdict = Verdict::kAbsent;
  std::string why;  // kUnreadable: the errno's text; a damage: what it is
  struct stat st = {};
  uint32_t entries = 0;
  uint64_t keys = 0;  // occupied slots: one per key the writer stored
  struct servent_source source = {};
};

Database unreadable(int err) {
  Database d;
  d.verdict = Verdict::kUnreadable;
  d.why = strerror(err);
  return d;
}

// Bytes found wanting with verdict `v`, for `why`.
Database damaged(Verdict v, const char *why) {
  Database d;
  d.verdict = v;
  d.why = why;
  return d;
}

Database inspect_database(const char *path) {
  int fd = servdb::support::retry_eintr([&] {
    return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // as lookups do
  });
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Database{};
    return unreadable(errno);
  }
  struct stat st;
  std::vector<unsigned char> bytes;
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  bool regular = S_ISREG(st.st_mode);
  bool too_big = regular && uint64_t(st.st_size) > UINT32_MAX;
  if (err == 0 && regular && !too_big) {
    bytes.resize(size_t(st.st_size));
    if (!servdb::support::read_whole(fd, bytes.data(), bytes.size()))
      err = errno;
  }
  close(fd);
  if (err != 0) return unreadable(err);
  if (!regular) return damaged(Verdict::kInvalid, "not a regular file");
  if (too_big) return damaged(Verdict::kInvalid, "not a valid servdb database");

  const unsigned char *p = bytes.data();
  // A damaged one is named as check -d names it, without its "damaged: ".
  servdb::DatabaseFault fault = servdb::check_database(p, bytes.size());
  if (fault.damaged()) return damaged(fault.verdict, fault.what.c_str());
  if (fault.verdict != Verdict::kWhole)
    return damaged(fault.verdict, fault.message().c_str());
  struct cdbr *cdb =
      _cdbr_open_image(p, bytes.size(), servdb::record::kKeyTest);
  if (cdb == nullptr)
    return errno == EINVAL
               ? damaged(Verdict::kInvalid, "not a valid servdb database")
               : unreadable(errno);
  Database d;
  d.verdict = Verdict::kWhole;
  d.st = st;
  d.entries = _cdbr_entries(cdb);
  _servent_source_recorded(cdb, &d.source);
  _cdbr_keys(cdb, &d.keys);  // every block checked: it cannot fail
  _cdbr_release(cdb);
  return d;
}

// The services file as stat(2) and open(2) see it.
struct Source {
  enum State { kPresent, kAbsent, kUnreadable } state = kAbsent;
  int err = 0;  // kUnreadable
  struct stat st = {};
};

Source inspect_source(const char *path) {
  Source s;
  // stat follows symbolic links, so the identity compared later is that of the file a link leads
  // to.
  if (stat(path, &s.st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      s.state = Source::kUnreadable;
      s.err = errno;
    }
    return s;
  }
  // stat needs no read permission on the file itself, so only an open shows whether it can be
  // read. A folder is not tried, since its open would succeed.
  int fd = S_ISDIR(s.st.st_mode) ? -1 : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    s.state = Source::kUnreadable;
    s.err = S_ISDIR(s.st.st_mode) ? EISDIR : errno;
    return s;
  }
  close(fd);
  s.state = Source::kPresent;
  return s;
}

std::string utc(const struct timespec &t) {
  struct tm tm;
  char buf[32];
  // gmtime_r fails when the year does not fit its int field. Second 0 gives 1970-01-01T00:00:00Z;
  // nanoseconds are dropped.
  if (gmtime_r(&t.tv_sec, &tm) == nullptr ||
      strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return "at an unknown time";
  return buf;
}

using servdb::from_stream;

// Whether `st` is still the source that the database recorded.
bool unchanged(const struct servent_source &id, const struct stat &st) {
  return servdb::same_file(id, servdb::source_of(st));
}

std::string sizes(const struct servent_source &id, const struct stat &st) {
  return std::to_string(id.size) + " bytes then, " +
         std::to_string(st.st_size) + " now";
}

// Why a valid database is not current for the source in `s`.
std::string why_stale(const Database &d, const Source &s, const char *db,
                      const char *src) {
  const struct servent_source &id = d.source;
  const struct stat &st = s.st;
  std::string since = std::string(" since ") + db + " was built";
  bool same_size = id.size == uint64_t(st.st_size);
  if (!S_ISREG(st.st_mode)) return std::string(src) + " is not a regular file";
  if (from_stream(id))
    return std::string(db) + " was built from standard input and " + src +
           " holds other bytes (" +
           (same_size ? std::string("same size") : sizes(id, st)) + ")";
  if (id.dev != uint64_t(st.st_dev) || id.ino != uint64_t(st.st_ino))
    return std::string(src) + " was replaced" + since + " (another file, " +
           (same_size ? std::string("same size, other bytes") : sizes(id, st)) +
           ")";
  if (!same_size)
    return std::string(src) + " changed size" + since + " (" + sizes(id, st) +
           ")";
  if (id.mtime_sec != int64_t(st.st_mtim.tv_sec) ||
      id.mtime_nsec != uint32_t(st.st_mtim.tv_nsec))
    return std::string(src) + " was modified" + since +
           " (same size, other bytes; modified " + utc(st.st_mtim) + ")";
  if (!unchanged(id, st))
    return std::string(src) + " was rewritten" + since +
           " (same size and modification time, other bytes)";
  // A stat the database could not trust: a write within the stamp of the
  // one it recorded.
  if (servdb::restamp_possible(id, d.st.st_mtim))
    return std::string(src) + " was rewritten" + since +
           " (same size and times, within one tick of its file system's "
           "clock; other bytes)";
  return std::string(src) + " does not match " + db;
}

// For example "1 entry, 1 key" or "12 entries, 30 keys".
std::string figures(const Database &d) {
  return std::to_string(d.entries) +
         (d.entries == 1 ? " entry, " : " entries, ") + std::to_string(d.keys) +
         (d.keys == 1 ? " key" : " keys");
}

// What status says: the state, its exit code, who answers, the line that
// says why, and the figures of a valid database.
struct Report {
  int code;
  const char *state;    // the line's first word
  const char *answers;  // "database", "text" or "nothing"
  std::string line;
  bool valid = false;  // the database is valid: `built`, `entries`, `keys`
  std::string built;
  uint32_t entries = 0;
  uint64_t keys = 0;
};

// The line of a current database `d`, built from the source `s`.
void judge_current(const char *db, const char *src, const Database &d,
                   const Source &s, Report *r) {
  std::string *line = &r->line;
  r->code = servdb::kStatusCurrent;
  r->state = "current";
  r->answers = "database";
  *line = std::string("current: ") + db + " answers";
  if (d.verdict != Verdict::kWhole) {
    *line += " (it changed while it was checked)";
    return;
  }
  std::string built = "built " + utc(d.st.st_mtim);
  if (s.state == Source::kAbsent)
    *line += std::string(" alone: there is no ") + src + " (" + built + "; " +
             figures(d) + ")";
  else if (from_stream(d.source))
    *line += " (" + built + " from standard input, byte for byte what " + src +
             " holds; " + figures(d) + ")";
  else if (s.state == Source::kPresent && !unchanged(d.source, s.st))
    *line += std::string(" (") + built + " from " + src +
             ", which has changed on disk since but holds the same bytes; " +
             figures(d) + ")";
  else
    *line += " (" + built + " from " + src + "; " + figures(d) + ")";
}

// The verdict and its reason, in `*r`, from the line's first word on.
void judge(const char *db, const char *src, Report *r) {
  std::string *line = &r->line;
  struct servent_image *image;
  bool current = _servent_image_default(src, db, &image, true);
  if (current) _servent_image_release(image);
  Database d = inspect_database(db);
  Source s = inspect_source(src);
  if (d.verdict == Verdict::kWhole) {
    r->valid = true;
    r->built = utc(d.st.st_mtim);
    r->entries = d.entries;
    r->keys = d.keys;
  }
  // Its header holds, but a block behind it does not: lookups that reach
  // that block fail, and the text answers from then on.
  if (d.verdict == Verdict::kDamaged) current = false;
  if (current) {
    judge_current(db, src, d, s, r);
    return;
  }

  // The text answers, if it can be read.
  r->answers = s.state == Source::kPresent ? "text" : "nothing";
  if (s.state == Source::kUnreadable) {
    r->code = servdb::kStatusUnreadable;
    r->state = "unreadable";
    *line = std::string("unreadable: ") + src + ": " + strerror(s.err) +
            "; lookups fail";
    if (d.verdict == Verdict::kWhole)
      *line += std::string(" (") + db + " is not used while " + src +
               " cannot be checked)";
    else if (d.verdict == Verdict::kAbsent)
      *line += std::string(" (no database at ") + db + ")";
    else
      *line += std::string(" (") + db + ": " + d.why + ")";
    return;
  }
  std::string text = s.state == Source::kAbsent
                         ? std::string("; there is no ") + src +
                               " either: lookups find nothing"
                         : std::string("; the text ") + src + " answers";
  switch (d.verdict) {
    case Verdict::kAbsent:
      r->code = servdb::kStatusAbsent;
      r->state = "absent";
      *line = std::string("absent: no database at ") + db + text;
      return;
    case Verdict::kUnreadable:
      r->code = servdb::kStatusUnreadable;
      r->state = "unreadable";
      *line = std::string("unreadable: ") + db + ": " + d.why + text;
      return;
    case Verdict::kOld:
    case Verdict::kInvalid:
    case Verdict::kDamaged:
    case Verdict::kChanged:
      r->code = servdb::kStatusDamaged;
      r->state = "damaged";
      *line = std::string("damaged: ") + db + ": " + d.why + text;
      return;
    case Verdict::kWhole:
      break;
  }
  r->code = servdb::kStatusStale;
  r->state = "stale";
  *line = "stale: " + why_stale(d, s, db, src) + text;
}

// The report as a JSON object, on one line.
std::string report_json(const Report &r, const char *db, const char *src) {
  namespace json = servdb::json;
  std::string o = "{";
  json::member(&o, "state", r.state);
  json::member(&o, "answers", r.answers);
  json::member(&o, "database", db);
  json::member(&o, "source", src);
  json::member(&o, "message", servdb::escape(r.line));
  if (r.valid) {
    json::member(&o, "built", r.built);
    json::member(&o, "entries", r.entries);
    json::member(&o, "keys", r.keys);
  }
  return o + "}";
}

}  // namespace

bool servdb_is_current(const char *database, const struct stat &source) {
  Database d = inspect_database(database);
  return d.verdict == Verdict::kWhole && !from_stream(d.source) &&
         unchanged(d.source, source) &&
         !servdb::restamp_possible(d.source, d.st.st_mtim);
}

int servdb_status(const char *database, const char *source,
                  servdb::StatusOutput how) {
  const char *db = database != nullptr ? database : SERVDB_DATABASE_PATH;
  const char *src = source != nullptr ? source : SERVDB_SERVICES_PATH;
  Report r{};
  judge(db, src, &r);
  if (how == servdb::StatusOutput::kQuiet) return r.code;
  if (how == servdb::StatusOutput::kJson)
    fputs(report_json(r, db, src).c_str(), stdout);
  else
    servdb::escape_to_file(r.line, stdout);  // the paths, as messages show them
  putchar('\n');
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "servdb: standard output: %s\n", strerror(errno));
    return 1;
  }
  return r.code;
}
