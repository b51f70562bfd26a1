/*
 * Computes SipHash over input that may arrive in pieces of any size, with the same result however
 * it is cut. `write()` gathers bytes into 64-bit words, mixes each full word into the four state
 * words, and keeps up to seven leftover bytes for the next call. `finish()` works on a copy of the
 * state, so it leaves the running computation untouched.
 */
#include "zur-common/siphash.hpp"

#include <bit>

namespace zur_common {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int Rounds>
  void compress(std::uint64_t word) {
    v3 ^= word;
    for (int i = 0; i < Rounds; ++i) round();
    v0 ^= word;
  }
};

// Shifting byte by byte gives the same word on any host and needs no aligned pointer.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return w;
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const std::uint8_t> bytes) {
  State s{v0_, v1_, v2_, v3_};
  std::size_t i = 0;
  length_ += bytes.size();
  // Complete a word left partial by an earlier write.
  while (tail_len_ != 0 && i < bytes.size()) {
    // With three bytes pending, the next one lands in bits 24 to 31.
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      s.compress<C>(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // A full word is left here only when no tail is pending, since the loop above otherwise used up
  // the input.
  for (; i + 8 <= bytes.size(); i += 8) s.compress<C>(load_le64(bytes.data() + i));
  for (; i < bytes.size(); ++i) tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_len_++);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

template <int C, int D>
void SipHasher<C, D>::write(std::string_view text) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The tail fills at most seven bytes, so the top one is free for the length modulo 256: after
  // 258 bytes it holds 2, above two tail bytes.
  s.compress<C>(tail_ | (length_ << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The templates are defined only in this file, so another pair of round counts needs its own
// instantiation here.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
  SipHasher13 h(k0, k1);
  h.write(text);
  return h.finish();
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHasher24 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace zur_common
