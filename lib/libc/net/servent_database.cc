// The database cursor: a state's compiled form, over the process's shared
// image of the database (servent_image.cc). The lookups probe it through
// sd->cdb; enumeration walks its records in file order.

#include <errno.h>

#include "cdb/cdbr_image.h"
#include "cdbr.h"
#include "net/servent_form.h"
#include "net/servent_image.h"
#include "net/servent_primitives.h"
#include "net/servent_state.h"

using servdb::priv;

namespace {

struct servent *next(struct servent_data *sd, struct servent *sp) {
  _cdbr_new_call();
  const void *data;
  size_t len;
  // A record whose bytes make no entry is passed over, as a bad line is:
  // it hides no other. A block that cannot be had (damaged, or its file
  // replaced) ends the enumeration as a failure, since the reader gives
  // nothing more that it would have to read for; so does memory running
  // out.
  while (sd->cdb_index < _cdbr_entries(sd->cdb) && !priv(sd)->failed) {
    uint32_t i = sd->cdb_index;
    if (_cdbr_get(sd->cdb, i, &data, &len) != 0) {
      // The reader's fault (memory out as it read a block among them) says
      // whether this is more than a record that is not there.
      if (int err = _servent_database_error(sd->cdb)) {
        _servent_fail(sd, err);  // the record is tried again after a rewind
        return nullptr;
      }
      ++sd->cdb_index;
      continue;
    }
    ++sd->cdb_index;
    if (_servent_parsedb(sd, sp, data, len) != nullptr) return sp;
  }
  return nullptr;
}

// A compiled database has no lines: the lookups probe it instead.
int getline(struct servent_data *) { return -1; }

struct servent *parseline(struct servent_data *, struct servent *) {
  return nullptr;
}

void close(struct servent_data *sd) {
  // What the reader found outside the lookups' sight goes to the failure
  // record, which the close keeps (a lookup on a state not kept open ends
  // with it): a lookup that found nothing may have needed a block it could
  // not trust.
  if (int err = _servent_database_error(sd->cdb))
    if (priv(sd)->error == 0) _servent_fail(sd, err);
  servdb::database_cursor &db = priv(sd)->db;
  _servent_image_release(db.image);
  db.image = nullptr;
  sd->cdb = nullptr;
}

// Its position is sd->cdb_index, which the state calls reset; a rewind
// starts a call of a state kept open, whose reads prove the reader's
// descriptor anew.
void rewind(struct servent_data *) { _cdbr_new_call(); }

constexpr servent_form kDatabase = {
    servent_form::kDatabase, rewind, next, getline, parseline, close};

}  // namespace

extern "C" int _servent_database_error(const struct cdbr *cdb) {
  int why;
  switch (_cdbr_fault(cdb, &why)) {
    case servdb::cdb::Verdict::kWhole:
      return 0;
    case servdb::cdb::Verdict::kChanged:
      return ESTALE;
    case servdb::cdb::Verdict::kUnreadable:
      return why;
    default:
      return EIO;
  }
}

extern "C" void _servent_database_open(struct servent_data *sd,
                                       struct servent_image *image) {
  servdb::servent_private *pv = priv(sd);
  SERVDB_ASSERT(pv != nullptr && pv->form == nullptr && image != nullptr);
  pv->db.image = image;
  pv->form = &kDatabase;
  sd->cdb = _servent_image_cdb(image);
  sd->cdb_index = 0;
  sd->flags |= SERVENT_CDB;
}

extern "C" bool _servent_open_compiled(struct servent_data *sd,
                                       const struct servent_defaults *d) {
  struct servent_image *image;
  if (!_servent_image_database(d->services, d->database, &image)) return false;
  _servent_database_open(sd, image);
  return true;
}

extern "C" bool _servent_open_database(struct servent_data *sd) {
  SERVDB_ASSERT(sd->dummy == nullptr || priv(sd)->form == nullptr);
  struct servent_image *image;
  if (!_servent_image_database(_servent_defaults.services,
                               _servent_defaults.database, &image))
    return false;
  if (_servent_priv_get(sd) == nullptr) {
    _servent_image_release(image);
    return false;
  }
  sd->flags |= SERVENT_STAYOPEN;
  _servent_database_open(sd, image);
  return true;
}
