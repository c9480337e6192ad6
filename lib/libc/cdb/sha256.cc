// SHA-256, written from FIPS 180-4: 64-byte blocks, big-endian words.

#include "cdb/sha256.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "support/endian.h"
#include "support/io.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
// Defined only where the compiler and target can build the extension path; have_sha_ni still
// decides at run time whether the processor may take it.
#define SERVDB_SHA_NI 1
#endif

namespace servdb::cdb {
namespace {

// First 32 bits of the fractional parts of the cube roots of the first 64
// primes.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// ...and of the square roots of the first 8.
constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Shifts build the word whatever the host's byte order or the alignment of p: bytes 61 62 63 80
// give 0x61626380.
inline uint32_t load_be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}

inline uint32_t rotr(uint32_t x, unsigned n) { return support::rotr32(x, n); }

// One block in portable code.
void block(uint32_t h_[8], const unsigned char *p) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(p + 4 * t);
  for (int t = 16; t < 64; ++t) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    // Unsigned sums wrap modulo 2^32, as the algorithm requires. Going upward matters: w[18]
    // already needs w[16].
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5],
           g = h_[6], h = h_[7];
  for (int t = 0; t < 64; ++t) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                  ((e & f) ^ (~e & g)) + kRound[t] + w[t];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +
                  ((a & b) ^ (a & c) ^ (b & c));
    // Each variable takes its neighbour's old value before that neighbour is overwritten, so the
    // order of these assignments is fixed.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the state the block started from chains it to the blocks before.
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

#ifdef SERVDB_SHA_NI
// Whether the processor has the SHA extensions and the SSSE3 and SSE4.1
// shuffles they are used with. CPUID alone: no runtime library involved.
bool have_sha_ni() {
  unsigned a, b, c, d;
  // Leaf 7 may be queried only when the processor reports that it exists.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, a, b, c, d);
  if (!(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_SHA) != 0;
}

// `n` blocks with the SHA extensions. The state is kept as the two halves
// the instructions take, (A, B, E, F) and (C, D, G, H); each group of four
// rounds adds its constants to four message words, and the schedule makes
// the next four words from the last sixteen.
__attribute__((target("sha,ssse3,sse4.1"))) void blocks_ni(
    uint32_t h[8], const unsigned char *p, size_t n) {
  // Reverses the bytes within each 32-bit lane, as load_be32 does for one word: result byte 0
  // comes from source byte 3.
  const __m128i swap =
      _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
  __m128i badc = _mm_shuffle_epi32(dcba, 0xb1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  // From the lowest lane up, abef becomes F, E, B, A and cdgh becomes H, G, D, C, the order the
  // round instruction takes.
  __m128i abef = _mm_alignr_epi8(badc, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, badc, 0xf0);
  for (; n != 0; --n, p += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), swap);
    for (int g = 0; g < 16; ++g) {
      // m is a ring of the last sixteen words. At g = 4, m[0] holds words 0 to 3 and is replaced
      // by words 16 to 19; the shifted pair m[3], m[2] supplies words 9 to 12, the t - 7 terms.
      if (g >= 4) {
        __m128i w = _mm_sha256msg1_epu32(m[g % 4], m[(g + 1) % 4]);
        w = _mm_add_epi32(w,
                          _mm_alignr_epi8(m[(g + 3) % 4], m[(g + 2) % 4], 4));
        m[g % 4] = _mm_sha256msg2_epu32(w, m[(g + 3) % 4]);
      }
      __m128i k = _mm_add_epi32(
          m[g % 4],
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRound + 4 * g)));
      // Each instruction does two rounds with the low two words of k, hence the shuffle for the
      // second. Its result is the new A, B, E, F, while the old ones become C, D, G, H, so the two
      // variables swap roles and are back in place after four rounds.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0e));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  // Undoes the lane arrangement made on entry, so h again holds A to H in order.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h),
                   _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4),
                   _mm_alignr_epi8(dchg, feba, 8));
}
#endif

}  // namespace

Sha256::Sha256(Code code) {
  memcpy(h_, kInit, sizeof h_);
  sha_ni_ = false;
#ifdef SERVDB_SHA_NI
  if (code == Code::kFastest) sha_ni_ = have_sha_ni();
#else
  (void)code;
#endif
}

void Sha256::blocks(const unsigned char *p, size_t n) {
#ifdef SERVDB_SHA_NI
  if (sha_ni_) {
    blocks_ni(h_, p, n);
    return;
  }
#endif
  for (; n != 0; --n, p += 64) block(h_, p);
}

// Between calls buf_ holds fewer than 64 bytes, and whole blocks are hashed straight from the
// input. With 60 bytes buffered, an update of 200 takes 4 to complete a block, hashes three more
// and keeps 4.
void Sha256::update(const void *data, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  bytes_ += n;
  if (used_ != 0) {
    size_t take = sizeof buf_ - used_ < n ? sizeof buf_ - used_ : n;
    memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    // The input is used up; going on would reset used_ to zero and lose the buffered bytes.
    if (used_ < sizeof buf_) return;
    blocks(buf_, 1);
    used_ = 0;
  }
  blocks(p, n / 64);
  p += n / 64 * 64;
  n %= 64;
  memcpy(buf_, p, n);
  used_ = n;
}

// Padding overwrites the buffer and the state is not reset, so the object cannot take another
// message afterwards.
void Sha256::finish(unsigned char out[kDigestSize]) {
  uint64_t bits = bytes_ * 8;
  buf_[used_++] = 0x80;
  // The last 8 bytes of the final block are for the bit length. A tail of 55 bytes plus the marker
  // just fits; one of 56 needs an extra block.
  if (used_ > 56) {
    memset(buf_ + used_, 0, sizeof buf_ - used_);
    blocks(buf_, 1);
    used_ = 0;
  }
  memset(buf_ + used_, 0, 56 - used_);
  for (int i = 0; i < 8; ++i) buf_[56 + i] = uint8_t(bits >> (56 - 8 * i));
  blocks(buf_, 1);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h_[i] >> (24 - 8 * j));
}

}  // namespace servdb::cdb

// Hashes from the descriptor's current position to end of file and leaves it open. On a read error
// the result is false and out is untouched.
extern "C" bool _servdb_sha256_fd(int fd,
                                  unsigned char out[servdb::cdb::kDigestSize]) {
  servdb::cdb::Sha256 s;
  unsigned char buf[16384];
  for (;;) {
    ssize_t n =
        servdb::support::retry_eintr([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) break;
    s.update(buf, size_t(n));
  }
  s.finish(out);
  return true;
}
