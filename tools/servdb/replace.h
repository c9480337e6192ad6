// servdb: atomic replacement of a file (C++, internal).
#ifndef SERVDB_REPLACE_H
#define SERVDB_REPLACE_H

#include <functional>
#include <string>

namespace servdb {

// Writes the new file's bytes to `fd`; false with errno set when it cannot.
using ContentWriter = std::function<bool(int fd)>;

// Replaces `path` atomically by what `write` puts in a temporary file in the
// same folder: fsync, rename over `path`, fsync of the folder; mode 0644.
// An existing `path` that is not a regular file (a symbolic link, a device,
// a folder) is refused and left alone.
// Returns true on success. On failure sets `*error` (when not null) to a
// message naming the file and the cause, removes the temporary file and
// leaves `path` exactly as it was.
bool replace_file(const std::string &path, const ContentWriter &write,
                  std::string *error);

// The text of an errno value, as failures report it.
std::string errno_text(int err);

}  // namespace servdb

#endif  // SERVDB_REPLACE_H
