// The reader's test of a stored key, which only the owner of the records
// can make: the key a slot names lies inside its service record.

#include "servent_record.h"

#include "cdbr_image.h"

extern "C" bool _cdbr_key_is(const unsigned char *rec, size_t len,
                             uint32_t field, const unsigned char *key,
                             size_t keylen) {
  return servdb::record::key_is(rec, len, field, key, keylen);
}
