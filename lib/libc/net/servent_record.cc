// The public reader of service databases (cdbr.h): the keyed reader with the
// service records' key test. It is defined here, by the records' owner, so
// that the reader itself knows keys only as bytes and never calls up.

#include "servent_record.h"

#include "cdbr.h"
#include "cdbr_image.h"

extern "C" struct cdbr *_cdbr_open(const char *path) {
  return _cdbr_open_keyed(path, servdb::record::kKeyTest);
}
