// servdb support: little-endian loads and stores at any alignment, and
// rotations. Compiler builtins only.
#ifndef SERVDB_SUPPORT_ENDIAN_H
#define SERVDB_SUPPORT_ENDIAN_H

#include <stdint.h>

namespace servdb::support {

// Values pass between memory and integers through a fixed-size memcpy, so no pointer needs
// alignment, and a byte swap on big-endian hosts keeps the stored order the same everywhere.
inline constexpr bool kBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The bytes 34 12 give 0x1234 on either kind of host.
inline uint16_t load_u16(const unsigned char *p) {
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return kBigEndian ? __builtin_bswap16(v) : v;
}

inline uint32_t load_u32(const unsigned char *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return kBigEndian ? __builtin_bswap32(v) : v;
}

inline uint64_t load_u64(const unsigned char *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return kBigEndian ? __builtin_bswap64(v) : v;
}

inline void store_u32(unsigned char *p, uint32_t v) {
  if (kBigEndian) v = __builtin_bswap32(v);
  __builtin_memcpy(p, &v, sizeof v);
}

inline void store_u64(unsigned char *p, uint64_t v) {
  if (kBigEndian) v = __builtin_bswap64(v);
  __builtin_memcpy(p, &v, sizeof v);
}

// Rotations by 1 to width - 1 bits.
constexpr uint64_t rotl64(uint64_t x, unsigned n) {
  // An n of 0 would shift by 64, the full width, which is undefined.
  return x << n | x >> (64 - n);
}
// The low bits dropped by the right shift return at the top: rotr32(1, 1) is 0x80000000.
constexpr uint32_t rotr32(uint32_t x, unsigned n) {
  return x >> n | x << (32 - n);
}

}  // namespace servdb::support

#endif  // SERVDB_SUPPORT_ENDIAN_H
