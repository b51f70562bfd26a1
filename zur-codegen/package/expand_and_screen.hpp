// The first stretch of a candidate's back end: expand the planned program
// into a tile graph, estimate its exchange-table footprint, refuse it early
// when a tile needs more transfer fragments than the configured limit, apply
// a caller-given tile mapping, project the graph onto per-tile work lists and
// check that a runtime routine can run every on-tile copy. The stretch also
// runs in two parts, so that one expansion can serve several tile mappings.
// `expand_and_place` also places the storage, for callers that want a placed
// program at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/package/expanded_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/screened_program.hpp"

namespace zur_codegen::package {

// Logs "screened exchange table geometry" for every candidate, before the
// fragment limit is checked. `tile_mapping`, when given, must be a
// permutation of the graph's tiles.
std::expected<ScreenedProgram, PackageBuildError> expand_and_screen(
    const mid::MidProgram& program, const mid::PipelineConfig& config,
    const std::optional<std::vector<std::uint16_t>>& tile_mapping,
    std::shared_ptr<low::expand::cache::ExpansionCache> cache);

// The first part: the program expanded, measured and screened against the
// fragment limit, logging the same event; nothing is mapped.
std::expected<ExpandedProgram, PackageBuildError> expand_and_measure(
    const mid::MidProgram& program, const mid::PipelineConfig& config,
    std::shared_ptr<low::expand::cache::ExpansionCache> cache);

// An expansion of `program` made earlier under a configuration with the same
// diagnostic checkpoints, screened again under `config`: logs the event as
// `expand_and_measure` does (with 0 milliseconds of expansion) and
// refuses it the same way.
std::expected<void, PackageBuildError> screen_expanded(const ExpandedProgram& expanded,
                                                       const mid::MidProgram& program,
                                                       const mid::PipelineConfig& config);

// The second part: maps, lowers and checks a screened expansion as
// `expand_and_screen` does after screening.
std::expected<ScreenedProgram, PackageBuildError> lower_expanded(
    ExpandedProgram expanded, const mid::PipelineConfig& config,
    const std::optional<std::vector<std::uint16_t>>& tile_mapping);

// Fails with the tile-lowering error `InvalidLocalCopy` for the first on-tile
// copy of `graph` that no runtime copy routine can move.
std::expected<void, PackageBuildError> check_local_copies(const low::graph::TileGraph& graph);

// With a fresh expansion cache, then placed at offset 0 on the host exchange
// aperture and the host data range.
std::expected<PlacedProgram, PackageBuildError> expand_and_place(
    const mid::MidProgram& program, const mid::PipelineConfig& config,
    const std::optional<std::vector<std::uint16_t>>& tile_mapping);

}  // namespace zur_codegen::package
