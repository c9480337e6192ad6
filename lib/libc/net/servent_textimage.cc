// The text-image cursor: a state's text form over the process's image of a
// services text (servent_image.cc), split into its entries once when the
// file was read. Each entry a scan fills is copied into the state, as a
// compiled record is: the image is every state's, and a caller may write to
// what it is given.

#include "net/servent_textimage.h"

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
  return servdb::textimage_getline(priv(sd));
}

struct servent *parseline(struct servent_data *sd, struct servent *sp) {
  return servdb::textimage_parseline(sd, priv(sd), sp);
}

// The entry filled last is the state's own copy: the image can go.
void close(struct servent_data *sd) {
  text_cursor &tc = priv(sd)->text;
  _servent_image_release(tc.image);
  tc = text_cursor{};
}

constexpr servent_form kTextImage = {servent_form::kTextImage,
                                     rewind,
                                     _servent_scan_next,
                                     getline,
                                     parseline,
                                     close};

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
