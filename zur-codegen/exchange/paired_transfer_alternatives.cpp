/*
 * Works out for each pending transfer whether it can go as a Paired64 item, then builds a list
 * that prefers those forms. A candidate passes width and alignment tests, the partner lookup, the
 * grouping of receivers into physical pairs and a trial multicast. An empty optional leaves the
 * transfer as it was, while an error ends the whole run. The two result lists are matched by
 * index.
 */
#include "zur-codegen/exchange/paired_transfer_alternatives.hpp"

#include <algorithm>
#include <map>

namespace zur_codegen::exchange {
namespace {

using Alternative = std::expected<std::optional<PendingTransfer>, ExchangeLoweringError>;

// Cheap tests first, before any topology call.
bool may_pair(const PendingTransfer& t) {
  // The lower bound also rejects zero, which would pass the parity test. Six words make three
  // 64-bit items; five can't be split.
  if (t.width != ExchangeItemWidth::Word32 || t.words < 2 || t.words % 2 != 0) return false;
  return std::ranges::all_of(t.source_addresses, [](std::uint32_t a) { return a % 8 == 0; });
}

Alternative alternative_of(const PendingTransfer& t, const zur_exchange::Topology& topology,
                           std::uint16_t tile_count) {
  if (!may_pair(t)) return std::nullopt;
  const auto partner = topology.paired_logical(t.source_tile);
  if (!partner) return std::unexpected(ExchangeLoweringError::exchange(partner.error()));
  // A partner outside the program isn't an error, the transfer just has no paired form.
  if (*partner >= tile_count) return std::nullopt;

  // Destinations grouped by physical pair, keyed by the id with the pair bit cleared.
  std::map<std::uint16_t, std::vector<TransferDestination>> pairs;
  for (const TransferDestination& d : t.destinations) {
    const auto physical = topology.physical(d.tile);
    if (!physical) return std::unexpected(ExchangeLoweringError::exchange(zur_exchange::ExchangeError::tile(d.tile)));
    // Clearing bit 1 gives both tiles of a pair one key: physical ids 5 and 7 both become 5.
    pairs[static_cast<std::uint16_t>(*physical & ~std::uint16_t{2})].push_back(d);
  }
  if (pairs.empty()) return std::nullopt;

  std::vector<TransferDestination> receivers;
  for (const auto& [key, members] : pairs) {
    // One incomplete pair gives up the whole transfer; it isn't split into paired and ordinary
    // receivers.
    if (members.size() != 2) return std::nullopt;
    const auto first_partner = topology.paired_logical(members[0].tile);
    if (!first_partner || *first_partner != members[1].tile) return std::nullopt;
    if (members[0].address % 8 != 0 || members[1].address % 8 != 0) return std::nullopt;
    receivers.insert(receivers.end(), members.begin(), members.end());
  }

  std::vector<std::uint16_t> receiver_tiles;
  receiver_tiles.reserve(receivers.size());
  for (const TransferDestination& d : receivers) receiver_tiles.push_back(d.tile);
  // A feasibility test: the encoded plan itself is not kept.
  if (!topology.paired_multicast(t.source_tile, receiver_tiles, t.words / 2)) return std::nullopt;

  // Words still counts 32-bit words and the source addresses don't change, so the copied
  // source_elements stay valid without a refresh.
  PendingTransfer paired = t;
  paired.destinations = std::move(receivers);
  paired.width = ExchangeItemWidth::Paired64;
  paired.paired_partner = *partner;
  return paired;
}

}  // namespace

std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const zur_exchange::Topology& topology, std::uint16_t tile_count) {
  std::vector<std::optional<PendingTransfer>> alternatives;
  alternatives.reserve(transfers.size());
  for (const PendingTransfer& t : transfers) {
    Alternative alternative = alternative_of(t, topology, tile_count);
    if (!alternative) return std::unexpected(std::move(alternative.error()));
    alternatives.push_back(std::move(*alternative));
  }
  return alternatives;
}

std::vector<PendingTransfer> paired_transfer_list(std::span<const PendingTransfer> transfers,
                                                  std::span<const std::optional<PendingTransfer>> alternatives) {
  std::vector<PendingTransfer> list;
  list.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // The index check allows a shorter alternatives list; transfers past its end keep their
    // ordinary form.
    list.push_back(i < alternatives.size() && alternatives[i] ? *alternatives[i] : transfers[i]);
  }
  return list;
}

}  // namespace zur_codegen::exchange
