// The module's stand-ins for the text reader and the openers of a closed
// state (servent_text.cc, servent_open.cc). Its states are opened on the
// compiled database alone (_servent_open_database) and never hold the text
// form, so none of these is reached with a text open: the lookups' text
// branch finds no line, and a closed state opens nothing.

#include <errno.h>
#include <stddef.h>

#include "netdb.h"
#include "servent.h"
#include "servent_primitives.h"
#include "servent_private.h"

extern "C" int _servent_getline(struct servent_data *) { return -1; }

extern "C" struct servent *_servent_parseline(struct servent_data *,
                                              struct servent *) {
  return nullptr;
}

extern "C" void _servent_reset_reader(struct servent_data *) {}

extern "C" bool _servent_open_files(struct servent_data *) {
  errno = ENOENT;
  return false;
}

extern "C" void _servent_close_stream(struct servent_data *) {}

// The shared images' text loader, which nothing here reaches.
extern "C" bool _servent_split_text(char *, size_t, servdb::servent_text *) {
  return false;
}

extern "C" void _servent_free_text(servdb::servent_text *) {}
