// The state calls of the service database: open (and the choice of form),
// rewind, close, enumerate and release. A state's own things are in the
// caller's servent_data; the compiled databases it opens are images shared
// by the process (servent_image.cc), which also applies the freshness rule
// (servent_source.cc). The text reader and the record decoder live in
// servent_text.cc and servent_db.cc, the default locations in
// servent_paths.cc.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/buffer.h"
#include "../support/io.h"
#include "cdb_format.h"
#include "cdbr.h"
#include "netdb.h"
#include "servdb_alias.h"
#include "servent.h"
#include "servent_image.h"
#include "servent_line.h"
#include "servent_paths.h"
#include "servent_primitives.h"
#include "servent_private.h"

using servdb::priv;
using servdb::servent_private;
using servdb::support::close_keep_errno;

extern "C" servent_private *_servent_priv_get(struct servent_data *sd) {
  if (sd->dummy != nullptr) return priv(sd);
  auto *pv = static_cast<servent_private *>(malloc(sizeof(servent_private)));
  if (pv == nullptr) return nullptr;
  memset(pv, 0, offsetof(servent_private, first_aliases));
  sd->dummy = pv;
  if (sd->aliases == nullptr) {
    sd->aliases = pv->first_aliases;
    sd->maxaliases = sizeof pv->first_aliases / sizeof(char *);
  }
  if (sd->cdb_buf == nullptr) {
    sd->cdb_buf = pv->first_record;
    sd->cdb_buf_len = sizeof pv->first_record;
  }
  return pv;
}

extern "C" bool _servent_reserve_aliases(struct servent_data *sd, size_t n) {
  if (n <= sd->maxaliases) return true;
  size_t cap = servdb::support::grown_capacity(sd->maxaliases, n, 16,
                                               SIZE_MAX / sizeof(char *));
  if (cap == 0) return false;
  servent_private *pv = priv(sd);
  bool fixed = pv != nullptr && sd->aliases == pv->first_aliases;
  void *p = servdb::support::regrow(sd->aliases, fixed,
                                    sd->maxaliases * sizeof(char *),
                                    cap * sizeof(char *));
  if (p == nullptr) return false;
  sd->aliases = static_cast<char **>(p);
  sd->maxaliases = cap;
  return true;
}

namespace {

// Takes `fd`, open on a services text, as the state's text form; `known`,
// when given, is its fstat.
bool open_text_fd(struct servent_data *sd, int fd,
                  const struct stat *known = nullptr) {
  // The stream only holds the descriptor, which the reader reads with
  // pread (servent_text.cc): no stdio call reads the file.
  FILE *f = fdopen(fd, "re");
  if (f == nullptr) {
    close_keep_errno(fd);
    return false;
  }
  _servent_reset_reader(sd);
  if (servent_private *pv = priv(sd)) {
    struct stat st;
    if (known != nullptr) st = *known;
    pv->file_size = (known != nullptr || fstat(fd, &st) == 0) &&
                            S_ISREG(st.st_mode)
                        ? st.st_size
                        : -1;
    // A pipe or a socket is read as a stream, once. (A regular file, which
    // most are, is never one: no lseek to ask.)
    pv->stream = pv->file_size < 0 && lseek(fd, 0, SEEK_CUR) == -1 &&
                 errno == ESPIPE;
    pv->stream_end = false;
    pv->stream_len = 0;
    pv->read_once = false;
  }
  sd->plainfile = f;
  sd->flags |= SERVENT_PLAINFILE;
  return true;
}

bool open_text(struct servent_data *sd, const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  return fd >= 0 && open_text_fd(sd, fd);
}

// The compiled form, from a shared image whose reference the state takes.
void use_image(struct servent_data *sd, struct servent_image *image) {
  priv(sd)->image = image;
  sd->cdb = _servent_image_cdb(image);
  sd->cdb_index = 0;
  sd->flags |= SERVENT_CDB;
}

// What sd->plainfile holds while a text image is open: a stream of its
// own, made once per process, that nothing reads or closes, so that the
// field says the text form is open as it does for a file. Null when it
// could not be made: the text is then read from the file.
FILE *image_stream() {
  static pthread_once_t made = PTHREAD_ONCE_INIT;
  static FILE *stream;
  pthread_once(&made, [] {
    static char none[1];
    stream = fmemopen(none, sizeof none, "r");
  });
  return stream;
}

// The text form, from a shared text image whose reference the state takes.
void use_text(struct servent_data *sd, struct servent_image *image) {
  servent_private *pv = priv(sd);
  const servdb::servent_text *t = _servent_image_text(image);
  _servent_reset_reader(sd);
  pv->text = image;
  pv->text_first = pv->text_next = t->entries;
  pv->text_end = t->entries + t->count;
  pv->text_open = true;
  // Room for the widest entry now, so that a scan grows nothing (the entry
  // is copied 16 bytes at a time); should memory be out, an entry that
  // needs more fails the scan.
  pv->text_room = _servent_reserve_record(sd, t->max_span + 16) &&
                  _servent_reserve_aliases(sd, t->max_aliases + 1);
  sd->plainfile = image_stream();
  sd->flags |= SERVENT_PLAINFILE;
}

// Takes an image cached for `path`: true when there was one, of a database
// or (`text`) of a services text.
bool use_cached(struct servent_data *sd, struct servent_image *image,
                bool text) {
  if (image == nullptr) return false;
  if (_servent_image_text(image) == nullptr) {
    if (text) {
      _servent_image_release(image);
      return false;
    }
    use_image(sd, image);
  } else if (image_stream() != nullptr) {
    use_text(sd, image);
  } else {
    _servent_image_release(image);
    return false;
  }
  return true;
}

// Whether the file `st` describes may be held as a text image: a regular
// file of at most kMaxTextImage bytes, and not of none (the files of /proc
// say so, and have bytes all the same).
bool holdable(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_size > 0 &&
         uint64_t(st.st_size) <= servdb::kMaxTextImage;
}

// Takes `fd`, open on the services text `path` whose fstat is `*st`: as the
// process's text image when it is holdable, else with the streaming reader.
// So too a file that cannot be read whole as its stat says: the reader then
// gives what it can, and fails the scan where a read fails.
bool take_text(struct servent_data *sd, const char *path, int fd,
               const struct stat *st, bool stale) {
  if (holdable(*st) && image_stream() != nullptr) {
    if (struct servent_image *image = _servent_image_load_text(path, fd, st)) {
      close(fd);
      use_text(sd, image);
      return true;
    }
  }
  if (stale) _servent_image_forget(path);
  return open_text_fd(sd, fd, st);
}

// Whether the regular file open on `fd` starts as a compiled database
// does: 1, 0, or -1 with errno set when it cannot be read.
int database_head(int fd) {
  unsigned char head[servdb::cdb::kHeaderSize];
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) return -1;
  return servdb::cdb::is_database_head(head, size_t(n)) ? 1 : 0;
}

// The default locations: the compiled database when it is valid and was
// built from the text file as it is now (or the text file is gone),
// otherwise the text file, whose image the process keeps as it keeps a
// chosen file's (under its path). A database at the text's place is read
// as text, as it always was, but never kept as an image.
bool open_default(struct servent_data *sd) {
  struct servent_image *image;
  if (_servent_image_default(_servent_services_path, _servent_database_path,
                             &image, false)) {
    use_image(sd, image);
    return true;
  }
  const char *path = _servent_services_path;
  bool stale;
  if (use_cached(sd, _servent_image_path(path, &stale), true)) return true;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The services file gone since the database was last looked at: the
    // database alone answers, if there is one now.
    if (errno != ENOENT || !_servent_image_default(_servent_services_path,
                                                   _servent_database_path,
                                                   &image, true))
      return false;
    use_image(sd, image);
    return true;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return open_text_fd(sd, fd);
  if (!holdable(st) || database_head(fd) != 0)
    return open_text_fd(sd, fd, &st);
  return take_text(sd, path, fd, &st, stale);
}

// A file of the caller's choosing, told apart by its first bytes, read
// from the one descriptor opened; or the image the process holds of it.
bool open_path(struct servent_data *sd, const char *path) {
  bool stale;
  if (use_cached(sd, _servent_image_path(path, &stale), false)) return true;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only a regular file can be a database; anything else (a pipe, a
  // terminal) is read as text, from this very descriptor: a pipe opened
  // again might not give the same bytes.
  struct stat st;
  bool stated = fstat(fd, &st) == 0;
  if (!stated || S_ISDIR(st.st_mode)) {
    if (stated) errno = EISDIR;
    close_keep_errno(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) return take_text(sd, path, fd, &st, stale);
  int head = database_head(fd);
  if (head < 0) {
    close_keep_errno(fd);
    return false;
  }
  if (head == 0) return take_text(sd, path, fd, &st, stale);
  struct servent_image *image = _servent_image_load(path, fd, &st);
  close_keep_errno(fd);
  if (image == nullptr) return false;
  use_image(sd, image);
  return true;
}

}  // namespace

extern "C" int _servent_open_database(struct servent_data *sd) {
  struct servent_image *image;
  if (!_servent_image_database(_servent_services_path, _servent_database_path,
                               &image))
    return -1;
  if (_servent_priv_get(sd) == nullptr) {
    _servent_image_release(image);
    return -1;
  }
  sd->flags |= SERVENT_STAYOPEN;
  use_image(sd, image);
  return 0;
}

extern "C" int _setservent_r(int stayopen, struct servent_data *sd) {
  if (stayopen)
    sd->flags |= SERVENT_STAYOPEN;
  else
    sd->flags &= ~SERVENT_STAYOPEN;
  servent_private *pv = _servent_priv_get(sd);
  if (pv == nullptr) return -1;
  pv->failed = false;
  pv->error = 0;
  if (sd->flags & (SERVENT_CDB | SERVENT_PLAINFILE)) {
    sd->cdb_index = 0;
    if (sd->flags & SERVENT_PLAINFILE) _servent_reset_reader(sd);
    return 0;
  }
  if (pv->path ? open_path(sd, pv->path) : open_default(sd)) return 0;
  pv->error = errno != 0 ? errno : EIO;
  return -1;
}

extern "C" int _servent_close(struct servent_data *sd) {
  if (sd->plainfile != nullptr) {
    servent_private *pv = priv(sd);
    // A text image's stream is the process's. The entry filled last is the
    // state's own copy: the image can go.
    if (pv == nullptr || !pv->text_open) fclose(sd->plainfile);
    sd->plainfile = nullptr;
  }
  if (sd->cdb != nullptr) {
    servent_private *pv = priv(sd);
    _servent_image_release(pv->image);
    pv->image = nullptr;
    sd->cdb = nullptr;
  }
  sd->cdb_index = 0;
  sd->flags &= ~(SERVENT_CDB | SERVENT_PLAINFILE);
  if (servent_private *pv = priv(sd)) {
    pv->stream = false;
    pv->stream_len = 0;
    pv->text_open = false;
    _servent_image_release(pv->text);
    pv->text = nullptr;
  }
  return 0;
}

extern "C" int _servent_open(struct servent_data *sd, const char *path) {
  servent_private *pv = _servent_priv_get(sd);
  if (pv == nullptr) return -1;
  _servent_close(sd);
  size_t n = strlen(path) + 1;
  char *copy = n <= sizeof pv->first_path ? pv->first_path
                                          : static_cast<char *>(malloc(n));
  if (copy == nullptr) return -1;
  if (pv->path != pv->first_path) free(pv->path);
  memmove(copy, path, n);
  pv->path = copy;
  pv->failed = false;
  pv->error = 0;
  sd->flags |= SERVENT_STAYOPEN;
  if (open_path(sd, path)) return 0;
  pv->error = errno != 0 ? errno : EIO;
  return -1;
}

extern "C" int _servent_error(const struct servent_data *sd) {
  const servent_private *pv = static_cast<servent_private *>(sd->dummy);
  return pv != nullptr ? pv->error : 0;
}

extern "C" void _servent_fail(struct servent_data *sd, int err) {
  if (servent_private *pv = priv(sd)) {
    pv->failed = true;
    pv->error = err;
  }
}

extern "C" struct servent *_getservent_r(struct servent *sp,
                                         struct servent_data *sd) {
  if ((sd->flags & (SERVENT_CDB | SERVENT_PLAINFILE)) == 0 &&
      _setservent_r(sd->flags & SERVENT_STAYOPEN, sd) != 0)
    return nullptr;
  if (sd->flags & SERVENT_CDB) {
    const void *data;
    size_t len;
    // A damaged record is passed over, as a bad line is: it hides no other.
    // Memory running out is no damage: it ends the enumeration.
    while (sd->cdb_index < _cdbr_entries(sd->cdb) && !priv(sd)->failed) {
      uint32_t i = sd->cdb_index++;
      if (_cdbr_get(sd->cdb, i, &data, &len) == 0 &&
          _servent_parsedb(sd, sp, data, len) != nullptr)
        return sp;
    }
    return nullptr;
  }
  // A lookup reads the text from its start too: the enumeration then
  // starts again from the first entry, as after setservent_r.
  servent_private *pv = priv(sd);
  if (!pv->enumerating) {
    _servent_reset_reader(sd);
    pv->failed = false;
    pv->error = 0;
    pv->enumerating = true;
  }
  while (_servent_getline(sd) != -1)
    if (_servent_parseline(sd, sp) != nullptr) return sp;
  return nullptr;
}

extern "C" void _endservent_r(struct servent_data *sd) {
  _servent_close(sd);
  servent_private *pv = priv(sd);
  if (pv != nullptr) {
    if (pv->path != pv->first_path) free(pv->path);
    free(pv->stream_buf);
  }
  if (pv == nullptr || sd->aliases != pv->first_aliases) free(sd->aliases);
  if (pv == nullptr || sd->cdb_buf != pv->first_record) free(sd->cdb_buf);
  free(sd->dummy);
  free(sd->line);
  memset(sd, 0, sizeof *sd);
}

bool servdb::open_text_file(struct servent_data *sd, const char *path) {
  if (_servent_priv_get(sd) == nullptr) {
    errno = ENOMEM;
    return false;
  }
  _servent_close(sd);
  return open_text(sd, path);
}

bool servdb::open_text_descriptor(struct servent_data *sd, int fd) {
  if (_servent_priv_get(sd) == nullptr) {
    close(fd);
    errno = ENOMEM;
    return false;
  }
  _servent_close(sd);
  return open_text_fd(sd, fd);
}

// The public names: a declaration of their own carries the alias (or,
// where the name is not given, stays a plain one).
// NOLINTBEGIN(readability-redundant-declaration)
extern "C" {
int setservent_r(int, struct servent_data *) SERVDB_ALIAS(_setservent_r);
int servent_open(struct servent_data *, const char *)
    SERVDB_ALIAS(_servent_open);
struct servent *getservent_r(struct servent *, struct servent_data *)
    SERVDB_ALIAS(_getservent_r);
void endservent_r(struct servent_data *) SERVDB_ALIAS(_endservent_r);
}
// NOLINTEND(readability-redundant-declaration)
