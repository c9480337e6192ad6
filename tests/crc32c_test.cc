// CRC-32C: every implementation (crc32c as chosen, the tables, the
// processor's instructions where it has them) gives the published values
// and agrees with the bit-serial definition below at every length, start
// alignment and split of its input; and the check catches, in a 4096-byte
// block, every error of one, two or three bits and every error confined to
// 32 consecutive bits.

#include <gtest/gtest.h>
#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/crc32c.h"

namespace {

using servdb::support::crc32c;
using servdb::support::crc32c_hardware;
using servdb::support::crc32c_hardware_available;
using servdb::support::crc32c_table;
using servdb::support::crc32c_uses_hardware;

constexpr uint32_t kPoly = 0x82F63B78;  // reflected 0x1EDC6F41

// One bit into the register: the bit-serial definition.
uint32_t step(uint32_t r) { return (r >> 1) ^ (kPoly & (0U - (r & 1U))); }

// The reference: a bit at a time, with crc32c's arguments and value.
uint32_t reference(uint32_t crc, const unsigned char *p, size_t n) {
  uint32_t r = ~crc;
  for (size_t i = 0; i < n; ++i) {
    r ^= p[i];
    for (int k = 0; k < 8; ++k) r = step(r);
  }
  return ~r;
}

struct Implementation {
  const char *name;
  uint32_t (*crc)(uint32_t, const void *, size_t);
};

std::vector<Implementation> implementations() {
  std::vector<Implementation> v = {{"crc32c", crc32c},
                                   {"table", crc32c_table}};
  if (crc32c_hardware_available()) v.push_back({"hardware", crc32c_hardware});
  return v;
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// The instructions are found, and crc32c uses them, wherever the processor
// has them, as the compiler's runtime or the kernel tells.
TEST(Crc32c, UsesTheInstructionsWhereThereAreAny) {
#if defined(__x86_64__)
  const bool has = __builtin_cpu_supports("sse4.2");
#elif defined(__aarch64__)
  const bool has = (getauxval(AT_HWCAP) & (1UL << 7)) != 0;  // HWCAP_CRC32
#else
  const bool has = false;
#endif
  EXPECT_EQ(crc32c_hardware_available(), has);
  EXPECT_EQ(crc32c_uses_hardware(), has);
}

// iSCSI's published values (RFC 3720), which the reference must give too.
TEST(Crc32c, KnownValues) {
  std::vector<unsigned char> up(32), down(32);
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<unsigned char>(i);
    down[i] = static_cast<unsigned char>(31 - i);
  }
  const std::string check = "123456789";
  const struct {
    const char *what;
    std::vector<unsigned char> bytes;
    uint32_t want;
  } cases[] = {
      {"123456789", {check.begin(), check.end()}, 0xE3069283},
      {"empty", {}, 0},
      {"32 x 0x00", std::vector<unsigned char>(32, 0x00), 0x8A9136AA},
      {"32 x 0xFF", std::vector<unsigned char>(32, 0xFF), 0x62A8AB43},
      {"0..31", up, 0x46DD794E},
      {"31..0", down, 0x113FDB5C},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reference(0, c.bytes.data(), c.bytes.size()), c.want);
    for (const auto &impl : implementations())
      EXPECT_EQ(impl.crc(0, c.bytes.data(), c.bytes.size()), c.want)
          << impl.name;
  }
  for (const auto &impl : implementations())
    EXPECT_EQ(impl.crc(0x12345678, nullptr, 0), 0x12345678U) << impl.name;
}

// Every length 0..300 from every start 0..15 bytes past a 64-byte boundary,
// continued from 0 and from another value; then 1 MiB and a bit more.
TEST(Crc32c, AgreesWithTheReference) {
  constexpr size_t kMax = 300, kAligns = 16;
  alignas(64) unsigned char buf[kAligns + kMax];
  auto bytes = random_bytes(sizeof buf, 1);
  std::copy(bytes.begin(), bytes.end(), buf);
  for (const auto &impl : implementations()) {
    SCOPED_TRACE(impl.name);
    for (size_t a = 0; a < kAligns; ++a)
      for (size_t n = 0; n <= kMax; ++n)
        for (uint32_t from : {0U, 0x9E3779B9U}) {
          uint32_t want = reference(from, buf + a, n);
          ASSERT_EQ(impl.crc(from, buf + a, n), want)
              << "length " << n << ", start " << a << ", from " << from;
        }
  }
  auto big = random_bytes((1 << 20) + 20, 2);
  uint32_t want = reference(7, big.data() + 3, big.size() - 3);
  for (const auto &impl : implementations())
    EXPECT_EQ(impl.crc(7, big.data() + 3, big.size() - 3), want) << impl.name;
}

TEST(Crc32c, ChainsAtEverySplit) {
  auto bytes = random_bytes(80, 3);
  const unsigned char *p = bytes.data();
  for (const auto &impl : implementations()) {
    uint32_t whole = impl.crc(0, p, bytes.size());
    for (size_t k = 0; k <= bytes.size(); ++k)
      EXPECT_EQ(impl.crc(impl.crc(0, p, k), p + k, bytes.size() - k), whole)
          << impl.name << ", split at " << k;
  }
}

// What the check detects in a block of kBlock bytes, N = 8 * kBlock bits;
// bit i is bit i % 8 of byte i / 8. The CRC is linear: flipping the bits of
// a set E changes the CRC of any block by the xor of the syndromes of the
// bits in E, the syndrome of bit i being the CRC register, from zero, after
// a 1 in bit i of an otherwise zero block (no initial value or final xor).
// An error goes unnoticed exactly when its syndromes xor to zero.
constexpr size_t kBlock = 4096, kBits = 8 * kBlock;

// The syndromes from the definition: bit b of the last byte enters the
// register at bit b and moves through 8 steps; each earlier byte adds 8.
const std::vector<uint32_t> &syndromes() {
  static const std::vector<uint32_t> s = [] {
    std::vector<uint32_t> v(kBits);
    for (size_t i = kBits; i-- > 0;) {
      uint32_t r = i >= kBits - 8 ? 1U << (i % 8) : v[i + 8];
      for (int k = 0; k < 8; ++k) r = step(r);
      v[i] = r;
    }
    return v;
  }();
  return s;
}

// The syndromes describe each implementation: every single-bit error, and
// random errors of 2, 3 and 2..32 consecutive bits, change its CRC of a
// random block by their syndromes' xor. The properties proved below from
// the syndromes alone are then properties of each implementation.
TEST(Crc32c, SyndromesPredictEachImplementation) {
  const auto &s = syndromes();
  auto block = random_bytes(kBlock, 4);
  auto flip = [&](size_t bit) { block[bit / 8] ^= uint8_t(1U << (bit % 8)); };
  std::mt19937 rng(5);
  for (const auto &impl : implementations()) {
    SCOPED_TRACE(impl.name);
    const uint32_t base = impl.crc(0, block.data(), kBlock);
    for (size_t i = 0; i < kBits; ++i) {
      flip(i);
      ASSERT_EQ(impl.crc(0, block.data(), kBlock), base ^ s[i]) << "bit " << i;
      flip(i);
    }
    for (int t = 0; t < 3000; ++t) {
      std::vector<size_t> bits;
      if (t % 3 < 2) {  // 2 or 3 bits anywhere
        while (bits.size() < size_t(2 + t % 3)) {
          size_t b = rng() % kBits;
          if (std::find(bits.begin(), bits.end(), b) == bits.end())
            bits.push_back(b);
        }
      } else {  // a burst: first and last bit set, of 2..32 bits
        size_t len = 2 + rng() % 31, first = rng() % (kBits - len + 1);
        bits = {first, first + len - 1};
        for (size_t b = first + 1; b < first + len - 1; ++b)
          if (rng() & 1) bits.push_back(b);
      }
      uint32_t want = base;
      for (size_t b : bits) {
        want ^= s[b];
        flip(b);
      }
      ASSERT_EQ(impl.crc(0, block.data(), kBlock), want) << "pattern " << t;
      for (size_t b : bits) flip(b);
    }
  }
}

// One bit: no syndrome is zero. Two bits: no two are equal.
TEST(Crc32c, DetectsEveryOneAndTwoBitError) {
  auto sorted = syndromes();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NE(sorted[0], 0U);
  auto same = std::adjacent_find(sorted.begin(), sorted.end());
  EXPECT_EQ(same, sorted.end()) << "two bits of syndrome " << *same;
}

// Three bits. Bit i of the block is the coefficient of x^(N-1-i) in the
// block as a polynomial, and its syndrome is x^(N-1-i+32) modulo the
// polynomial P. Moving an error k bits earlier multiplies its syndrome by
// x^k, which P (whose constant term is 1) leaves invertible: the moved
// error goes unnoticed exactly when the error does. Every 3-bit error is
// one whose last bit is the block's last, moved earlier; so it suffices
// that for no bits i < j < N-1 the syndromes of i, j and N-1 xor to zero,
// which is that s[i] ^ s[N-1] is no syndrome (a syndrome s[j] with j
// neither i nor N-1, since no syndrome is zero).
TEST(Crc32c, DetectsEveryThreeBitError) {
  const auto &s = syndromes();
  auto sorted = s;
  std::sort(sorted.begin(), sorted.end());
  const uint32_t last = s[kBits - 1];
  for (size_t i = 0; i + 1 < kBits; ++i)
    ASSERT_FALSE(std::binary_search(sorted.begin(), sorted.end(), s[i] ^ last))
        << "bits " << i << " and " << kBits - 1 << " with a third";
}

// Every error confined to 32 consecutive bits (a burst of up to 32, its
// first and last bit anywhere in the window): the syndromes of every
// window of 32 bits, and of each shorter window at the block's end, are
// linearly independent, so no nonzero choice of them xors to zero.
TEST(Crc32c, DetectsEveryBurstUpTo32Bits) {
  const auto &s = syndromes();
  for (size_t first = 0; first < kBits; ++first) {
    uint32_t basis[32] = {};  // basis[k]: a vector whose highest bit is k
    for (size_t i = first; i < std::min(first + 32, kBits); ++i) {
      uint32_t v = s[i];
      while (v != 0 && basis[31 - __builtin_clz(v)] != 0)
        v ^= basis[31 - __builtin_clz(v)];
      ASSERT_NE(v, 0U) << "bits " << first << ".." << i << " are dependent";
      basis[31 - __builtin_clz(v)] = v;
    }
  }
}

}  // namespace
