// servdb: the text-image cursor's steps, inline: the scan of a services text
// the process holds is the text search's common case, and the dispatch of
// _servent_getline and _servent_parseline (servent_form.cc) takes them
// without a call. The form itself, its open and its loader are
// servent_textimage.cc's (C++, internal to the library).
#ifndef SERVDB_SERVENT_TEXTIMAGE_H
#define SERVDB_SERVENT_TEXTIMAGE_H

#include <errno.h>
#include <string.h>

#include "net/servent_state.h"
#include "net/servent_text.h"
#include "netdb.h"

namespace servdb {

// The cursor's getline: the next entry becomes the current one.
inline int textimage_getline(servent_private *pv) {
  text_cursor &tc = pv->text;
  if (tc.next == tc.end) return -1;
  tc.cur = tc.next++;
  return 0;
}

// Copies the strings of the text entry `e` into sd->cdb_buf, and its alias
// array, pointed at the copy, into sd->aliases. Null, with the scan failed,
// when memory is out.
inline char *textimage_copy(struct servent_data *sd, const text_cursor &tc,
                            const text_entry *e) {
  size_t n = 0;
  while (e->aliases[n] != nullptr) ++n;
  char *copy;
  if (tc.room) {
    // Both buffers hold the widest entry. The image's bytes are followed by
    // kLinePad zero bytes, so the last 16 read stay inside it.
    copy = reinterpret_cast<char *>(sd->cdb_buf);
    for (size_t i = 0; i < e->span; i += 16) memcpy(copy + i, e->name + i, 16);
  } else {
    copy = reinterpret_cast<char *>(_servent_copy_record(sd, e->name, e->span));
    if (copy == nullptr) return nullptr;
    if (!_servent_reserve_aliases(sd, n + 1)) {
      _servent_fail(sd, ENOMEM);
      return nullptr;
    }
  }
  for (size_t i = 0; i < n; ++i)
    sd->aliases[i] = copy + (e->aliases[i] - e->name);
  sd->aliases[n] = nullptr;
  return copy;
}

// The cursor's parseline: the current entry, copied into the state, as a
// compiled record is: the image is every state's, and a caller may write to
// what it is given.
inline struct servent *textimage_parseline(struct servent_data *sd,
                                           servent_private *pv,
                                           struct servent *sp) {
  const text_cursor &tc = pv->text;
  const text_entry *e = tc.cur;
  if (e == nullptr) return nullptr;
  char *copy = textimage_copy(sd, tc, e);
  if (copy == nullptr) return nullptr;
  sp->s_name = copy;
  sp->s_aliases = sd->aliases;
  sp->s_port = e->port;
  sp->s_proto = copy + (e->proto - e->name);
  return sp;
}

}  // namespace servdb

#endif  // SERVDB_SERVENT_TEXTIMAGE_H
