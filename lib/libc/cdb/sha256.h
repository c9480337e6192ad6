// servdb: SHA-256 (FIPS 180-4), the digest of a services file's bytes that
// a compiled database records and seeds its key hash from. Shared by the
// library, which checks a database against its source, and the writer.
// C++ without the runtime; internal, hidden.
#ifndef SERVDB_SHA256_H
#define SERVDB_SHA256_H

#include <stddef.h>
#include <stdint.h>

#include "support/macros.h"

namespace servdb::cdb {

inline constexpr size_t kDigestSize = 32;

class SERVDB_HIDDEN Sha256 {
 public:
  // How blocks are compressed: with the processor's SHA instructions when
  // it has them, or in portable code (which tests compare them with).
  enum class Code { kFastest, kPortable };
  explicit Sha256(Code code = Code::kFastest);
  void update(const void *data, size_t n);
  // Writes the digest; the object is then spent.
  void finish(unsigned char out[kDigestSize]);

 private:
  // Compresses `n` 64-byte blocks at `p` into the state.
  void blocks(const unsigned char *p, size_t n);
  uint32_t h_[8];
  bool sha_ni_;  // the processor's SHA instructions do the blocks
  uint64_t bytes_ = 0;
  unsigned char buf_[64];
  size_t used_ = 0;
};

}  // namespace servdb::cdb

// Digest of everything readable from `fd`, from its current offset to the
// end. False (errno set) when a read fails. A C name: the library's objects
// reach each other by C names only.
extern "C" SERVDB_HIDDEN bool _servdb_sha256_fd(
    int fd, unsigned char out[servdb::cdb::kDigestSize]);

#endif  // SERVDB_SHA256_H
