/*
 * Checks the two SipHash variants against fixed reference values, then checks the streaming
 * SipHash-1-3 hasher against the one-shot function. The one-shot results are pinned first by
 * outside values, which lets the later tests use siphash13 itself as the expected answer. Messages
 * are mostly counting bytes, so a byte that is dropped, repeated or swapped changes the input to
 * the hash.
 */
#include "zur-common/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using zur_common::siphash13;
using zur_common::siphash24;
using zur_common::SipHasher13;

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The published SipHash-2-4 reference values: key 00 01 .. 0f, message
// 00 01 .. (n-1).
TEST(SipHash, TwoFourReferenceVectors) {
  // The key bytes 00 to 0f are read as two little-endian words, so byte 00 is the lowest of k0 and
  // byte 08 the lowest of k1.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const std::vector<Case> cases = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {4, 0xcf2794e0277187b7ULL},  {5, 0x18765564cd99a68dULL},
      {6, 0xcbc9466e58fee3ceULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(siphash24(k0, k1, counting(c.length)), c.hash) << c.length;
}

// SipHash-1-3 values taken from a Python 3.11 interpreter, whose bytes hash
// is SipHash-1-3: `PYTHONHASHSEED=N python3 -c 'print(hash(m))'`, read as an
// unsigned 64-bit number. Seed 0 leaves the key zero; any other seed N fills
// the key from x = x * 214013 + 2531011 (32-bit, x starting at N), each key
// byte being (x >> 16) & 0xff, k0 and k1 the first 16 bytes little-endian.
TEST(SipHash, OneThreeIndependentVectors) {
  struct Case {
    std::uint64_t k0, k1;
    std::vector<std::uint8_t> message;
    std::uint64_t hash;
  };
  // For seed 1 the first x is 1 * 214013 + 2531011 = 2745024, and 2745024 >> 16 is 41, or 0x29,
  // the lowest byte of s1k0.
  const std::uint64_t s1k0 = 0xaed66ce184be2329ULL, s1k1 = 0xebe9bbf1f1499052ULL;        // seed 1
  const std::uint64_t s42k0 = 0xdc504fd368cd90afULL, s42k1 = 0xb920bb9ffe99e9c1ULL;      // seed 42
  const std::uint64_t s12345k0 = 0x25556dc46dc3dca0ULL, s12345k1 = 0xfc3ee4dbd06f6c90ULL;  // seed 12345
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  const std::vector<Case> cases = {
      {0, 0, bytes_of("a"), 0x407448d2b89b1813ULL},
      {0, 0, bytes_of("abc"), 0xc03bc3a0042630f2ULL},
      {0, 0, counting(7), 0x2f098ab0c751325aULL},
      {0, 0, counting(8), 0xead411e67ebe2eeaULL},
      {0, 0, counting(9), 0x75927f9d95124362ULL},
      {0, 0, counting(16), 0x8972188433a5c5b7ULL},
      {0, 0, bytes_of(fox), 0x8df676d3d00c451eULL},
      {0, 0, counting(64), 0x75e05fd5bbc870c6ULL},
      {s1k0, s1k1, bytes_of("abc"), 0xbf3a636edf177675ULL},
      {s1k0, s1k1, counting(15), 0xfa87985f39e97a53ULL},
      {s1k0, s1k1, counting(64), 0x7e644b6edc375dc8ULL},
      {s42k0, s42k1, counting(8), 0x60866c3c108c6afbULL},
      {s42k0, s42k1, bytes_of(fox), 0x8464245bd96a618cULL},
      {s12345k0, s12345k1, bytes_of("a"), 0x83a33d688c5cf68fULL},
      {s12345k0, s12345k1, counting(16), 0x2e932605ea370595ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(siphash13(c.k0, c.k1, c.message), c.hash) << c.message.size() << " bytes, k0 " << c.k0;
  }
  // Text passed directly must hash like the same bytes in a vector, so this repeats the value of
  // the zero-key "abc" case above.
  EXPECT_EQ(siphash13(0, 0, "abc"), 0xc03bc3a0042630f2ULL);
}

// For each prefix of n bytes the message is cut at a and b: n = 10, a = 2, b = 5 writes pieces of
// 2, 3 and 5 bytes. Cuts land inside and on the edges of 8-byte words, and empty pieces occur when
// a is 0 or b equals a.
TEST(SipHash, StreamingMatchesOneShotAtEverySplit) {
  const std::uint64_t k0 = 0x0123456789abcdefULL, k1 = 0xfedcba9876543210ULL;
  const std::vector<std::uint8_t> message = counting(41);
  for (std::size_t n = 0; n <= message.size(); ++n) {
    std::span<const std::uint8_t> m(message.data(), n);
    const std::uint64_t whole = siphash13(k0, k1, m);
    for (std::size_t a = 0; a <= n; ++a) {
      for (std::size_t b = a; b <= n; b += 3) {
        SipHasher13 h(k0, k1);
        h.write(m.subspan(0, a));
        h.write(m.subspan(a, b - a));
        // Finishing here must leave the hasher's state as it was, because the rest of the message
        // is written to the same object and the final hash has to equal the unbroken one.
        EXPECT_EQ(h.finish(), siphash13(k0, k1, m.subspan(0, b))) << n << " " << a << " " << b;
        h.write(m.subspan(b));
        ASSERT_EQ(h.finish(), whole) << n << " " << a << " " << b;
      }
    }
  }
}

// The values take 4, 1, 2 and 8 bytes: true is the single byte 1, and -2 is 0xfffe, fed as fe ff.
// The last integer starts at offset 7, so it straddles the boundary between two 8-byte words.
TEST(SipHash, IntegersFeedTheirLittleEndianBytes) {
  SipHasher13 by_value(0, 0);
  by_value.write_le(std::uint32_t{0x04030201});
  by_value.write_le(true);
  by_value.write_le(std::int16_t{-2});
  by_value.write_le(std::uint64_t{0x0c0b0a0908070605ULL});
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 1, 0xfe, 0xff, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(by_value.finish(), siphash13(0, 0, bytes));
}

}  // namespace
