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

std::string summarize_states(std::span<const SupervisorState> states) {
  std::array<std::size_t, 4> counts{};
  std::vector<SupervisorState> unexpected;
  for (const SupervisorState& s : states) {
    if (s.state < counts.size()) ++counts[s.state];
    if (s.state != 0 && unexpected.size() < kListedUnexpected) unexpected.push_back(s);
  }
  return fmt::format("counts={} firstUnexpected={}", zur_common::dbg(counts), zur_common::dbg(unexpected));
}

}  // namespace quorvel
