// The default locations of this build (see servent_paths.h). The build
// defines SERVDB_SERVICES_PATH and SERVDB_DATABASE_PATH, and
// SERVDB_PRIVATE_LIMIT where a test maps smaller databases.

#include "servent_paths.h"

#ifndef SERVDB_SERVICES_PATH
#define SERVDB_SERVICES_PATH "/etc/services"
#endif
#ifndef SERVDB_DATABASE_PATH
#define SERVDB_DATABASE_PATH "/var/lib/servdb/services.cdb"
#endif
#ifndef SERVDB_PRIVATE_LIMIT
// 1 MiB: the README's performance section gives the measurements.
#define SERVDB_PRIVATE_LIMIT (size_t{1} << 20)
#endif

extern "C" {
const char _servent_services_path[] = SERVDB_SERVICES_PATH;
const char _servent_database_path[] = SERVDB_DATABASE_PATH;
const size_t _servent_private_limit = SERVDB_PRIVATE_LIMIT;
}
