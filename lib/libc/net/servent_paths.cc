// The default locations of this build (see servent_paths.h). The build
// defines SERVDB_SERVICES_PATH and SERVDB_DATABASE_PATH.

#include "servent_paths.h"

#ifndef SERVDB_SERVICES_PATH
#define SERVDB_SERVICES_PATH "/etc/services"
#endif
#ifndef SERVDB_DATABASE_PATH
#define SERVDB_DATABASE_PATH "/var/lib/servdb/services.cdb"
#endif

extern "C" {
const char _servent_services_path[] = SERVDB_SERVICES_PATH;
const char _servent_database_path[] = SERVDB_DATABASE_PATH;
}
