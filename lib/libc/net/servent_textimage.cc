// The text-image cursor: a state's text form over the process's image of a
// services text (servent_image.cc), split into its entries once when the
// file was read. Each entry a scan fills is copied into the state, as a
// compiled record is: the image is every state's, and a caller may write to
// what it is given.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "net/servent_form.h"
#include "net/servent_image.h"
#include "net/servent_state.h"
#include "net/servent_text.h"

using servdb::priv;
using servdb::text_cursor;

namespace {

void rewind(struct servent_data *sd) {
  text_cursor &tc = priv(sd)->text;
  tc.next = tc.first;
  tc.cur = nullptr;
}

int getline(struct servent_data *sd) {
  text_cursor &tc = priv(sd)->text;
  if (tc.next == tc.end) return -1;
  tc.cur = tc.next++;
  return 0;
}

// Copies the strings of the text entry `e` into sd->cdb_buf, and its alias
// array, pointed at the copy, into sd->aliases. Null, with the scan failed,
// when memory is out.
char *copy_entry(struct servent_data *sd, const text_cursor &tc,
                 const servdb::text_entry *e) {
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

struct servent *parseline(struct servent_data *sd, struct servent *sp) {
  const text_cursor &tc = priv(sd)->text;
  const servdb::text_entry *e = tc.cur;
  if (e == nullptr) return nullptr;
  char *copy = copy_entry(sd, tc, e);
  if (copy == nullptr) return nullptr;
  sp->s_name = copy;
  sp->s_aliases = sd->aliases;
  sp->s_port = e->port;
  sp->s_proto = copy + (e->proto - e->name);
  return sp;
}

// The entry filled last is the state's own copy: the image can go.
void close(struct servent_data *sd) {
  text_cursor &tc = priv(sd)->text;
  _servent_image_release(tc.image);
  tc = text_cursor{};
}

constexpr servent_form kTextImage = {rewind, _servent_scan_next, getline,
                                     parseline, close};

}  // namespace

extern "C" void _servent_textimage_open(struct servent_data *sd,
                                        struct servent_image *image) {
  servdb::servent_private *pv = priv(sd);
  SERVDB_ASSERT(pv != nullptr && pv->form == nullptr);
  const servdb::servent_text *t = _servent_image_text(image);
  SERVDB_ASSERT(t != nullptr);
  text_cursor &tc = pv->text;
  tc.image = image;
  tc.first = t->entries;
  tc.end = t->entries + t->count;
  // Room for the widest entry now, so that a scan grows nothing (the entry
  // is copied 16 bytes at a time); should memory be out, an entry that
  // needs more fails the scan.
  tc.room = _servent_reserve_record(sd, t->max_span + 16) &&
            _servent_reserve_aliases(sd, t->max_aliases + 1);
  pv->form = &kTextImage;
  rewind(sd);
  sd->flags |= SERVENT_PLAINFILE;
}

extern "C" struct servent_image *_servent_textimage_load(
    const char *path, int fd, const struct stat *fst) {
  struct stat st = *fst;
  auto *text = static_cast<servdb::servent_text *>(
      calloc(1, sizeof(servdb::servent_text)));
  if (text == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  void *bytes =
      _servent_image_read(fd, &st, servdb::kMaxTextImage, servdb::kLinePad);
  if (bytes == nullptr || !_servent_split_text(static_cast<char *>(bytes),
                                               size_t(st.st_size), text)) {
    int saved = errno;
    free(text);
    errno = saved;
    return nullptr;
  }
  return _servent_image_add_text(path, text, &st);
}
