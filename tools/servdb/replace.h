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

// The same in steps, for a file written while it is being made: open()
// makes the temporary, which the caller writes (and may read back) through
// fd(); commit() puts it in place. A replacement not committed removes its
// temporary when it goes, and the signals that end the process remove it
// until then. One per process at a time.
class Replacement {
 public:
  Replacement();
  ~Replacement();
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  // Checks `path` and makes the temporary beside it, open for reading and
  // writing. False, with `*error` set as replace_file sets it, when not.
  bool open(const std::string &path, std::string *error);
  int fd() const;
  // A file of scratch data beside the temporary, for reading and writing,
  // with no name: it is gone once closed (the caller closes it). -1 with
  // errno set when it cannot be made.
  int scratch();
  // Makes the temporary's contents durable, checks `path` again and puts
  // the temporary in its place, as replace_file does. False with `*error`
  // set when any step fails; `path` is then as it was, unless only the
  // folder's fsync failed.
  bool commit(std::string *error);
  // Gives up: removes the temporary, and sets `*error` to the message of
  // the failure `err` of writing it. Returns false.
  bool fail(int err, std::string *error);

 private:
  class Steps;
  Steps *steps_;
};

// The text of an errno value, as failures report it.
std::string errno_text(int err);

}  // namespace servdb

#endif  // SERVDB_REPLACE_H
