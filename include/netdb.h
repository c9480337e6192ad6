/*
 * servdb: network service entries.
 *
 * The re-entrant lookup of a service entry by name and optional protocol,
 * and the calls that manage the caller-owned database state it works on.
 *
 * Threads: every call works on the records passed to it and on the
 * process's one shared copy of each compiled database it has read, which
 * calls take without locks (servdb(5)). Calls on distinct `servent_data`
 * records may run at once; calls sharing a record must not overlap.
 *
 * The public names (`getservbyname_r`, `setservent_r`, ...) are weak aliases
 * of the underscored ones. Other C libraries export functions of the same
 * spelling with other signatures; link this library statically, or call the
 * underscored names, to be sure which one a call reaches.
 */
#ifndef SERVDB_NETDB_H
#define SERVDB_NETDB_H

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

/* The database state record and the calls on it. */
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
struct servent *getservbyname_r(const char *name, const char *proto,
                                struct servent *sp, struct servent_data *sd);

/*
 * Opens the database of a zero-filled (or released) `sd`, or rewinds it
 * when it is open, so that the next getservent_r returns the first entry.
 * With no database open it opens the compiled database at the default
 * location when that is valid and current, else the default services file.
 * A non-zero `stayopen` sets SERVENT_STAYOPEN, zero clears it. Returns 0
 * when a database is open afterwards, -1 otherwise. (_setservent_r, the same
 * call, is declared with the other primitives in servent.h.)
 */
int setservent_r(int stayopen, struct servent_data *sd);

/*
 * Opens `path`, a services file or a compiled database (told apart by its
 * content), into `sd`, which must be zero-filled or released. The database
 * stays open (SERVENT_STAYOPEN is set) until endservent_r; if the caller
 * clears the bit, later opens of `sd` reopen `path`. Returns 0, or -1 with
 * errno set when the file cannot be opened or is a damaged database.
 */
int _servent_open(struct servent_data *sd, const char *path);
int servent_open(struct servent_data *sd, const char *path);

/*
 * Returns the next entry of the open database in database order, opening
 * the default database first when none is open; null at the end or on
 * failure. The entry stays valid as for getservbyname_r.
 */
struct servent *_getservent_r(struct servent *sp, struct servent_data *sd);
struct servent *getservent_r(struct servent *sp, struct servent_data *sd);

/* Closes the database of `sd` and frees everything it holds; `sd` is then
 * zero-filled and may be used again. Entries filled from it become invalid. */
void _endservent_r(struct servent_data *sd);
void endservent_r(struct servent_data *sd);

#ifdef __cplusplus
}
#endif

#endif /* SERVDB_NETDB_H */
