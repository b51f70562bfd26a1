// Everything of an exchange phase replay but its compiled application: the
// tile programs that run the phase once and stop at the readback trap, the
// token-filled tile memory the phase starts from, and the words the host
// expects afterwards, found by running the phase's transfers on the tokens
// in cycle order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "quorvel/exchange_stress/phase_replay_package.hpp"
#include "quorvel/exchange_stress/stress_package.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/package/tile_program/tile_program_data.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-common/error.hpp"

namespace quorvel::exchange_stress {

struct PhaseReplayPlan {
  // One per Z600 logical tile, in logical order.
  std::vector<zur_codegen::tile::TileProgram> programs;
  // The initial token memory, one piece per run of consecutive words.
  std::vector<zur_codegen::package::tile_program::TileProgramData> data;
  std::vector<ExpectedSpan> expected;
  TokenHomes token_homes;
  std::size_t transfers = 0;
  // Phase tiles with a send and a receive whose busy intervals overlap.
  std::size_t overlapping_tiles = 0;
};

// A send snapshots its source words at its start cycle; a receive writes the
// snapshot when its last word lands, before any send starting in that cycle.
// Errors name the phase and, where there is one, the transfer: per-tile
// lists of different lengths, repeat relocation, unaligned or overflowing
// addresses, a transfer without exactly one sender, without receivers, with
// differing word counts, a read of an untracked word, a receive before its
// send.
std::expected<PhaseReplayPlan, zur_common::Error> plan_phase_replay(
    const zur_codegen::exchange::PhysicalExchangePhase& physical, std::uint64_t phase);

}  // namespace quorvel::exchange_stress
