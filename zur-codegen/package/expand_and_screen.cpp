/*
 * Takes a planned program through expansion, footprint measurement, the fragment screen, an
 * optional tile mapping, lowering and the copy check, and on request through placement. The work
 * splits at `ExpandedProgram`: `expand_and_measure` makes one, `lower_expanded` consumes it, and
 * `expand_and_screen` runs the two in a row. A failing step returns at once with a
 * `PackageBuildError`, so later steps can rely on the earlier ones having passed. The screen
 * belongs to the first half only; an expansion reused under another configuration goes through
 * `screen_expanded` before it is lowered.
 */
#include "zur-codegen/package/expand_and_screen.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <utility>

#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expand_tiles_analyzed.hpp"
#include "zur-codegen/low/lower_to_tiles.hpp"
#include "zur-codegen/package/placement/map_tiles.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tile/local_copy_call.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package {

namespace {

using ScreenClock = std::chrono::steady_clock;

// The steady clock does not run backwards, so the cast to unsigned never sees a negative count.
// Fractions are cut off: 1.9 ms reports as 1.
std::uint64_t whole_milliseconds_since(ScreenClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(ScreenClock::now() - start).count());
}

// Sorts a copy and expects entry i to equal i, which a duplicate or an out-of-range tile breaks.
// For 3 tiles, {2, 0, 1} sorts to {0, 1, 2} and passes, while {0, 2, 2} fails at index 1.
bool is_permutation_of_tiles(std::span<const std::uint16_t> mapping, std::uint16_t tile_count) {
  if (mapping.size() != tile_count) return false;
  std::vector<std::uint16_t> sorted(mapping.begin(), mapping.end());
  std::ranges::sort(sorted);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] != i) return false;
  }
  return true;
}

// Logs the screening event of a measured footprint and refuses one over the
// configured fragment limit.
std::expected<void, PackageBuildError> screen_footprint(const estimate::exchange_storage::ProgramFootprint& footprint,
                                                        const mid::MidProgram& program,
                                                        const mid::PipelineConfig& config, std::uint64_t expansion_ms,
                                                        std::uint64_t expansion_and_footprint_ms) {
  const std::uint64_t fragments = footprint.maximum_transfer_chunks_per_tile;
  // The row bytes estimated from the footprint are logged beside the figure the program already
  // carries, so the two can be compared; neither decides the outcome, which rests on the fragment
  // count alone.
  ZUR_LOG(Info, "zur_codegen::package", "screened exchange table geometry",
          zur_common::log::field("expansion_ms", expansion_ms),
          zur_common::log::field("expansion_and_footprint_ms", expansion_and_footprint_ms),
          zur_common::log::field("estimated_row_bytes", estimated_row_bytes(footprint)),
          zur_common::log::field("heuristic_row_bytes", program.peak_memory.exchange_rows),
          zur_common::log::field("geometry_fragments_per_tile", fragments),
          zur_common::log::field("fragment_limit", config.exchange_transfer_limit_per_tile));
  // The limit itself is still allowed: with a limit of 100, a count of 100 goes on and 101 is
  // refused.
  if (fragments > config.exchange_transfer_limit_per_tile) {
    return std::unexpected(
        PackageBuildError::exchange_transfer_limit_exceeded(fragments, config.exchange_transfer_limit_per_tile));
  }
  return {};
}

// The screened graph under the tile mapping, projected onto per-tile work
// lists, its on-tile copies checked.
std::expected<ScreenedProgram, PackageBuildError> map_and_lower(
    std::shared_ptr<const low::graph::TileGraph> tiles, const estimate::exchange_storage::ProgramFootprint& footprint,
    const mid::PipelineConfig& config, const std::optional<std::vector<std::uint16_t>>& tile_mapping) {
  if (tile_mapping) {
    if (!is_permutation_of_tiles(*tile_mapping, tiles->tile_count)) {
      return std::unexpected(PackageBuildError::invalid("tile mapping must be a bijection over active tiles"));
    }
    // The graph is const and may be shared with other holders, so the mapping goes into a new
    // graph. Repointing `tiles` makes both the lowering and the copy check below work on the
    // mapped one.
    tiles = std::make_shared<const low::graph::TileGraph>(placement::mapped_copy(*tiles, *tile_mapping));
  }

  // `tiles` is passed without a move because the copy check still reads the graph afterwards.
  low::LowProgram lowered = low::lower_to_tiles(tiles, config.diagnostic_checkpoints);
  if (auto checked = check_local_copies(*tiles); !checked) return std::unexpected(std::move(checked.error()));
  return ScreenedProgram{.program = std::move(lowered), .footprint = footprint};
}

}  // namespace

std::expected<void, PackageBuildError> check_local_copies(const low::graph::TileGraph& graph) {
  for (const auto& copy : graph.copies) {
    if (tile::local_copy_call(copy)) continue;
    // The tile only serves the error report. A source index outside the graph's values cannot be
    // looked up, so it is reported with tile 0.
    const std::uint16_t tile = copy.source.index < graph.values.size() ? graph.values[copy.source.index].tile : 0;
    return std::unexpected(PackageBuildError(tile::TileLoweringError{tile::TileLoweringError::InvalidLocalCopy{
        .tile = tile,
        .source_shard = copy.source,
        .source_offset = copy.source_offset,
        .destination_shard = copy.destination,
        .destination_offset = copy.destination_offset,
        .bytes = copy.bytes}}));
  }
  return {};
}

// The geometry analysis the expansion and the footprint share can hold a
// record of every exchanged view; it is freed here, before the caller lowers
// the graph.
std::expected<ExpandedProgram, PackageBuildError> expand_and_measure(
    const mid::MidProgram& program, const mid::PipelineConfig& config,
    std::shared_ptr<low::expand::cache::ExpansionCache> cache) {
  // One start time serves both figures, so the second includes the first: 40 ms of expansion
  // followed by 15 ms of measuring is logged as 40 and 55.
  const ScreenClock::time_point start = ScreenClock::now();
  estimate::geometry::GeometryAnalysis analysis;
  auto graph = low::expand::expand_tiles_analyzed(program, config.diagnostic_checkpoints, std::move(cache), analysis);
  if (!graph) return std::unexpected(PackageBuildError(std::move(graph.error())));
  const std::uint64_t expansion_ms = whole_milliseconds_since(start);

  auto footprint = estimate::exchange_storage::program_footprint_analyzed(**graph, analysis);
  if (!footprint) return std::unexpected(PackageBuildError(std::move(footprint.error())));
  if (auto screened = screen_footprint(*footprint, program, config, expansion_ms, whole_milliseconds_since(start));
      !screened) {
    return std::unexpected(std::move(screened.error()));
  }
  // The checkpoint setting travels with the graph so that `screen_expanded` can assert a later
  // configuration agrees with it.
  return ExpandedProgram{
      .graph = std::move(*graph), .footprint = *footprint, .checkpoints = config.diagnostic_checkpoints};
}

// The mapping is looked at only in the second half, so a program over the fragment limit reports
// that error even when its mapping is also invalid.
std::expected<ScreenedProgram, PackageBuildError> expand_and_screen(
    const mid::MidProgram& program, const mid::PipelineConfig& config,
    const std::optional<std::vector<std::uint16_t>>& tile_mapping,
    std::shared_ptr<low::expand::cache::ExpansionCache> cache) {
  auto expanded = expand_and_measure(program, config, std::move(cache));
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  return lower_expanded(std::move(*expanded), config, tile_mapping);
}

std::expected<void, PackageBuildError> screen_expanded(const ExpandedProgram& expanded,
                                                       const mid::MidProgram& program,
                                                       const mid::PipelineConfig& config) {
  ZUR_ASSERT(expanded.graph != nullptr, "an expansion holds its graph");
  // The fragment limit may differ from the one used at expansion, which is why the screen runs
  // again. Only the checkpoints and the tile count are compared here, so passing the same program
  // remains the caller's duty.
  ZUR_ASSERT(expanded.checkpoints == config.diagnostic_checkpoints && expanded.graph->tile_count == program.tile_count,
             "an expansion is screened again for the program and checkpoints it was made for");
  // Nothing is expanded or measured again: both figures are 0.
  return screen_footprint(expanded.footprint, program, config, 0, 0);
}

// Takes the expansion by value: a caller with several mappings to try passes a copy, which shares
// the graph, and keeps its own for the next call.
std::expected<ScreenedProgram, PackageBuildError> lower_expanded(
    ExpandedProgram expanded, const mid::PipelineConfig& config,
    const std::optional<std::vector<std::uint16_t>>& tile_mapping) {
  ZUR_ASSERT(expanded.graph != nullptr, "an expansion holds its graph");
  return map_and_lower(std::move(expanded.graph), expanded.footprint, config, tile_mapping);
}

std::expected<PlacedProgram, PackageBuildError> expand_and_place(
    const mid::MidProgram& program, const mid::PipelineConfig& config,
    const std::optional<std::vector<std::uint16_t>>& tile_mapping) {
  auto screened =
      expand_and_screen(program, config, tile_mapping, std::make_shared<low::expand::cache::ExpansionCache>());
  if (!screened) return std::unexpected(std::move(screened.error()));
  using zur_package::HOST_DATA_RANGE;
  using zur_package::HOST_EXCHANGE_APERTURE;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> usable = {
      {HOST_EXCHANGE_APERTURE.start, HOST_EXCHANGE_APERTURE.end}, {HOST_DATA_RANGE.start, HOST_DATA_RANGE.end}};
  // Placement reads the program while `screened` still owns it; the move into the result comes
  // only once placement has succeeded.
  auto placed = place::place_with_offset(screened->program, usable, 0);
  if (!placed) return std::unexpected(PackageBuildError::placement(std::move(placed.error())));
  return PlacedProgram{.screened = std::move(*screened), .placement = std::move(*placed)};
}

}  // namespace zur_codegen::package
