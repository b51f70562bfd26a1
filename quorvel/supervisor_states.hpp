// The supervisor state of every tile of a package, in tile-image order, and
// the one-line summary the completion check and the failure diagnostics
// print: how many tiles are in each state and the first unfinished ones.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// State 0 is the completed (idle) supervisor; 1..3 are unexpected after a run.
struct SupervisorState {
  std::uint16_t tile = 0;
  std::uint32_t state = 0;

  bool operator==(const SupervisorState&) const = default;
};

// `(tile, state)`.
void write_debug(zur_common::DebugWriter& w, const SupervisorState& s);

// Context 0 of every tile image. The first failure ends the list: a device
// error, or a physical tile that does not fit 16 bits.
std::expected<std::vector<SupervisorState>, zur_common::Error> supervisor_states(
    const zur_driver::Device& device, const zur_package::Application& application);

// States 2 and 3: the supervisor stopped on an exception.
bool is_faulted(std::uint32_t state);

// The positions of at most 16 tiles whose state is not 0: every faulted tile
// in list order, then the others in list order, so a single faulted tile
// among many running ones is never crowded out.
std::vector<std::size_t> first_unexpected(std::span<const SupervisorState> states);

// "counts=[n0, n1, n2, n3] firstUnexpected=[(tile, state), ...]": the number of
// tiles in each state and the tiles `first_unexpected` picks.
std::string summarize_states(std::span<const SupervisorState> states);

}  // namespace quorvel
