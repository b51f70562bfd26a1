/*
 * Computes latency and send direction from the bit fields of two physical ids, and maps logical
 * tiles to those ids. Both time_to_mux and direction rest on one signed lateral offset, so they
 * agree on which way the data goes. The constructor builds the partner table once, after which
 * lookups only read.
 */
#include "zur-exchange/topology.hpp"

#include <cstdlib>
#include <unordered_set>

namespace zur_exchange {

namespace {

constexpr std::size_t kZ600Tiles = 1472;
constexpr std::uint32_t kZ600Rows = 23;

// The signed lateral offset whose sign picks the direction and whose size
// adds to the latency.
std::int32_t lateral_offset(std::uint16_t a, std::uint16_t b) {
  using namespace physical;
  const bool same_parity = half(b) == column_parity(b);
  const std::int32_t c0 = pair_side(b) == 0 ? (same_parity ? 1 : 5) : (same_parity ? 2 : 4);
  const std::int32_t edge_b = static_cast<std::int32_t>(edge_distance(column_pair(b)));
  const std::int32_t edge_a = static_cast<std::int32_t>(edge_distance(column_pair(a)));
  const std::int32_t skew = static_cast<std::int32_t>(column_parity(a) ^ half(a));
  // c0 is 1, 2, 4 or 5 and the rest is a multiple of 6, so the result is never zero and its sign
  // always decides a direction.
  return c0 + 6 * (edge_b - edge_a - skew);
}

}  // namespace

std::int32_t time_to_mux(std::uint16_t a, std::uint16_t b) {
  using namespace physical;
  const std::int32_t c = lateral_offset(a, b);
  // Gives 1 to 8 when both tiles share a half and 9 to 16 otherwise: column pair 3 yields 4 or 13.
  const std::int32_t k = half(a) == half(b) ? static_cast<std::int32_t>(column_pair(a) & 7) + 1
                                            : 16 - static_cast<std::int32_t>(column_pair(a) & 7);
  // The fields are unsigned, so they are made signed before subtracting; otherwise a negative
  // difference would wrap.
  const auto s = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
  // For a and b both 0, the offset is 1 and k is 1, giving 1 + 1 - 31 = -29.
  return 8 * s(half(a)) - s(column_pair(b)) + 4 * s(edge_distance(column_pair(a))) -
         4 * s(edge_distance(column_pair(b))) + k + 2 * (s(row(a)) - s(row(b))) + std::abs(c) - 31;
}

std::uint8_t direction(std::uint16_t a, std::uint16_t b) { return lateral_offset(a, b) > 0 ? 1 : 2; }

Topology::Topology(std::vector<std::uint16_t> physical_ids) : physical_(std::move(physical_ids)) {
  // Ids are unique, so each physical id names at most one logical tile.
  std::vector<std::int32_t> logical_of(std::size_t{1} << 16, -1);
  // The table has a slot for every 16-bit id, so neither this index nor a partner id can run past
  // it.
  for (std::size_t i = 0; i < physical_.size(); ++i) logical_of[physical_[i]] = static_cast<std::int32_t>(i);
  partner_logical_.reserve(physical_.size());
  for (const std::uint16_t id : physical_) partner_logical_.push_back(logical_of[physical::partner(id)]);
}

Topology Topology::z600() {
  std::vector<std::uint16_t> ids(kZ600Tiles);
  for (std::uint32_t i = 0; i < kZ600Tiles; ++i) {
    // Index 46 has i >> 1 = 23, so it is column 1, r 0. Odd columns run backwards, which makes the
    // row 22 and the id 1409; index 47 gets 1411, its partner.
    const std::uint32_t col = (i >> 1) / kZ600Rows;
    const std::uint32_t r = (i >> 1) % kZ600Rows;
    const std::uint32_t row = (col & 1) != 0 ? kZ600Rows - 1 - r : r;
    ids[i] = static_cast<std::uint16_t>((row << 6) | ((col >> 1) << 2) | ((i & 1) << 1) | (col & 1));
  }
  return Topology(std::move(ids));
}

std::expected<Topology, ExchangeError> Topology::create(std::vector<std::uint16_t> physical_ids) {
  if (physical_ids.empty()) return std::unexpected(ExchangeError::receiver_set());
  std::unordered_set<std::uint16_t> seen;
  seen.reserve(physical_ids.size());
  for (std::uint16_t id : physical_ids) {
    if (!seen.insert(id).second) return std::unexpected(ExchangeError::receiver_set());
  }
  return Topology(std::move(physical_ids));
}

std::optional<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= physical_.size()) return std::nullopt;
  return physical_[logical];
}

std::expected<std::uint16_t, ExchangeError> Topology::paired_logical(std::uint16_t logical) const {
  const auto id = physical(logical);
  if (!id) return std::unexpected(ExchangeError::tile(logical));
  const std::int32_t partner = partner_logical_[logical];
  // A list given to create may hold one tile of a pair without the other, and such a tile is
  // refused here.
  if (partner < 0) return std::unexpected(ExchangeError::tile(logical));
  return static_cast<std::uint16_t>(partner);
}

std::expected<bool, ExchangeError> Topology::paired_receiver_is_early(std::uint16_t receiver,
                                                                      std::uint16_t sender) const {
  const auto r = physical(receiver);
  if (!r) return std::unexpected(ExchangeError::tile(receiver));
  const auto s = physical(sender);
  if (!s) return std::unexpected(ExchangeError::tile(sender));
  // The partner differs only in its pair side, which changes c0 between 1 and 5 or between 2 and
  // 4. The resulting absolute offsets cannot be equal, so exactly one tile of a pair is early.
  return time_to_mux(*s, *r) < time_to_mux(*s, physical::partner(*r));
}

}  // namespace zur_exchange
