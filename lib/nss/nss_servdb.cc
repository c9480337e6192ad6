// libnss_servdb.so.2: the system's name-service calls for the services
// database, answered from servdb's compiled database.
//
// Each lookup opens a fresh state at the default locations, so the
// library's own rule decides whether the compiled database is current. When
// it is not (absent, damaged, not built from the text as it is), it answers
// "unavailable" and the system goes on to the next source, usually `files`.
// When it is, a miss is authoritative.
//
// The system's buffer contract: the entry's strings and alias pointers are
// copied into the caller's buffer; one too small answers "try again" with
// ERANGE and is left untouched, so a retry with a larger one works.

#include <errno.h>
#include <nss.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "net/servent_form.h"
#include "net/servent_primitives.h"
#include "netdb.h"

#define NSS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum nss_status try_again(int *errnop) {
  *errnop = ERANGE;
  return NSS_STATUS_TRYAGAIN;
}

enum nss_status not_found(int *errnop) {
  *errnop = ENOENT;
  return NSS_STATUS_NOTFOUND;
}

enum nss_status unavailable(int *errnop, int err = ENOENT) {
  *errnop = err;
  return NSS_STATUS_UNAVAIL;
}

// A null answer: "not found" when the whole database was seen, else
// (memory ran out, a damaged part) "unavailable", so that the next source
// answers.
enum nss_status no_entry(const struct servent_data *sd, int *errnop) {
  int err = _servent_error(sd);
  return err != 0 ? unavailable(errnop, err) : not_found(errnop);
}

// Copies `src` into `buf` and points `dst` at the copy. The buffer holds,
// from its first pointer-aligned byte, the null-ended alias pointers, then
// the name, the protocol and the aliases. Nothing is written unless all of
// it fits.
enum nss_status copy_entry(const struct servent *src, struct servent *dst,
                           char *buf, size_t buflen, int *errnop) {
  size_t mis = reinterpret_cast<uintptr_t>(buf) % alignof(char *);
  size_t pad = mis ? alignof(char *) - mis : 0;
  size_t naliases = 0;
  while (src->s_aliases[naliases] != nullptr) ++naliases;

  // What is left after each part, by subtraction so that nothing wraps.
  size_t left = buflen;
  if (left < pad) return try_again(errnop);
  left -= pad;
  if (left / sizeof(char *) < naliases + 1) return try_again(errnop);
  left -= (naliases + 1) * sizeof(char *);
  size_t namelen = strlen(src->s_name) + 1;
  size_t protolen = strlen(src->s_proto) + 1;
  if (left < namelen) return try_again(errnop);
  left -= namelen;
  if (left < protolen) return try_again(errnop);
  left -= protolen;
  for (size_t i = 0; i < naliases; ++i) {
    size_t len = strlen(src->s_aliases[i]) + 1;
    if (left < len) return try_again(errnop);
    left -= len;
  }

  char **aliases = reinterpret_cast<char **>(buf + pad);
  char *p = buf + pad + (naliases + 1) * sizeof(char *);
  dst->s_name = static_cast<char *>(memcpy(p, src->s_name, namelen));
  p += namelen;
  dst->s_proto = static_cast<char *>(memcpy(p, src->s_proto, protolen));
  p += protolen;
  for (size_t i = 0; i < naliases; ++i) {
    size_t len = strlen(src->s_aliases[i]) + 1;
    aliases[i] = static_cast<char *>(memcpy(p, src->s_aliases[i], len));
    p += len;
  }
  aliases[naliases] = nullptr;
  dst->s_aliases = aliases;
  dst->s_port = src->s_port;
  return NSS_STATUS_SUCCESS;
}

// Opens `sd` (zero-filled) on the compiled database at the default
// locations when the library's rule picks it, else leaves it as it was: a
// stale or missing database costs the rule's check and no open of the text.
bool open_database(struct servent_data *sd) {
  return _servent_open_database(sd);
}

// One lookup on a fresh state, which `find` opens at the default locations
// (the compiled database alone: the module's defaults) and closes: a state
// the database could not be opened on says why in its failure record, and
// one that could not be made has no private part.
template <typename Find>
enum nss_status lookup(Find find, struct servent *result, char *buffer,
                       size_t buflen, int *errnop) {
  struct servent_data sd = {};
  struct servent entry;
  const struct servent *hit = find(&entry, &sd);
  enum nss_status status = hit != nullptr
                               ? copy_entry(hit, result, buffer, buflen, errnop)
                           : sd.dummy == nullptr ? unavailable(errnop, ENOMEM)
                                                 : no_entry(&sd, errnop);
  _endservent_r(&sd);
  return status;
}

// Enumeration: one module-wide state, as the system expects of
// setservent/getservent/endservent. `pending` is an entry that did not fit
// the caller's buffer; the next call returns it again.
pthread_mutex_t ent_lock = PTHREAD_MUTEX_INITIALIZER;
struct servent_data ent_sd;
struct servent ent_entry;
bool ent_pending;

void ent_close() {
  _endservent_r(&ent_sd);
  ent_pending = false;
}

}  // namespace

NSS_EXPORT enum nss_status _nss_servdb_getservbyname_r(
    const char *name, const char *proto, struct servent *result, char *buffer,
    size_t buflen, int *errnop) {
  return lookup(
      [=](struct servent *entry, struct servent_data *sd) {
        return _getservbyname_r(name, proto, entry, sd);
      },
      result, buffer, buflen, errnop);
}

NSS_EXPORT enum nss_status _nss_servdb_getservbyport_r(
    int port, const char *proto, struct servent *result, char *buffer,
    size_t buflen, int *errnop) {
  return lookup(
      [=](struct servent *entry, struct servent_data *sd) {
        return _getservbyport_r(port, proto, entry, sd);
      },
      result, buffer, buflen, errnop);
}

NSS_EXPORT enum nss_status _nss_servdb_setservent(int stayopen) {
  (void)stayopen;  // the state stays open until endservent either way
  pthread_mutex_lock(&ent_lock);
  ent_close();
  enum nss_status status =
      open_database(&ent_sd) ? NSS_STATUS_SUCCESS : NSS_STATUS_UNAVAIL;
  pthread_mutex_unlock(&ent_lock);
  return status;
}

NSS_EXPORT enum nss_status _nss_servdb_getservent_r(struct servent *result,
                                                    char *buffer, size_t buflen,
                                                    int *errnop) {
  pthread_mutex_lock(&ent_lock);
  enum nss_status status;
  if ((ent_sd.flags & SERVENT_CDB) == 0 && !open_database(&ent_sd)) {
    status = unavailable(errnop, errno);
  } else if (!ent_pending && _getservent_r(&ent_entry, &ent_sd) == nullptr) {
    status = no_entry(&ent_sd, errnop);
  } else {
    status = copy_entry(&ent_entry, result, buffer, buflen, errnop);
    ent_pending = status != NSS_STATUS_SUCCESS;
  }
  pthread_mutex_unlock(&ent_lock);
  return status;
}

NSS_EXPORT enum nss_status _nss_servdb_endservent(void) {
  pthread_mutex_lock(&ent_lock);
  ent_close();
  pthread_mutex_unlock(&ent_lock);
  return NSS_STATUS_SUCCESS;
}
