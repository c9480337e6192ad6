// The defaults of one build (servent_form.h): where a state that names no
// path finds the service database, and which opener opens a closed state.
// Compiled once per choice: the build defines SERVDB_SERVICES_PATH and
// SERVDB_DATABASE_PATH, and SERVDB_OPEN_COMPILED_ONLY for a build whose
// states read the compiled database alone (the name-service module, which
// then links neither the openers of the text nor its forms).

#include "net/servent_form.h"

#ifndef SERVDB_SERVICES_PATH
#define SERVDB_SERVICES_PATH "/etc/services"
#endif
#ifndef SERVDB_DATABASE_PATH
#define SERVDB_DATABASE_PATH "/var/lib/servdb/services.cdb"
#endif

#ifdef SERVDB_OPEN_COMPILED_ONLY
#define SERVDB_OPENER _servent_open_compiled
#else
#define SERVDB_OPENER _servent_open_files
#endif

extern "C" const struct servent_defaults _servent_defaults = {
    SERVDB_SERVICES_PATH, SERVDB_DATABASE_PATH, SERVDB_OPENER};
