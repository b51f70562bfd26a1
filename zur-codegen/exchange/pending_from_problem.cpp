/*
 * Rebuilds pending transfers from a schedule problem. For each entry in order, check_transfer
 * tests the values, a Paired64 entry gets its partner from the Z600 topology, and the fields are
 * copied over. The source elements are derived last, from the copied addresses and word count. The
 * first refused entry ends the conversion, so the caller gets either the full list or one error.
 */
#include "zur-codegen/exchange/pending_from_problem.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "zur-codegen/exchange/spans_share_effective_memory_element.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {
namespace {

using Checked = std::expected<void, ExchangeLoweringError>;

// Names the phase and the transfer in every refusal.
struct Refusal {
  std::uint32_t phase;
  std::size_t index;

  template <class... Args>
  std::unexpected<ExchangeLoweringError> operator()(fmt::format_string<Args...> what, Args&&... args) const {
    // The inner format fills in the caller's text and the outer one adds the prefix, as in "phase
    // 2 transfer 5 has no destinations".
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("phase {} transfer {} has {}", phase, index, fmt::format(what, std::forward<Args>(args)...))));
  }
};

bool ends_past_u32(std::uint32_t address, std::uint32_t words) {
  // The sum is taken in 64 bits so it can't wrap. The exclusive end itself has to fit 32 bits:
  // from 0xFFFFFFF8, one word ends at 0xFFFFFFFC and passes, while two words end at 2^32 and are
  // refused.
  return std::uint64_t{address} + 4 * std::uint64_t{words} > std::numeric_limits<std::uint32_t>::max();
}

Checked check_transfer(const ExchangeScheduleTransfer& t, std::uint16_t tile_count, const Refusal& refuse) {
  const bool paired = t.width == ExchangeItemWidth::Paired64;
  const std::uint32_t alignment = paired ? 8 : 4;
  if (t.source >= tile_count) return refuse("source tile {} outside 0..{}", t.source, tile_count);
  if (t.words == 0 || t.words > kMaxTransferWords) return refuse("invalid word count {}", t.words);
  if (paired && t.words % 2 != 0) return refuse("invalid {}-word paired payload", t.words);
  if (t.source_addresses.empty()) return refuse("no source addresses");
  for (std::uint32_t address : t.source_addresses) {
    if (address % alignment != 0) return refuse("unaligned source address {:#x}", address);
    if (ends_past_u32(address, t.words)) return std::unexpected(ExchangeLoweringError::overflow());
  }
  if (t.destinations.empty()) return refuse("no destinations");
  std::set<std::uint16_t> seen;
  for (const ExchangeScheduleDestination& d : t.destinations) {
    // A tile may send to itself only alongside another destination, and only if no iteration's
    // source span shares a memory element with the landing span. Tile 4 sending to 4 alone is
    // refused; sending to 4 and 9 passes when the spans stay apart.
    const bool loopback_unsafe =
        d.tile == t.source &&
        (t.destinations.size() < 2 || std::ranges::any_of(t.source_addresses, [&](std::uint32_t s) {
           return spans_share_effective_memory_element(s, t.words, d.address, t.words);
         }));
    // The insert comes last and fails for a tile already seen, which is how duplicates are
    // refused.
    if (d.tile >= tile_count || loopback_unsafe || !seen.insert(d.tile).second) {
      return refuse("invalid destination tile {}", d.tile);
    }
    if (d.address % alignment != 0) return refuse("unaligned destination address {:#x}", d.address);
    if (ends_past_u32(d.address, t.words)) return std::unexpected(ExchangeLoweringError::overflow());
  }
  return {};
}

}  // namespace

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransfer& t = problem.transfers[i];
    const Refusal refuse{problem.phase, i};
    if (Checked checked = check_transfer(t, tile_count, refuse); !checked) return std::unexpected(checked.error());
    // The index becomes the 32-bit source_shard below, so it has to fit before the cast.
    if (i > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ExchangeLoweringError::overflow());

    PendingTransfer transfer;
    if (t.width == ExchangeItemWidth::Paired64) {
      // Built once, at the first paired transfer, and reused by later calls.
      static const zur_exchange::Topology z600 = zur_exchange::Topology::z600();
      const auto partner = z600.paired_logical(t.source);
      if (!partner) return std::unexpected(ExchangeLoweringError::exchange(partner.error()));
      // The partner indexes the scheduler's per-tile tables, which hold
      // tile_count entries: a snapshot of an odd tile count must not reach
      // past them.
      if (*partner >= tile_count) return refuse("paired partner {} outside 0..{}", *partner, tile_count);
      transfer.paired_partner = *partner;
    }
    for (const ExchangeScheduleDestination& d : t.destinations) transfer.destinations.push_back({d.tile, d.address});
    transfer.source_addresses = t.source_addresses;
    transfer.source_shard = static_cast<std::uint32_t>(i);
    transfer.source_offset = 0;
    transfer.words = t.words;
    transfer.source_tile = t.source;
    transfer.width = t.width;
    // Has to follow the assignments of source_addresses and words; run earlier, it would derive an
    // empty list from the defaults.
    transfer.refresh_source_elements();
    pending.push_back(std::move(transfer));
  }
  return pending;
}

}  // namespace zur_codegen::exchange
