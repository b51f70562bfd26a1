#include "zur-codegen/estimate/exchange_storage/signature.hpp"

#include "zur-common/siphash.hpp"

namespace zur_codegen::estimate::exchange_storage {

namespace {

// Send and receive events differ only in their tag; the bool is reserved and
// always false.
std::uint64_t transfer_event(std::uint8_t tag, std::uint16_t tile, std::uint64_t chunk_bytes,
                             std::uint64_t destinations) {
  zur_common::SipHasher13 h(0, 0);
  h.write_le(tag);
  h.write_le(tile);
  h.write_le(chunk_bytes);
  h.write_le(false);
  h.write_le(destinations);
  return h.finish();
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
  zur_common::SipHasher13 h(0, 0);
  h.write_le(std::uint8_t{2});
  h.write_le(fresh);
  return h.finish();
}

}  // namespace zur_codegen::estimate::exchange_storage
