#include "zur-codegen/estimate/exchange_storage/signature.hpp"

#include <array>
#include <cstddef>

#include "zur-common/siphash.hpp"

namespace zur_codegen::estimate::exchange_storage {

namespace {

// The fields little-endian into `out` from `at`; returns the next position.
template <class T>
std::size_t put(std::uint8_t* out, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<std::uint8_t>(std::uint64_t{value} >> (8 * i));
  return at + sizeof(T);
}

// Send and receive events differ only in their tag; the bool is reserved and
// always false. The fields go to the hash as one buffer, which costs a
// fraction of hashing them one by one.
std::uint64_t transfer_event(std::uint8_t tag, std::uint16_t tile, std::uint64_t chunk_bytes,
                             std::uint64_t destinations) {
  std::array<std::uint8_t, 20> bytes{};
  std::size_t at = put(bytes.data(), 0, tag);
  at = put(bytes.data(), at, tile);
  at = put(bytes.data(), at, chunk_bytes);
  at = put(bytes.data(), at, std::uint8_t{0});
  put(bytes.data(), at, destinations);
  return zur_common::siphash13(0, 0, bytes);
}

}  // namespace

void Signature::append(std::uint64_t event) {
  hash = hash * P + event;
  power *= P;
}

Signature Signature::then(const Signature& next) const {
  return Signature{hash * next.power + next.hash, power * next.power};
}

Signature Signature::repeated(std::uint64_t times) const {
  Signature result;
  Signature square = *this;
  while (times != 0) {
    if ((times & 1) != 0) result = result.then(square);
    square = square.then(square);
    times >>= 1;
  }
  return result;
}

std::uint64_t send_event(std::uint16_t destination, std::uint64_t chunk_bytes, std::uint64_t destinations) {
  return transfer_event(0, destination, chunk_bytes, destinations);
}

std::uint64_t receive_event(std::uint16_t source, std::uint64_t chunk_bytes, std::uint64_t destinations) {
  return transfer_event(1, source, chunk_bytes, destinations);
}

std::uint64_t address_event(bool fresh) {
  // Two digests only.
  static const std::uint64_t digests[2] = {zur_common::siphash13(0, 0, std::array<std::uint8_t, 2>{2, 0}),
                                           zur_common::siphash13(0, 0, std::array<std::uint8_t, 2>{2, 1})};
  return digests[fresh ? 1 : 0];
}

}  // namespace zur_codegen::estimate::exchange_storage
