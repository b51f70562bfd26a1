// An order-sensitive digest of a sequence of exchange-table events, one per
// tile and phase: two tiles whose tables would hold the same events in the
// same order get the same signature, so a table that recurs is found with
// one hash-map lookup. Sequences concatenate and repeat without being
// replayed; all arithmetic wraps modulo 2^64.
#pragma once

#include <cstdint>

namespace zur_codegen::estimate::exchange_storage {

struct Signature {
  // The multiplier of every append.
  static constexpr std::uint64_t P = 0x9E3779B185EBCA87ull;

  // The empty sequence is (0, 1).
  std::uint64_t hash = 0;
  std::uint64_t power = 1;

  // This sequence followed by one event.
  void append(std::uint64_t event);
  // This sequence followed by `next`.
  Signature then(const Signature& next) const;
  // This sequence `times` times in a row; 0 gives the empty sequence.
  Signature repeated(std::uint64_t times) const;

  friend bool operator==(const Signature&, const Signature&) = default;
};

// The digests of the three events (SipHash-1-3 with zero keys over the fields
// in little-endian order): a chunk sent to `destination`, a chunk received
// from `source`, and a receive address, new or continued.
std::uint64_t send_event(std::uint16_t destination, std::uint64_t chunk_bytes, std::uint64_t destinations);
std::uint64_t receive_event(std::uint16_t source, std::uint64_t chunk_bytes, std::uint64_t destinations);
std::uint64_t address_event(bool fresh);

}  // namespace zur_codegen::estimate::exchange_storage
