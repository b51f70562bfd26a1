/*
 * Turns one physical exchange phase into a replay plan: programs for all tiles, memory filled with
 * tokens, and the memory contents to expect afterwards. Activities are grouped by transfer while
 * each word they touch gets its token; the groups are then checked for completeness and flattened
 * into events sorted by cycle. Those events run over a copy of the token memory, which yields the
 * expected words. The first step that fails returns its Error and no plan.
 */
#include "quorvel/exchange_stress/plan_phase_replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quorvel/exchange_stress/tile_steps.hpp"
#include "quorvel/integer_conversion.hpp"
#include "zur-exchange/topology.hpp"

namespace quorvel::exchange_stress {

using zur_codegen::exchange::ExchangeActivity;
using zur_codegen::exchange::ExchangeActivityKind;
using zur_codegen::exchange::PhysicalExchangePhase;
using zur_common::Error;

namespace {

// Every tile runs its row here; the trap follows the delay call.
constexpr std::uint32_t kReplayRowAddress = 0x5C000;
constexpr std::uint32_t kReplayDelayAddress = 0x60000;

using ReplayTokenMemory = std::vector<std::map<std::uint32_t, std::uint32_t>>;

// A transfer that passed complete_replay_transfers: it has one sender and at least one receiver,
// all with the same word count.
struct ReplayTransfer {
  std::uint32_t transfer = 0;
  std::uint16_t sender_tile = 0;
  ExchangeActivity sender;
  std::vector<std::pair<std::uint16_t, ExchangeActivity>> receivers;
};

// A send snapshot (order 1) or a receive completion (order 0).
struct ReplayEvent {
  // The sender's start for a snapshot, the receiver's end for a completion.
  std::uint32_t cycle = 0;
  std::uint8_t order = 0;
  std::uint16_t tile = 0;
  std::uint32_t transfer = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
};

// The sender is optional because tiles are walked in ascending order, so a receive on a low tile
// can be recorded before the send on a higher one.
struct PendingReplayTransfer {
  std::optional<std::pair<std::uint16_t, ExchangeActivity>> sender;
  std::vector<std::pair<std::uint16_t, ExchangeActivity>> receivers;
};

Error replay_error(std::string text) { return Error::msg(std::move(text)); }

std::vector<zur_codegen::tile::TileProgram> replay_tile_programs(const PhysicalExchangePhase& physical, std::size_t tiles,
                                                           std::uint32_t checkpoint) {
  const std::size_t phase_tiles = physical.rows.size();
  std::vector<zur_codegen::tile::TileProgram> programs;
  programs.reserve(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    // Guards the per-tile arrays, which are as long as the phase's rows and may cover fewer tiles
    // than the topology. Tiles past them run the inactive program with a zero base.
    const bool in_phase = t < phase_tiles;
    zur_codegen::tile::ExchangeStep exchange;
    exchange.words = in_phase ? physical.rows[t] : zur_codegen::exchange::inactive_exchange_program();
    exchange.address = kReplayRowAddress;
    exchange.active = in_phase && physical.active_tiles[t];
    exchange.base_value = in_phase ? physical.receive_bases[t] : 0;
    zur_codegen::tile::TileProgram program;
    program.tile = static_cast<std::uint16_t>(t);
    // Steps are added in running order: the exchange row, the delay routine, then the checkpoint,
    // whose number is the same on every tile.
    program.steps.push_back(zur_codegen::tile::TileStep{std::move(exchange), std::nullopt, std::nullopt});
    program.steps.push_back(routine_step("static_worker_delay",
                                         {zur_codegen::tile::TileAddress::absolute(kReplayDelayAddress)}, {1},
                                         zur_codegen::tile::TileAddress::absolute(kReplayDelayAddress)));
    program.steps.push_back(
        zur_codegen::tile::TileStep{zur_codegen::tile::CheckpointStep{checkpoint, 0}, std::nullopt, std::nullopt});
    programs.push_back(std::move(program));
  }
  return programs;
}

// Records every activity under its transfer and gives every word it touches
// its token.
std::expected<std::map<std::uint32_t, PendingReplayTransfer>, Error> record_replay_activities(
    const PhysicalExchangePhase& physical, std::uint64_t phase, ReplayTokenMemory& memory) {
  // An ordered map, so transfers later come out by ascending number whatever tile they were found
  // on.
  std::map<std::uint32_t, PendingReplayTransfer> transfers;
  for (std::size_t t = 0; t < physical.activities.size(); ++t) {
    const auto tile = static_cast<std::uint16_t>(t);
    for (const ExchangeActivity& activity : physical.activities[t]) {
      // Memory is keyed by word address and replay_token ignores the low two bits, so an unaligned
      // address would give words that overlap others and share their tokens.
      if (activity.address % 4 != 0) {
        return std::unexpected(replay_error(fmt::format("phase {} transfer {} has unaligned address 0x{:x}", phase,
                                                        activity.transfer, activity.address)));
      }
      // An activity that is neither a send nor a receive joins no transfer, yet its words still
      // get tokens below.
      if (activity.kind == ExchangeActivityKind::Send) {
        auto& entry = transfers[activity.transfer];
        if (entry.sender) {
          return std::unexpected(
              replay_error(fmt::format("phase {} transfer {} has multiple senders", phase, activity.transfer)));
        }
        entry.sender = std::pair{tile, activity};
      } else if (activity.kind == ExchangeActivityKind::Receive) {
        transfers[activity.transfer].receivers.emplace_back(tile, activity);
      }
      // Word i lies at address + 4i: from an address of 0 the byte offset
      // runs out of 32 bits first, from any other the address does.
      if (activity.words > 0 && std::uint64_t{activity.address} + 4ULL * (activity.words - 1) > 0xFFFFFFFFULL) {
        return std::unexpected(
            replay_error(activity.address == 0 ? "activity offset overflow" : "activity address overflow"));
      }
      for (std::uint32_t i = 0; i < activity.words; ++i) {
        const std::uint32_t word_address = activity.address + 4 * i;
        // A word touched by several activities keeps its first entry, which loses nothing because
        // the token depends only on tile and address.
        memory[t].try_emplace(word_address, replay_token(tile, word_address));
      }
    }
  }
  return transfers;
}

std::expected<std::vector<ReplayTransfer>, Error> complete_replay_transfers(
    std::map<std::uint32_t, PendingReplayTransfer> pending, std::uint64_t phase) {
  std::vector<ReplayTransfer> transfers;
  for (auto& [number, entry] : pending) {
    if (!entry.sender) {
      return std::unexpected(replay_error(fmt::format("phase {} transfer {} has no sender", phase, number)));
    }
    if (entry.receivers.empty()) {
      return std::unexpected(replay_error(fmt::format("phase {} transfer {} has no receivers", phase, number)));
    }
    const std::uint32_t words = entry.sender->second.words;
    // The simulation writes the sender's whole snapshot to every receiver, so a receiver with a
    // different count would get too many or too few words.
    if (std::ranges::any_of(entry.receivers, [&](const auto& r) { return r.second.words != words; })) {
      return std::unexpected(
          replay_error(fmt::format("phase {} transfer {} has inconsistent word counts", phase, number)));
    }
    transfers.push_back(ReplayTransfer{number, entry.sender->first, entry.sender->second, std::move(entry.receivers)});
  }
  return transfers;
}

// Events of equal (cycle, order) keep the order of their transfers, and of
// the receivers within one, so the expected words are reproducible.
std::vector<ReplayEvent> replay_events(const std::vector<ReplayTransfer>& transfers) {
  std::vector<ReplayEvent> events;
  for (const ReplayTransfer& t : transfers) {
    events.push_back(ReplayEvent{t.sender.start, 1, t.sender_tile, t.transfer, t.sender.address, t.sender.words});
    for (const auto& [tile, receive] : t.receivers) {
      // A receive completes when its last destination word is written.
      events.push_back(ReplayEvent{receive.end, 0, tile, t.transfer, receive.address, receive.words});
    }
  }
  // At equal cycles completions (0) sort before snapshots (1): if one transfer's receive ends at
  // cycle 40 and another's send starts at 40, the send reads the words just received. The sort
  // must be stable, because when two receives finish on the same word in the same cycle, the later
  // one in this order decides its value.
  std::ranges::stable_sort(events, [](const ReplayEvent& a, const ReplayEvent& b) {
    return std::pair{a.cycle, a.order} < std::pair{b.cycle, b.order};
  });
  return events;
}

// Plays the events in order on memory, which ends up holding the final words. A send is copied
// whole at its start, so writes to its source after that do not change what the receivers get.
std::expected<void, Error> simulate_replay(const std::vector<ReplayEvent>& events, std::uint64_t phase, ReplayTokenMemory& memory) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> snapshots;
  for (const ReplayEvent& event : events) {
    auto& tile_memory = memory[event.tile];
    if (event.order == 1) {
      std::vector<std::uint32_t> words;
      words.reserve(event.words);
      for (std::uint32_t i = 0; i < event.words; ++i) {
        const std::uint32_t address = event.address + 4 * i;
        const auto found = tile_memory.find(address);
        // Each sent word was given a token when the activities were recorded, so a miss means the
        // events and the memory do not belong together.
        if (found == tile_memory.end()) {
          return std::unexpected(replay_error(fmt::format("phase {} transfer {} reads untracked tile {} address 0x{:x}",
                                                          phase, event.transfer, event.tile, address)));
        }
        words.push_back(found->second);
      }
      snapshots[event.transfer] = std::move(words);
      continue;
    }
    // Also fails when a receive ends in the very cycle its send starts, since the completion then
    // sorts first. A snapshot stays in the map after use because a multicast has several receivers
    // to serve.
    const auto snapshot = snapshots.find(event.transfer);
    if (snapshot == snapshots.end()) {
      return std::unexpected(replay_error(
          fmt::format("phase {} transfer {} completes a receive before its send snapshot", phase, event.transfer)));
    }
    for (std::size_t i = 0; i < snapshot->second.size(); ++i) {
      tile_memory[event.address + 4 * static_cast<std::uint32_t>(i)] = snapshot->second[i];
    }
  }
  return {};
}

std::vector<zur_codegen::package::tile_program::TileProgramData> token_tile_data(const ReplayTokenMemory& memory) {
  std::vector<zur_codegen::package::tile_program::TileProgramData> data;
  for (const ExpectedSpan& span : memory_spans(memory)) {
    zur_codegen::package::tile_program::TileProgramData piece;
    piece.address = span.address;
    piece.tile = span.tile;
    piece.bytes.reserve(4 * span.words.size());
    for (std::uint32_t word : span.words) {
      // Least significant byte first: 0x12345678 becomes 78 56 34 12.
      for (int b = 0; b < 4; ++b) piece.bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    data.push_back(std::move(piece));
  }
  return data;
}

// Needs the memory as it is before the simulation; afterwards a received word holds its sender's
// token and would be listed as a home of it. Tokens that coincide share one entry with several
// homes.
TokenHomes token_homes_of(const ReplayTokenMemory& memory) {
  TokenHomes homes;
  for (std::size_t t = 0; t < memory.size(); ++t) {
    for (const auto& [address, token] : memory[t]) homes[token].emplace_back(static_cast<std::uint16_t>(t), address);
  }
  return homes;
}

bool sends_while_receiving_replay(const std::vector<ExchangeActivity>& activities) {
  for (const ExchangeActivity& send : activities) {
    if (send.kind != ExchangeActivityKind::Send) continue;
    for (const ExchangeActivity& receive : activities) {
      // Treats both activities as half-open spans from start to ready. A send over 10 to 20
      // overlaps a receive over 19 to 30, but not one over 20 to 30.
      if (receive.kind == ExchangeActivityKind::Receive && send.start < receive.ready && receive.start < send.ready) {
        return true;
      }
    }
  }
  return false;
}

std::expected<void, Error> check_replay_phase_shape(const PhysicalExchangePhase& physical, std::uint64_t phase) {
  const std::size_t n = physical.rows.size();
  // Tile indices are narrowed to 16 bits throughout the plan, so the row count must fit.
  if (auto fits = convert_integer<std::uint16_t>(n); !fits) return std::unexpected(fits.error());
  // Equal lengths let the other functions index all of these arrays with one tile number.
  if (physical.active_tiles.size() != n || physical.receive_bases.size() != n || physical.activities.size() != n) {
    return std::unexpected(replay_error(fmt::format("exchange phase {} has inconsistent per-tile metadata", phase)));
  }
  // One patch or one outgoing base on a single tile is enough to refuse the phase, because the
  // plan copies each row's words just as they stand.
  const bool patched = std::ranges::any_of(physical.row_patches, [](const auto& p) { return !p.empty(); });
  const bool relocated = std::ranges::any_of(physical.outgoing_bases, [](const auto& b) { return b.has_value(); });
  if (patched || relocated) {
    return std::unexpected(replay_error(
        fmt::format("exchange phase {} uses repeat relocation; replay a concrete iteration instead", phase)));
  }
  return {};
}

}  // namespace

std::expected<PhaseReplayPlan, Error> plan_phase_replay(const PhysicalExchangePhase& physical, std::uint64_t phase) {
  const auto topology = zur_exchange::Topology::z600();
  if (auto fits = convert_integer<std::uint16_t>(topology.tile_count()); !fits) return std::unexpected(fits.error());
  // Has to pass before replay_tile_programs, which indexes the per-tile arrays without testing
  // their sizes.
  if (auto shaped = check_replay_phase_shape(physical, phase); !shaped) return std::unexpected(shaped.error());
  // The phase index doubles as the checkpoint number, which has 32 bits, so an index above
  // 0xFFFFFFFF is refused.
  auto checkpoint = convert_integer<std::uint32_t>(phase);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  PhaseReplayPlan plan;
  plan.programs = replay_tile_programs(physical, topology.tile_count(), *checkpoint);

  // One map for each tile of the phase; tiles of the topology beyond those hold no tokens and have
  // no expected words.
  ReplayTokenMemory initial(physical.rows.size());
  auto pending = record_replay_activities(physical, phase, initial);
  if (!pending) return std::unexpected(pending.error());
  auto transfers = complete_replay_transfers(std::move(*pending), phase);
  if (!transfers) return std::unexpected(transfers.error());
  // A copy, because the initial tokens are still needed below for the load data and the token
  // homes.
  ReplayTokenMemory simulated = initial;
  if (auto ran = simulate_replay(replay_events(*transfers), phase, simulated); !ran) return std::unexpected(ran.error());

  plan.data = token_tile_data(initial);
  plan.expected = memory_spans(simulated);
  plan.token_homes = token_homes_of(initial);
  plan.transfers = transfers->size();
  // Counts tiles, not pairs: a tile with several overlapping sends and receives adds one.
  plan.overlapping_tiles = static_cast<std::size_t>(std::ranges::count_if(physical.activities, sends_while_receiving_replay));
  return plan;
}

}  // namespace quorvel::exchange_stress
