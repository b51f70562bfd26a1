/*
 * Gathers load and dependency data while a phase's transfers are placed and condenses it into one
 * log event. The constructor counts endpoint roles over the whole transfer list, `record` adds a
 * placed transfer to the tile loads and appends a chunk linked to an earlier one, and `emit`
 * derives the bound, waits, padding, chain and busiest tiles from these. The links are built from
 * each tile's `last_chunk`, so recording out of placement order would change the critical chain.
 */
#include "zur-codegen/exchange/diagnostic/phase_diagnostics.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::exchange::diagnostic {
namespace {

constexpr const char* kDiagnosticTarget = "zur_codegen::exchange::diagnostic";
// The critical chain is shown from this many chunks before its tail.
constexpr std::size_t kShownChainTail = 12;
constexpr std::size_t kShownBusiestTiles = 8;

// (tile, sends, receives, send words, receive words, sender free, receiver
// free, tile end, horizon minus tile end).
using BusyTile = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t,
                            std::uint32_t, std::uint32_t, std::uint32_t>;

// (chunk index, source, source address, destinations, words, start, end,
// critical tile).
using ChainEntry =
    std::tuple<std::size_t, std::uint16_t, std::uint32_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>,
               std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t>;

// A tile beyond the builder's schedules reads as ending at cycle 0, so its distance to the horizon
// is the whole horizon.
std::uint32_t builder_tile_end(const zur_exchange::PhaseProgramBuilder& builder, std::size_t tile) {
  const auto schedules = builder.schedules();
  return tile < schedules.size() ? schedules[tile].horizon : 0;
}

// Tiles without recorded sends or receives are left out, which includes a tile that only acted as
// a paired partner. `ready` is indexed by tile without a check here and relies on the size
// assertion in `emit`.
std::vector<BusyTile> busiest_tiles(const std::vector<TilePressure>& tiles, std::uint32_t horizon,
                                    std::span<const EndpointReady> ready,
                                    const zur_exchange::PhaseProgramBuilder& builder) {
  std::vector<BusyTile> busy;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const TilePressure& p = tiles[t];
    if (p.sends == 0 && p.receives == 0) continue;
    const std::uint32_t end = builder_tile_end(builder, t);
    busy.emplace_back(static_cast<std::uint16_t>(t), p.sends, p.receives, p.send_words, p.receive_words,
                      ready[t].send_ready, ready[t].receive_ready, end, zur_common::saturating_sub(horizon, end));
  }
  // Most words first, then the later free cycle, then the lower tile.
  const auto load = [](const BusyTile& b) {
    // Elements 3 and 4 are the send and receive words, 5 and 6 the two free cycles. Of two tiles
    // with 100 words each, one free at 300 comes before one free at 250.
    const auto words = zur_common::saturating_add(std::get<3>(b), std::get<4>(b));
    return std::tuple(words, std::max(std::get<5>(b), std::get<6>(b)));
  };
  std::ranges::sort(busy, [&](const BusyTile& a, const BusyTile& b) {
    if (load(a) != load(b)) return load(a) > load(b);
    return std::get<0>(a) < std::get<0>(b);
  });
  if (busy.size() > kShownBusiestTiles) busy.resize(kShownBusiestTiles);
  return busy;
}

struct FinalPadding {
  std::uint64_t mean = 0;
  std::uint32_t maximum = 0;
};

// What each tile whose exchange work ends before the horizon waits at its
// end; a tile without exchange work takes no part.
FinalPadding final_padding(std::uint32_t horizon, const zur_exchange::PhaseProgramBuilder& builder) {
  FinalPadding padding;
  std::uint64_t total = 0;
  for (const auto& schedule : builder.schedules()) {
    // A horizon of 0 marks a tile without exchange work; counting it would make the maximum
    // padding the full horizon.
    if (schedule.horizon == 0) continue;
    const std::uint32_t pad = zur_common::saturating_sub(horizon, schedule.horizon);
    total = zur_common::saturating_add(total, std::uint64_t{pad});
    padding.maximum = std::max(padding.maximum, pad);
  }
  const std::size_t active = builder.active_tile_count();
  // Whole-cycle division that rounds down: paddings of 3, 0 and 4 over three active tiles give a
  // mean of 2. With no active tile the mean is 0 and the division is skipped.
  padding.mean = active == 0 ? 0 : total / active;
  return padding;
}

// Index of the chunk with the latest end; the later-recorded chunk among equals.
std::optional<std::size_t> chain_tail(const std::vector<ScheduledChunk>& chunks) {
  std::optional<std::size_t> tail;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // With ends 10, 20 and 20 this settles on index 2, because an equal end replaces the earlier
    // choice.
    if (!tail || chunks[i].end >= chunks[*tail].end) tail = i;
  }
  return tail;
}

struct CriticalChain {
  std::uint64_t length = 0;
  std::vector<ChainEntry> tail;
};

// Follows the `previous` links from the latest-ending chunk until a chunk has none. Without chunks
// the length is 0 and the tail is empty.
CriticalChain critical_chain(const std::vector<ScheduledChunk>& chunks) {
  CriticalChain chain;
  std::vector<std::size_t> walk;
  for (std::optional<std::size_t> at = chain_tail(chunks); at; at = chunks[*at].previous) {
    // A link always points at an earlier chunk, so the walk ends.
    ZUR_ASSERT(walk.empty() || *at < walk.back(), "critical chain links point backwards");
    walk.push_back(*at);
  }
  chain.length = walk.size();
  // Limits only what is listed, not the length: a chain of 30 chunks reports length 30 and lists
  // its last 12.
  const std::size_t shown = std::min(walk.size(), kShownChainTail);
  // `walk` runs from the tail backwards; its first `shown` entries, reversed,
  // are the end of the chain in chain order.
  for (std::size_t i = shown; i-- > 0;) {
    const std::size_t index = walk[i];
    const ScheduledChunk& c = chunks[index];
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    destinations.reserve(c.destinations.size());
    for (const TransferDestination& d : c.destinations) destinations.emplace_back(d.tile, d.address);
    chain.tail.emplace_back(index, c.source, c.source_address, std::move(destinations), c.words, c.start, c.end,
                            c.critical_tile);
  }
  return chain;
}

}  // namespace

// Roles are counted per mention, so a transfer from tile 3 to tiles 3 and 5 gives tile 3 two
// roles. The counts come from the transfer list alone and do not depend on what is recorded later.
PhaseDiagnostics::PhaseDiagnostics(std::uint16_t tile_count, std::span<const PendingTransfer> transfers)
    : tiles(tile_count) {
  std::vector<std::uint64_t> roles(tile_count, 0);
  const auto count_role = [&](std::uint16_t tile) {
    ZUR_ASSERT(tile < roles.size(), "diagnosed transfer names a tile of the phase");
    ++roles[tile];
  };
  for (const PendingTransfer& transfer : transfers) {
    count_role(transfer.source_tile);
    if (transfer.paired_partner) count_role(*transfer.paired_partner);
    for (const TransferDestination& destination : transfer.destinations) count_role(destination.tile);
  }
  // Taking the maximum of an empty range is undefined, so a tile count of 0 is handled apart.
  maximum_endpoint_roles = roles.empty() ? 0 : std::ranges::max(roles);
}

void PhaseDiagnostics::record(std::uint16_t source, std::uint32_t source_address,
                              std::span<const TransferDestination> destinations, std::uint32_t words,
                              std::uint32_t start, std::uint32_t end, std::uint16_t critical_tile) {
  // The index the new chunk will have once it is appended at the end of this method; the tiles'
  // `last_chunk` values point to it before it exists.
  const std::size_t n = chunks.size();
  ZUR_ASSERT(source < tiles.size() && critical_tile < tiles.size(), "recorded chunk names a tile of the phase");
  // Must be read before the updates below. If the critical tile is the source or a destination,
  // its `last_chunk` becomes `n`, and the chunk would then link to itself and break the backward
  // order that `critical_chain` asserts.
  const std::optional<std::size_t> previous = tiles[critical_tile].last_chunk;

  TilePressure& sender = tiles[source];
  ++sender.sends;
  sender.send_words = zur_common::saturating_add(sender.send_words, std::uint64_t{words});
  sender.last_chunk = n;
  for (const TransferDestination& destination : destinations) {
    ZUR_ASSERT(destination.tile < tiles.size(), "recorded destination names a tile of the phase");
    TilePressure& receiver = tiles[destination.tile];
    // Counted per destination entry, so a tile named twice by one transfer gets two receives and
    // twice the words.
    ++receiver.receives;
    receiver.receive_words = zur_common::saturating_add(receiver.receive_words, std::uint64_t{words});
    receiver.last_chunk = n;
  }

  const std::uint64_t entries = destinations.size();
  if (entries >= 2) ++multicast_chunks;
  source_words = zur_common::saturating_add(source_words, std::uint64_t{words});
  // A chunk of 50 words with three destination entries adds 50 to `source_words` and 150 here.
  destination_words = zur_common::saturating_add(destination_words, zur_common::saturating_mul(std::uint64_t{words}, entries));
  maximum_fanout = std::max(maximum_fanout, entries);

  chunks.push_back(ScheduledChunk{previous, {destinations.begin(), destinations.end()}, source_address, words, start,
                                  end, source, critical_tile});
}

void PhaseDiagnostics::emit(std::uint32_t phase, const low::graph::WorkProvenance& provenance, std::uint32_t horizon,
                            std::span<const EndpointReady> ready,
                            const zur_exchange::PhaseProgramBuilder& builder) && {
  // Leaves before any of the derived figures are computed when the event would not be logged.
  if (!zur_common::log::enabled(zur_common::log::Level::Info, kDiagnosticTarget)) return;
  ZUR_ASSERT(ready.size() >= tiles.size(), "every diagnosed tile has free cycles");

  std::uint64_t lower_bound = 0;
  std::uint64_t maximum_wait = 0;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const TilePressure& p = tiles[t];
    // Send and receive words compete for the maximum and are not added: a tile that sends 100 and
    // receives 80 words raises the bound to 100, not 180.
    lower_bound = std::max({lower_bound, p.send_words, p.receive_words});
    // Counts one cycle per word, so a tile free to send at cycle 130 after sending 100 words has
    // waited 30. The subtraction saturates, so a free cycle below the word count gives 0 and does
    // not wrap.
    maximum_wait = std::max({maximum_wait, zur_common::saturating_sub(std::uint64_t{ready[t].send_ready}, p.send_words),
                             zur_common::saturating_sub(std::uint64_t{ready[t].receive_ready}, p.receive_words)});
  }
  const std::vector<BusyTile> busiest = busiest_tiles(tiles, horizon, ready, builder);
  const FinalPadding padding = final_padding(horizon, builder);
  const CriticalChain chain = critical_chain(chunks);

  using zur_common::log::field;
  ZUR_LOG(Info, kDiagnosticTarget, "exchange scheduler diagnostics", field("phase", phase),
          field("provenance", provenance), field("scheduled_chunks", std::uint64_t{chunks.size()}),
          field("multicast_chunks", multicast_chunks), field("maximum_fanout", maximum_fanout),
          field("maximum_endpoint_roles", maximum_endpoint_roles), field("source_words", source_words),
          field("destination_words", destination_words), field("role_word_lower_bound_cycles", lower_bound),
          field("scheduled_horizon_cycles", horizon),
          field("scheduler_excess_cycles", zur_common::saturating_sub(std::uint64_t{horizon}, lower_bound)),
          field("maximum_scheduled_wait_cycles", maximum_wait), field("mean_final_padding_cycles", padding.mean),
          field("maximum_final_padding_cycles", padding.maximum), field("critical_chain_length", chain.length),
          field("critical_chain_tail", chain.tail), field("busiest_tiles", busiest));
}

}  // namespace zur_codegen::exchange::diagnostic
