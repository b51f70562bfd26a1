#include "quorvel/supervisor_states.hpp"

#include <fmt/format.h>

#include <array>

#include "quorvel/integer_conversion.hpp"

namespace quorvel {

namespace {
// Enough to see where a large device went wrong without flooding the line.
constexpr std::size_t kListedUnexpected = 16;
}  // namespace

void write_debug(zur_common::DebugWriter& w, const SupervisorState& s) {
  w.tuple().item(s.tile).item(s.state).finish();
}

std::expected<std::vector<SupervisorState>, zur_common::Error> supervisor_states(
    const zur_driver::Device& device, const zur_package::Application& application) {
  std::vector<SupervisorState> states;
  states.reserve(application.tiles.size());
  for (const zur_package::TileImage& image : application.tiles) {
    auto tile = convert_integer<std::uint16_t>(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile).error());
    auto state = device.tile_context_state(*tile, 0);
    if (!state) return std::unexpected(zur_common::chain_of(state.error()));
    states.push_back(SupervisorState{*tile, *state});
  }
  return states;
}

bool is_faulted(std::uint32_t state) { return state == 2 || state == 3; }

std::vector<std::size_t> first_unexpected(std::span<const SupervisorState> states) {
  std::vector<std::size_t> listed;
  // On a hung run every waiting tile is still running (state 1); the few that
  // stopped on an exception are the ones worth reading, so they come first.
  for (const bool faulted : {true, false}) {
    for (std::size_t i = 0; i < states.size() && listed.size() < kListedUnexpected; ++i) {
      if (states[i].state != 0 && is_faulted(states[i].state) == faulted) listed.push_back(i);
    }
  }
  return listed;
}

std::string summarize_states(std::span<const SupervisorState> states) {
  std::array<std::size_t, 4> counts{};
  for (const SupervisorState& s : states) {
    if (s.state < counts.size()) ++counts[s.state];
  }
  std::vector<SupervisorState> unexpected;
  for (const std::size_t i : first_unexpected(states)) unexpected.push_back(states[i]);
  return fmt::format("counts={} firstUnexpected={}", zur_common::dbg(counts), zur_common::dbg(unexpected));
}

}  // namespace quorvel
