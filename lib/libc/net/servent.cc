// The state calls of the service database: open or rewind, close,
// enumerate, release, and the failure record. Whatever form is open is
// reached through its operations (servent_form.h); a closed state is opened
// by the build's defaults (servent_defaults.cc), which choose its form.

#include <errno.h>
#include <string.h>

#include "net/servdb_alias.h"
#include "net/servent_form.h"
#include "net/servent_state.h"
#include "netdb.h"

using servdb::priv;
using servdb::servent_private;

SERVDB_ENTRY(setservent_r)
int _setservent_r(int stayopen, struct servent_data *sd) {
  if (stayopen)
    sd->flags |= SERVENT_STAYOPEN;
  else
    sd->flags &= ~SERVENT_STAYOPEN;
  servent_private *pv = _servent_priv_get(sd);
  if (pv == nullptr) return -1;
  servdb::clear_failure(pv);
  pv->enumerating = false;
  if (pv->form != nullptr) {
    sd->cdb_index = 0;
    if (pv->form->rewind != nullptr) pv->form->rewind(sd);
    return 0;
  }
  if (_servent_defaults.open(sd, &_servent_defaults)) return 0;
  pv->error = errno != 0 ? errno : EIO;
  return -1;
}

extern "C" int _servent_close(struct servent_data *sd) {
  if (servent_private *pv = priv(sd)) {
    if (pv->form != nullptr) pv->form->close(sd);
    pv->form = nullptr;
  }
  sd->cdb_index = 0;
  sd->flags &= ~(SERVENT_CDB | SERVENT_PLAINFILE);
  return 0;
}

// A compiled database found damaged, or changed, by a probe fails every
// lookup that needed what it could not read: the answer is unknown.
extern "C" int _servent_error(const struct servent_data *sd) {
  const auto *pv = static_cast<const servent_private *>(sd->dummy);
  if (pv == nullptr) return 0;
  if (pv->error != 0 || sd->cdb == nullptr) return pv->error;
  return _servent_database_error(sd->cdb);
}

SERVDB_ENTRY(getservent_r)
struct servent *_getservent_r(struct servent *sp, struct servent_data *sd) {
  servent_private *pv = priv(sd);
  if ((pv == nullptr || pv->form == nullptr) &&
      _setservent_r(sd->flags & SERVENT_STAYOPEN, sd) != 0)
    return nullptr;
  pv = priv(sd);
  // A lookup scans the form from its start too: the enumeration then starts
  // again from the first entry, as after setservent_r.
  if (!pv->enumerating) {
    sd->cdb_index = 0;
    if (pv->form->rewind != nullptr) pv->form->rewind(sd);
    servdb::clear_failure(pv);
    pv->enumerating = true;
  }
  return pv->form->next(sd, sp);
}

SERVDB_ENTRY(endservent_r)
void _endservent_r(struct servent_data *sd) {
  _servent_close(sd);
  _servent_priv_free(sd);
  memset(sd, 0, sizeof *sd);
}
