/* libnss_empty.so.2: a name-service module for the services database whose
 * five entry points answer "unavailable" at once. Loading it and calling it
 * is what any module costs the system's lookup: the floor under servdb's
 * module in bench_first. */
#include <errno.h>
#include <netdb.h>
#include <nss.h>
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT enum nss_status _nss_empty_getservbyname_r(const char *name,
                                                  const char *proto,
                                                  struct servent *result,
                                                  char *buffer, size_t buflen,
                                                  int *errnop) {
  (void)name, (void)proto, (void)result, (void)buffer, (void)buflen;
  *errnop = ENOENT;
  return NSS_STATUS_UNAVAIL;
}

EXPORT enum nss_status _nss_empty_getservbyport_r(int port, const char *proto,
                                                  struct servent *result,
                                                  char *buffer, size_t buflen,
                                                  int *errnop) {
  (void)port, (void)proto, (void)result, (void)buffer, (void)buflen;
  *errnop = ENOENT;
  return NSS_STATUS_UNAVAIL;
}

EXPORT enum nss_status _nss_empty_setservent(int stayopen) {
  (void)stayopen;
  return NSS_STATUS_UNAVAIL;
}

EXPORT enum nss_status _nss_empty_getservent_r(struct servent *result,
                                               char *buffer, size_t buflen,
                                               int *errnop) {
  (void)result, (void)buffer, (void)buflen;
  *errnop = ENOENT;
  return NSS_STATUS_UNAVAIL;
}

EXPORT enum nss_status _nss_empty_endservent(void) {
  return NSS_STATUS_UNAVAIL;
}
