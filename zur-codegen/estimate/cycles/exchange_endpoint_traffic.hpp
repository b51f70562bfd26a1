// The per-tile load of one exchange: for every tile, the bytes and pieces it
// sends and receives. The lists grow only as far as the highest tile with a
// nonzero entry; every sum saturates.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::estimate::cycles {

// The most bytes one exchange fragment carries; conversions, copy geometry and
// exchange storage split their transfers at this size.
inline constexpr std::uint64_t EXCHANGE_FRAGMENT_BYTES = 16'592;

// (bytes, pieces) of one tile.
using EndpointLoad = std::pair<std::uint64_t, std::uint64_t>;

struct ExchangeEndpointTraffic {
  // Indexed by tile number; a missing entry is (0, 0).
  std::vector<EndpointLoad> outgoing;
  std::vector<EndpointLoad> incoming;

  void add_incoming(std::uint16_t tile, std::uint64_t bytes, std::uint64_t pieces);
  void add_outgoing(std::uint16_t tile, std::uint64_t bytes, std::uint64_t pieces);

  // The largest byte figure of any entry of either list; 0 when both are empty.
  std::uint64_t busiest_bytes() const;

  friend bool operator==(const ExchangeEndpointTraffic&, const ExchangeEndpointTraffic&) = default;
};

// `ExchangeEndpointTraffic { outgoing: [(0, 0), (10, 1)], incoming: [] }`.
void write_debug(zur_common::DebugWriter& w, const ExchangeEndpointTraffic& traffic);

}  // namespace zur_codegen::estimate::cycles
