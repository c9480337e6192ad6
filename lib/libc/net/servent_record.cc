// The public reader of service databases (cdbr.h): the keyed reader with the
// service records' key test. It is defined here, by the records' owner, so
// that the reader itself knows keys only as bytes and never calls up.

#include "net/servent_record.h"

#include "cdb/cdbr_image.h"
#include "cdbr.h"

extern "C" struct cdbr *_cdbr_open(const char *path) {
  return _cdbr_open_keyed(path, servdb::record::kKeyTest);
}
