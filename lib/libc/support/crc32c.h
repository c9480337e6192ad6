// servdb support: CRC-32C (Castagnoli; reflected polynomial 0x82F63B78,
// initial value and final xor 0xFFFFFFFF), the check of a database block.
// C library headers only; internal, hidden.
#ifndef SERVDB_SUPPORT_CRC32C_H
#define SERVDB_SUPPORT_CRC32C_H

#include <stddef.h>
#include <stdint.h>

#include "support/macros.h"

// C calls, as the library's calls across files are (crc32c.cc); the
// wrappers below are their C++ names.
extern "C" {
SERVDB_HIDDEN uint32_t _servdb_crc32c(uint32_t crc, const void *data, size_t n);
SERVDB_HIDDEN uint32_t _servdb_crc32c_table(uint32_t crc, const void *data,
                                            size_t n);
SERVDB_HIDDEN bool _servdb_crc32c_hardware_available();
SERVDB_HIDDEN uint32_t _servdb_crc32c_hardware(uint32_t crc, const void *data,
                                               size_t n);
SERVDB_HIDDEN bool _servdb_crc32c_uses_hardware();
}

namespace servdb::support {

// The CRC-32C of the `n` bytes at `data`, continued from `crc`, the CRC of
// what came before them: crc32c(0, p, n) is the standard value (0xE3069283
// for "123456789"), and crc32c(crc32c(0, a, na), b, nb) is the CRC of a
// followed by b. Uses the processor's CRC instructions where it has them
// (SSE 4.2 on x86-64, the CRC extension on AArch64), else tables; the
// choice is made at the first call, without a lock, and any thread may
// call at any time.
inline uint32_t crc32c(uint32_t crc, const void *data, size_t n) {
  return _servdb_crc32c(crc, data, n);
}

// The implementations behind crc32c, each with its arguments and value, for
// the tests and benchmarks. The tables work on every target;
// crc32c_hardware may be called only where crc32c_hardware_available()
// (never on targets without a hardware path). crc32c_uses_hardware tells
// which one crc32c chose (choosing, if no call has yet).
inline uint32_t crc32c_table(uint32_t crc, const void *data, size_t n) {
  return _servdb_crc32c_table(crc, data, n);
}
inline bool crc32c_hardware_available() {
  return _servdb_crc32c_hardware_available();
}
inline uint32_t crc32c_hardware(uint32_t crc, const void *data, size_t n) {
  return _servdb_crc32c_hardware(crc, data, n);
}
inline bool crc32c_uses_hardware() { return _servdb_crc32c_uses_hardware(); }

}  // namespace servdb::support

#endif  // SERVDB_SUPPORT_CRC32C_H
