// servdb: the primitives' default locations and the size up to which a
// database is read rather than mapped. Defined in servent_paths.cc, the one
// translation unit compiled once per choice of them: a test or fuzz target
// links its own copy of that object beside the primitives, which are
// compiled once (C++, internal to the library).
#ifndef SERVDB_SERVENT_PATHS_H
#define SERVDB_SERVENT_PATHS_H

#include <stddef.h>

extern "C" {

// The services text file, and the compiled database built from it.
__attribute__((visibility("hidden"))) extern const char _servent_services_path[];
__attribute__((visibility("hidden"))) extern const char _servent_database_path[];

// Databases up to this many bytes are read into memory of their own; larger
// ones are mapped (servent_image.cc).
__attribute__((visibility("hidden"))) extern const size_t _servent_private_limit;

}  // extern "C"

#endif  // SERVDB_SERVENT_PATHS_H
