// The map between logical tiles (what exchanges are planned in) and physical
// tile ids (what plan words carry) for one device, and the sender-to-receiver
// latency and direction model. Every pairing, direction and latency question
// of exchange encoding goes through it. Immutable after construction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/transfer_shapes.hpp"

namespace zur_exchange {

// Bit fields of a physical tile id.
namespace physical {
constexpr std::uint32_t row(std::uint16_t p) { return (p >> 6) & 0x1F; }
constexpr std::uint32_t column_pair(std::uint16_t p) { return (p >> 2) & 0xF; }
constexpr std::uint32_t half(std::uint16_t p) { return (p >> 5) & 1; }
constexpr std::uint32_t pair_side(std::uint16_t p) { return (p >> 1) & 1; }
constexpr std::uint32_t column_parity(std::uint16_t p) { return p & 1; }
// The other tile of a physical pair.
constexpr std::uint16_t partner(std::uint16_t p) { return static_cast<std::uint16_t>(p ^ 2); }
// 0 at both outer column pairs, 7 at the two middle ones.
constexpr std::uint32_t edge_distance(std::uint32_t column_pair) {
  return column_pair < 8 ? column_pair : 15 - column_pair;
}
}  // namespace physical

// Cycles from a send starting on `sender` until the data reaches `receiver`
// (both physical); a receiver's source control for a send starting at cycle s
// takes effect at s + latency + 1. May be negative.
std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver);

// The direction code (1 or 2) that the sender's send words carry for this receiver.
std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver);

class Topology {
 public:
  // The 1,472-tile Z600 device: logical tiles 2k and 2k+1 are the two tiles of
  // one physical pair, and each column of 46 tiles runs down the rows on even
  // columns and back up on odd ones.
  static Topology z600();

  // Takes the list of physical ids indexed by logical tile. An empty list or a
  // repeated id is refused; the ids are not checked against any range.
  static std::expected<Topology, ExchangeError> create(std::vector<std::uint16_t> physical_ids);

  std::size_t tile_count() const { return physical_.size(); }
  std::span<const std::uint16_t> physical_ids() const { return physical_; }
  // The physical id of a logical tile, or nothing when it is out of range.
  std::optional<std::uint16_t> physical(std::uint16_t logical) const;

  // The logical tile holding the physical pair partner of `logical` (the
  // first match in logical order).
  std::expected<std::uint16_t, ExchangeError> paired_logical(std::uint16_t logical) const;

  // Whether the sender reaches `receiver` strictly earlier than the
  // receiver's physical partner.
  std::expected<bool, ExchangeError> paired_receiver_is_early(std::uint16_t receiver,
                                                              std::uint16_t sender) const;

  // Transfer shapes (defined with the plan records in transfer_shapes.cpp).
  std::expected<PointToPointPlan, ExchangeError> point_to_point(std::uint16_t source, std::uint16_t destination,
                                                                std::uint32_t count) const;
  std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t source,
                                                        std::span<const std::uint16_t> receivers,
                                                        std::uint32_t count, std::uint32_t schedule_offset) const;
  std::expected<MulticastPlan, ExchangeError> paired_multicast(std::uint16_t source,
                                                               std::span<const std::uint16_t> receivers,
                                                               std::uint32_t count) const;
  std::expected<NineWordRow, ExchangeError> paired_receiver_row(std::uint16_t source, std::uint16_t receiver,
                                                                std::uint32_t count,
                                                                std::int32_t pair_latency_floor) const;

 private:
  explicit Topology(std::vector<std::uint16_t> physical_ids);

  std::vector<std::uint16_t> physical_;
  // Per logical tile, the logical tile of its physical pair partner; -1 when
  // the partner is not on the device. Asked for every paired transfer placed.
  std::vector<std::int32_t> partner_logical_;
};

}  // namespace zur_exchange
