// The state calls of the service database: open, rewind, close, enumerate
// and release. A state's own things are in the caller's servent_data; the
// compiled databases it opens are images shared by the process
// (servent_image.cc), which also applies the freshness rule
// (servent_source.cc). Opening a closed state (the choice of form) lives in
// servent_open.cc, the text reader and the record decoder in
// servent_text.cc and servent_db.cc, the default locations in
// servent_paths.cc.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../support/buffer.h"
#include "cdbr.h"
#include "netdb.h"
#include "servdb_alias.h"
#include "servent.h"
#include "servent_image.h"
#include "servent_paths.h"
#include "servent_primitives.h"
#include "servent_private.h"

using servdb::priv;
using servdb::servent_private;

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

// The compiled form, from a shared image whose reference the state takes.
extern "C" void _servent_use_image(struct servent_data *sd,
                                   struct servent_image *image) {
  priv(sd)->image = image;
  sd->cdb = _servent_image_cdb(image);
  sd->cdb_index = 0;
  sd->flags |= SERVENT_CDB;
}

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
  _servent_use_image(sd, image);
  return 0;
}

SERVDB_ENTRY(int, setservent_r, (int stayopen, struct servent_data *sd)) {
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
  if (_servent_open_files(sd)) return 0;
  pv->error = errno != 0 ? errno : EIO;
  return -1;
}

extern "C" int _servent_close(struct servent_data *sd) {
  if (sd->plainfile != nullptr) {
    _servent_close_stream(sd);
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

SERVDB_ENTRY(int, servent_open, (struct servent_data *sd, const char *path)) {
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
  if (_servent_open_files(sd)) return 0;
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

SERVDB_ENTRY(struct servent *, getservent_r,
             (struct servent *sp, struct servent_data *sd)) {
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

SERVDB_ENTRY(void, endservent_r, (struct servent_data *sd)) {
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
