/*
 * servdb: the service-database state and the calls that open, rewind and
 * close it.
 *
 * The state holds the two forms of the service database, the services text
 * file and the compiled database, for the lookups and for enumeration. All
 * of it is in `servent_data`; a zero-filled record is a fresh state with
 * nothing open.
 *
 * Included by <servdb/netdb.h>, after `struct servent`: include that.
 */
#ifndef SERVDB_SERVENT_H
#define SERVDB_SERVENT_H

#ifndef SERVDB_NETDB_H
#error "include <servdb/netdb.h>, which includes this header"
#endif

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cdbr;

/* Bits of servent_data.flags. */
#define SERVENT_STAYOPEN 1 /* keep the database open between calls */
#define SERVENT_CDB 2      /* the compiled database is open in `cdb` */
/* the services text is open: read from its file through `plainfile`, or
 * from the process's image of it (then `plainfile` is null) */
#define SERVENT_PLAINFILE 4

/*
 * Caller-owned state of one service database. Zero-fill it before first use
 * and release it with endservent_r. Apart from the SERVENT_STAYOPEN bit of
 * `flags`, every field belongs to the primitives.
 */
struct servent_data {
  FILE *plainfile;     /* the text's stream while it is read from its file */
  struct cdbr *cdb;    /* the compiled form while open */
  struct servent serv; /* a result record for callers that want one */
  char **aliases;      /* alias pointer storage of the entry last filled */
  size_t maxaliases;   /* capacity of `aliases`, in pointers */
  int flags;           /* SERVENT_* bits */
  uint32_t cdb_index;  /* next record of the compiled form to enumerate */
  uint8_t *cdb_buf;    /* copy of the record or text entry last filled */
  size_t cdb_buf_len;  /* capacity of `cdb_buf` */
  char *line;          /* a text read line by line: its lines, in place */
  void *dummy;         /* the primitives keep their private state here */
};

/* Opens the database of `sd`, or rewinds it when open, and sets or clears
 * SERVENT_STAYOPEN after `stayopen`. Afterwards the form bits of `sd->flags`
 * say what is open (neither when nothing could be opened). Returns 0 when a
 * form is open, -1 otherwise. */
int _setservent_r(int stayopen, struct servent_data *sd);

/* Closes whatever form is open and clears the form bits. Buffers are kept:
 * an entry filled before the close stays valid. Returns 0. */
int _servent_close(struct servent_data *sd);

/* Why the last scan of `sd` (a lookup, or getservent_r since the last
 * rewind) or its open ended early: an errno value, such as EIO for a read
 * error of the text file, or for a compiled database a probe found damaged,
 * ESTALE for one replaced since it was opened, ENOMEM, or 0 when it did
 * not. A lookup or an enumeration that returned null while this is nonzero
 * did not see the whole database: its answer is unknown, not "no entry".
 * Each open and rewind clears it, but for a damaged or replaced database,
 * which the state must be closed and opened again to leave. */
int _servent_error(const struct servent_data *sd);

#ifdef __cplusplus
}
#endif

#endif /* SERVDB_SERVENT_H */
