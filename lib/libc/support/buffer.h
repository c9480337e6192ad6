// servdb support: growing the buffers a state keeps. C library headers
// only.
#ifndef SERVDB_SUPPORT_BUFFER_H
#define SERVDB_SUPPORT_BUFFER_H

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace servdb::support {

// The capacity, in elements, that a buffer of `cap` grows to so that it
// holds `need`: `cap` (or `first` while it is 0) doubled until it does.
// 0 when that would pass `limit` elements.
constexpr size_t grown_capacity(size_t cap, size_t need, size_t first,
                                size_t limit) {
  size_t c = cap != 0 ? cap : first;
  while (c < need) {
    if (c > limit / 2) return 0;
    c *= 2;
  }
  return c;
}

// `block` resized to `bytes`. A block that is fixed storage of the state
// (`fixed`) is never passed to realloc: a heap block takes over, with its
// first `keep` bytes copied. Null when memory is out; `block` is then
// unchanged.
inline void *regrow(void *block, bool fixed, size_t keep, size_t bytes) {
  if (!fixed) return realloc(block, bytes);
  void *p = malloc(bytes);
  if (p != nullptr && keep != 0) memcpy(p, block, keep);
  return p;
}

}  // namespace servdb::support

#endif  // SERVDB_SUPPORT_BUFFER_H
