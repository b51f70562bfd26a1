// How many of the plan search's builds the memory left holds at once: the
// rules that keep work run beside a build from taking the memory that build
// needs. A build's growth is measured (the largest any one build took so
// far), or, before any was measured, foreseen from what the incumbent's
// validation grew by until placed. A second build runs beside one only when
// half the room holds both (the machine is shared, and growth is measured,
// not bounded), so that under a limit that holds one build they run one at a
// time; a build that a limit on the process leaves no room for ends the
// search before it starts, out of memory, instead of being killed midway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-common/process_memory.hpp"

namespace zur_codegen::package::local {

// How many times what a validation grew the process by until its program
// was placed (expansion and placement) its whole growth may reach: its
// exchange lowering and assembly take more than its expansion. Measured
// (`build_growth` both): the SigLIP MLP layer at 1,472 tiles grows by about
// 0.82 GB until placed and by 3.2 GB in all on eight cores (3.9 times; 3.5
// on three), the small ViT at 64 tiles by 4.2 times on eight cores and 4.6
// on two, the smoke programs by 1.2 to 2.7 times; the ratio keeps a margin
// over the largest, and half the room must hold both builds on top of it.
inline constexpr std::uint64_t kValidationGrowthPerPlacedGrowth = 6;

// Whether the tile-mapping attempt may start beside the rest of the
// incumbent's validation, which grew the process by `placed_growth` until
// its program was placed, with `room` read then (the room for new mappings:
// under an address-space or data limit the heaps' spare serves only the
// threads of the heap that holds it, so it is left out): when the room is unknown
// or half of it holds both builds, the growth the incumbent's validation is
// foreseen to take still (all but what it took until placed) and the
// attempt's whole foreseen growth, as for any two builds side by side.
bool attempt_fits_beside_incumbent(std::uint64_t placed_growth, std::optional<std::uint64_t> room);

// What the work between `before` and `after` grew the process by, the one
// figure of a build's growth that every rule here takes: from the resident
// size before to the lifetime peak read after, when that peak rose after
// `before`, and otherwise to the resident size after (0 when it fell). The
// peak is never restarted (every reader of it, the user's tools included,
// sees the lifetime's), so work that stayed under an earlier, higher peak
// left no figure of its own beyond what it still holds: counting that
// earlier peak as its growth would make one narrow wave measure the next as
// narrow again, down to one candidate at a time for the rest of the build.
// Resident growth is what a build needs under every limit: under an
// address-space or data limit it is set against what the limit leaves with
// what the heaps hold unused (`zur_common::LimitRoom::heap_spare`), which
// the build's allocations take before anything new is mapped.
std::uint64_t build_growth(const zur_common::ProcessMemory& before, const zur_common::ProcessMemory& after);

// How many builds, each growing the process by `growth` (none before the
// first was measured), may run at once with the memory `now` leaves on
// `threads`: 2 when half the room holds two, a growth was measured and two
// threads are there to run them; otherwise 1, when the room the limits on
// the process leave (the memory cgroups' working-set room, or what the
// address-space or data limit leaves with the heaps' spare under it) holds
// one; otherwise the out-of-memory error naming the tighter limit. The host's available memory alone never refuses a build: the
// system reclaims and swaps before it kills.
std::expected<std::size_t, PackageBuildError> builds_at_once(std::optional<std::uint64_t> growth,
                                                             const zur_common::ProcessMemory& now,
                                                             std::size_t threads);

}  // namespace zur_codegen::package::local
