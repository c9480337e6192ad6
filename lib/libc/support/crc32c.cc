// CRC-32C: slicing-by-8 tables on every target, and the processor's CRC
// instructions on x86-64 (SSE 4.2) and AArch64 (the CRC extension), each in
// functions compiled for that extension alone, chosen at run time.
//
// Every function below works on the register as the bit-serial definition
// keeps it (initial value and final xor left to the callers): bit 0 of the
// register is the coefficient of x^31, and each message byte enters least
// significant bit first.

#include "support/crc32c.h"

#include "support/endian.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#define SERVDB_CRC32C_SSE42 1
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <sys/auxv.h>
#define SERVDB_CRC32C_ARM 1
#ifndef HWCAP_CRC32
#define HWCAP_CRC32 (1UL << 7)
#endif
#endif

namespace servdb::support {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected 0x1EDC6F41

// kTable[0][b]: the register after byte b entered an all-zero register.
// kTable[k][b]: the same followed by k zero bytes, so that one lookup per
// byte of an 8-byte word, each in the table of the bytes after it, gives
// the register after the word.
struct Tables {
  uint32_t t[8][256];
};

constexpr Tables make_tables() {
  Tables x{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int i = 0; i < 8; ++i) r = (r >> 1) ^ (kPoly & (0U - (r & 1U)));
    x.t[0][b] = r;
  }
  for (int k = 1; k < 8; ++k)
    for (int b = 0; b < 256; ++b)
      x.t[k][b] = (x.t[k - 1][b] >> 8) ^ x.t[0][x.t[k - 1][b] & 0xFF];
  return x;
}

constexpr Tables kTables = make_tables();

constexpr uint32_t bytewise(uint32_t r, const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) r = (r >> 8) ^ kTables.t[0][(r ^ p[i]) & 0xFF];
  return r;
}

constexpr unsigned char kCheck[] = {'1', '2', '3', '4', '5',
                                    '6', '7', '8', '9'};
static_assert(~bytewise(~0U, kCheck, sizeof kCheck) == 0xE3069283,
              "the tables give the standard check value");

inline unsigned byte(uint32_t w, unsigned k) { return (w >> (8 * k)) & 0xFF; }

uint32_t raw_table(uint32_t r, const unsigned char *p, size_t n) {
  const auto &t = kTables.t;
  for (; n >= 8; p += 8, n -= 8) {
    // The word's first four bytes meet the register's; little-endian loads
    // put each byte where the reflected register holds it.
    uint32_t lo = load_u32(p) ^ r, hi = load_u32(p + 4);
    r = t[7][byte(lo, 0)] ^ t[6][byte(lo, 1)] ^ t[5][byte(lo, 2)] ^
        t[4][byte(lo, 3)] ^ t[3][byte(hi, 0)] ^ t[2][byte(hi, 1)] ^
        t[1][byte(hi, 2)] ^ t[0][byte(hi, 3)];
  }
  return bytewise(r, p, n);
}

#if defined(SERVDB_CRC32C_SSE42)
// SSE 4.2, from CPUID alone: no runtime library involved.
bool have_hardware() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_SSE4_2) != 0;
}

__attribute__((target("sse4.2"))) uint32_t raw_hardware(uint32_t r,
                                                        const unsigned char *p,
                                                        size_t n) {
  uint64_t r64 = r;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    __builtin_memcpy(&w, p, sizeof w);
    r64 = _mm_crc32_u64(r64, w);
  }
  r = static_cast<uint32_t>(r64);
  for (; n > 0; ++p, --n) r = _mm_crc32_u8(r, *p);
  return r;
}
#elif defined(SERVDB_CRC32C_ARM)
// GCC's <arm_acle.h> declares the intrinsics for functions that enable the
// extension; clang's before 16 only when the whole build does, so there its
// builtins stand in for them.
#if defined(__clang__)
#define SERVDB_TARGET_CRC __attribute__((target("crc")))
#if defined(__ARM_FEATURE_CRC32)
#define SERVDB_CRC32CD __crc32cd
#define SERVDB_CRC32CB __crc32cb
#else
#define SERVDB_CRC32CD __builtin_arm_crc32cd
#define SERVDB_CRC32CB __builtin_arm_crc32cb
#endif
#else
#define SERVDB_TARGET_CRC __attribute__((target("+crc")))
#define SERVDB_CRC32CD __crc32cd
#define SERVDB_CRC32CB __crc32cb
#endif

bool have_hardware() { return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }

// The instructions take the data as little-endian words, whatever the
// byte order (AArch64 Linux is little-endian, but the loads say so).
SERVDB_TARGET_CRC uint32_t raw_hardware(uint32_t r, const unsigned char *p,
                                        size_t n) {
  for (; n >= 8; p += 8, n -= 8) r = SERVDB_CRC32CD(r, load_u64(p));
  for (; n > 0; ++p, --n) r = SERVDB_CRC32CB(r, *p);
  return r;
}
#else
bool have_hardware() { return false; }
uint32_t raw_hardware(uint32_t r, const unsigned char *p, size_t n) {
  return raw_table(r, p, n);
}
#endif

// The implementation crc32c uses: unknown until its first call finds out.
// Threads that call first at once all find the same and store it alike, so
// relaxed accesses suffice: the value is all they share.
enum Choice : unsigned char { kUnknown, kTable, kHardware };
Choice choice = kUnknown;

Choice choose() {
  Choice c = __atomic_load_n(&choice, __ATOMIC_RELAXED);
  if (c == kUnknown) {
    c = have_hardware() ? kHardware : kTable;
    __atomic_store_n(&choice, c, __ATOMIC_RELAXED);
  }
  return c;
}

}  // namespace

}  // namespace servdb::support

using servdb::support::choose;
using servdb::support::have_hardware;
using servdb::support::kHardware;
using servdb::support::raw_hardware;
using servdb::support::raw_table;

// C calls, as the library's calls across files are: the archive needs no
// C++ runtime.
extern "C" uint32_t _servdb_crc32c(uint32_t crc, const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  if (choose() == kHardware) return ~raw_hardware(~crc, p, n);
  return ~raw_table(~crc, p, n);
}

extern "C" uint32_t _servdb_crc32c_table(uint32_t crc, const void *data,
                                         size_t n) {
  return ~raw_table(~crc, static_cast<const unsigned char *>(data), n);
}

extern "C" bool _servdb_crc32c_hardware_available() { return have_hardware(); }

extern "C" bool _servdb_crc32c_uses_hardware() { return choose() == kHardware; }

extern "C" uint32_t _servdb_crc32c_hardware(uint32_t crc, const void *data,
                                            size_t n) {
  SERVDB_ASSERT(have_hardware());
  return ~raw_hardware(~crc, static_cast<const unsigned char *>(data), n);
}
