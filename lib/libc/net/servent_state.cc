// The state's private record and the entry's buffers (servent_state.h).

#include "net/servent_state.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "support/buffer.h"

using servdb::priv;
using servdb::servent_private;

// Buffers the caller already set are kept; only null ones are pointed at the storage inside the
// new record.
extern "C" servent_private *_servent_priv_make(struct servent_data *sd) {
  SERVDB_ASSERT(sd->dummy == nullptr);
  auto *pv = static_cast<servent_private *>(malloc(sizeof(servent_private)));
  if (pv == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // Zeroing stops at first_aliases, so a field added after it would start out uninitialized.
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

extern "C" void _servent_priv_free(struct servent_data *sd) {
  servent_private *pv = priv(sd);
  if (pv != nullptr) {
    SERVDB_ASSERT(pv->form == nullptr);  // closed first
    if (pv->path != pv->first_path) free(pv->path);
    free(pv->stream.kept);
  }
  // Storage inside the record is not a heap block of its own and must not reach free. These
  // comparisons read `pv`, so the record itself is freed only after them.
  if (pv == nullptr || sd->aliases != pv->first_aliases) free(sd->aliases);
  if (pv == nullptr || sd->cdb_buf != pv->first_record) free(sd->cdb_buf);
  free(sd->dummy);
  free(sd->line);
}

extern "C" bool _servent_reserve_aliases(struct servent_data *sd, size_t n) {
  if (n <= sd->maxaliases) return true;
  // With the record's 16 first pointers, n = 16 returns above and n = 17 moves the array to the
  // heap. A zero capacity counts as out of memory, and the old array and its size then stay in
  // place.
  size_t cap = servdb::support::grown_capacity(sd->maxaliases, n, 16,
                                               SIZE_MAX / sizeof(char *));
  servent_private *pv = priv(sd);
  bool fixed = pv != nullptr && sd->aliases == pv->first_aliases;
  void *p = cap != 0 ? servdb::support::regrow(sd->aliases, fixed,
                                               sd->maxaliases * sizeof(char *),
                                               cap * sizeof(char *))
                     : nullptr;
  if (p == nullptr) {
    errno = ENOMEM;
    return false;
  }
  sd->aliases = static_cast<char **>(p);
  sd->maxaliases = cap;
  return true;
}

extern "C" bool _servent_reserve_record(struct servent_data *sd, size_t n) {
  if (n <= sd->cdb_buf_len) return true;
  size_t cap =
      servdb::support::grown_capacity(sd->cdb_buf_len, n, 256, SIZE_MAX);
  // Bytes need no multiplication that could overflow, so exactly `n` is still tried here, where
  // the alias array gives up.
  if (cap == 0) cap = n;
  servent_private *pv = priv(sd);
  bool fixed = pv != nullptr && sd->cdb_buf == pv->first_record;
  // The old bytes need no keeping: a record is copied in whole.
  void *p = servdb::support::regrow(sd->cdb_buf, fixed, 0, cap);
  if (p == nullptr) {
    errno = ENOMEM;
    return false;
  }
  sd->cdb_buf = static_cast<uint8_t *>(p);
  sd->cdb_buf_len = cap;
  return true;
}

// The entry must outlive the image it came from, and what is checked is
// then exactly what is used.
extern "C" uint8_t *_servent_copy_record(struct servent_data *sd,
                                         const void *data, size_t datalen) {
  // The reserve call sets only errno; the scan is ended here.
  if (!_servent_reserve_record(sd, datalen)) {
    _servent_fail(sd, ENOMEM);
    return nullptr;
  }
  memcpy(sd->cdb_buf, data, datalen);
  return sd->cdb_buf;
}

// Without a private record the failure is not recorded; a later failure replaces an earlier one's
// errno value.
extern "C" void _servent_fail(struct servent_data *sd, int err) {
  if (servent_private *pv = priv(sd)) {
    pv->failed = true;
    pv->error = err;
  }
}
