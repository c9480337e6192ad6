/*
 * servdb: network service entries.
 *
 * The re-entrant lookups of a service entry by name or by port, each with an
 * optional protocol, and the calls that manage the caller-owned database
 * state they work on.
 *
 * Threads: every call works on the records passed to it and on the
 * process's one shared copy of each compiled database it has read, which
 * calls take without locks (servdb(5)). Calls on distinct `servent_data`
 * records may run at once; calls sharing a record must not overlap.
 *
 * Each call has an underscored name (`_getservbyname_r`) and may have a
 * public one (`getservbyname_r`), a weak alias of it. The library defines a
 * public name exactly where this header declares it: not where the system's
 * C library has a call of that spelling, so that a program linking servdb
 * keeps the system's calls. A program that links servdb never exports the
 * public names, so other libraries in the same process keep reaching their
 * C library's calls of the same spelling.
 *
 * Built as part of a C library, this header defines `struct servent` and
 * declares every name. Installed beside another C library, as
 * <servdb/netdb.h>, it was configured for that system at install (the block
 * below): it includes the system's <netdb.h>, in either order with it, and
 * uses the system's `struct servent`, checked at compile time to have
 * servdb's fields in servdb's order and types. Where the system's <netdb.h>
 * declares a public name with another signature (glibc's getservbyname_r and
 * getservent_r take a buffer and a result pointer), or its C library defines
 * it, servdb's call is declared under its underscored name only: call
 * `_getservbyname_r`.
 * SERVDB_UNPREFIXED(name) is 1 where the public name is declared, else 0.
 */
#ifndef SERVDB_NETDB_H
#define SERVDB_NETDB_H

/* servdb: configured at install */

#ifndef SERVDB_UNPREFIXED
#define SERVDB_UNPREFIXED(name) 1
#endif

#ifdef SERVDB_SYSTEM_NETDB
#include <netdb.h>
#include <stddef.h>

/* servdb's entry, field for field: the system's must be laid out alike. */
struct servdb_servent_layout {
  char *s_name;
  char **s_aliases;
  int s_port;
  char *s_proto;
};
#define SERVDB_SAME_FIELD_(f)                                                  \
  (offsetof(struct servent, f) == offsetof(struct servdb_servent_layout, f) && \
   sizeof(((struct servent *)0)->f) ==                                         \
       sizeof(((struct servdb_servent_layout *)0)->f))
#define SERVDB_SAME_LAYOUT_                                          \
  (sizeof(struct servent) == sizeof(struct servdb_servent_layout) && \
   SERVDB_SAME_FIELD_(s_name) && SERVDB_SAME_FIELD_(s_aliases) &&    \
   SERVDB_SAME_FIELD_(s_port) && SERVDB_SAME_FIELD_(s_proto))
#if defined(__cplusplus) && __cplusplus >= 201103L
namespace servdb_check_ {
template <class A, class B>
struct same {
  static constexpr bool value = false;
};
template <class A>
struct same<A, A> {
  static constexpr bool value = true;
};
}  // namespace servdb_check_
static_assert(SERVDB_SAME_LAYOUT_,
              "the system's struct servent is not laid out as servdb's");
static_assert(
    servdb_check_::same<decltype(servent::s_name), char *>::value &&
        servdb_check_::same<decltype(servent::s_aliases), char **>::value &&
        servdb_check_::same<decltype(servent::s_port), int>::value &&
        servdb_check_::same<decltype(servent::s_proto), char *>::value,
    "the system's struct servent has other types than servdb's");
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && \
    __STDC_VERSION__ >= 201112L
#define SERVDB_IS_(f, t) _Generic(((struct servent *)0)->f, t : 1, default : 0)
_Static_assert(SERVDB_SAME_LAYOUT_,
               "the system's struct servent is not laid out as servdb's");
_Static_assert(SERVDB_IS_(s_name, char *) && SERVDB_IS_(s_aliases, char **) &&
                   SERVDB_IS_(s_port, int) && SERVDB_IS_(s_proto, char *),
               "the system's struct servent has other types than servdb's");
#undef SERVDB_IS_
#endif
#undef SERVDB_SAME_LAYOUT_
#undef SERVDB_SAME_FIELD_
#else /* !SERVDB_SYSTEM_NETDB */

#ifdef __cplusplus
extern "C" {
#endif

/* A service entry. A filled record points into storage owned by the
 * `servent_data` it was filled from; never free what it points to. */
struct servent {
  char *s_name;     /* official name */
  char **s_aliases; /* other names, ended by a null pointer */
  int s_port;       /* port number, in network byte order */
  char *s_proto;    /* protocol name */
};

#ifdef __cplusplus
}
#endif

#endif /* SERVDB_SYSTEM_NETDB */

/* The database state record and the calls that open and close it; it
 * needs `struct servent`, above. */
#include "servent.h"

#ifdef __cplusplus
extern "C" {
#endif

struct servent_data;

/*
 * Looks up the first entry named (or aliased) `name` whose protocol is
 * `proto`, or any protocol when `proto` is null. `name`, `sp` and `sd` must
 * not be null. On a hit fills `*sp` and returns a pointer to the entry; on
 * any failure (no database, no such entry) returns null.
 *
 * The database is opened (or rewound) at the start of each call and closed
 * at its end unless SERVENT_STAYOPEN is set in `sd->flags`. The entry stays
 * valid until `sd` is used again or released with endservent_r.
 */
struct servent *_getservbyname_r(const char *name, const char *proto,
                                 struct servent *sp, struct servent_data *sd);
#if SERVDB_UNPREFIXED(getservbyname_r)
struct servent *getservbyname_r(const char *name, const char *proto,
                                struct servent *sp, struct servent_data *sd);
#endif

/*
 * Looks up the first entry whose port is `port`, in network byte order as
 * s_port holds it (htons(22) for ssh), and whose protocol is `proto`, or any
 * protocol when `proto` is null. `sp` and `sd` must not be null. Opens,
 * rewinds and closes the database, and keeps the entry, as getservbyname_r
 * does; returns null on any failure.
 */
struct servent *_getservbyport_r(int port, const char *proto,
                                 struct servent *sp, struct servent_data *sd);
#if SERVDB_UNPREFIXED(getservbyport_r)
struct servent *getservbyport_r(int port, const char *proto, struct servent *sp,
                                struct servent_data *sd);
#endif

/*
 * Opens the database of a zero-filled (or released) `sd`, or rewinds it
 * when it is open, so that the next getservent_r returns the first entry.
 * With no database open it opens the compiled database at the default
 * location when that is valid and current, else the default services file.
 * A non-zero `stayopen` sets SERVENT_STAYOPEN, zero clears it. Returns 0
 * when a database is open afterwards, -1 otherwise. (_setservent_r, the same
 * call, is declared with the other primitives in servent.h.)
 */
#if SERVDB_UNPREFIXED(setservent_r)
int setservent_r(int stayopen, struct servent_data *sd);
#endif

/*
 * Opens `path`, a services file or a compiled database (told apart by its
 * content), into `sd`, which must be zero-filled or released. The database
 * stays open (SERVENT_STAYOPEN is set) until endservent_r; if the caller
 * clears the bit, later opens of `sd` reopen `path`. Returns 0, or -1 with
 * errno set when the file cannot be opened or is a damaged database.
 */
int _servent_open(struct servent_data *sd, const char *path);
#if SERVDB_UNPREFIXED(servent_open)
int servent_open(struct servent_data *sd, const char *path);
#endif

/*
 * Returns the next entry of the open database in database order, opening
 * the default database first when none is open; null at the end or on
 * failure. The entry stays valid as for getservbyname_r.
 */
struct servent *_getservent_r(struct servent *sp, struct servent_data *sd);
#if SERVDB_UNPREFIXED(getservent_r)
struct servent *getservent_r(struct servent *sp, struct servent_data *sd);
#endif

/* Closes the database of `sd` and frees everything it holds; `sd` is then
 * zero-filled and may be used again. Entries filled from it become invalid. */
void _endservent_r(struct servent_data *sd);
#if SERVDB_UNPREFIXED(endservent_r)
void endservent_r(struct servent_data *sd);
#endif

#ifdef __cplusplus
}
#endif

#endif /* SERVDB_NETDB_H */
