/*
 * Scores rearrangements of the tiles against one traffic model and returns the best, with the
 * cycles modelled for the whole program. The graph's axis tilings supply block sizes, each block
 * size and proper divisor gives one transpose, and the phase scores of that transpose are summed
 * by multiplicity into a single load. The identity is scored first, because its cycles are the bar
 * each candidate must beat. Sums and products clamp at the maximum rather than wrap, so a huge
 * load cannot pass for a small one.
 */
#include "zur-codegen/package/placement/model_mapping.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <span>
#include <utility>

#include "zur-codegen/estimate/program/program_cycles.hpp"
#include "zur-codegen/exchange/traffic/mapping_traffic.hpp"
#include "zur-codegen/package/placement/exchange_multiplicities.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::placement {

namespace {

using zur_common::saturating_add;
using zur_common::saturating_mul;

constexpr unsigned __int128 kPressureCeiling = ~static_cast<unsigned __int128>(0);

// Comparing b with the room left above a keeps the test itself from overflowing.
unsigned __int128 saturating_pressure_sum(unsigned __int128 a, unsigned __int128 b) {
  return b > kPressureCeiling - a ? kPressureCeiling : a + b;
}

// The zero test guards the division, and a product that passes the check fits in 128 bits exactly.
unsigned __int128 saturating_pressure_product(std::uint64_t a, unsigned __int128 b) {
  if (a != 0 && b > kPressureCeiling / a) return kPressureCeiling;
  return static_cast<unsigned __int128>(a) * b;
}

// The tile count, and every tile stride (and stride times partitions) that
// an axis tiling of the graph's values names and that fits the tile count.
std::set<std::uint16_t> candidate_block_sizes(const low::graph::TileGraph& graph) {
  const std::uint16_t tiles = graph.tile_count;
  // The set drops duplicates and iterates in ascending order, which fixes the order in which
  // candidates are tried. Starting with the tile count makes the whole graph one possible block.
  std::set<std::uint16_t> sizes{tiles};
  for (const low::graph::BlockValue& value : graph.values) {
    for (const mid::layout::AxisTiling& axis : value.tensor_type.format.layout.tiling.axes) {
      if (!axis.tile_stride) continue;
      const std::uint16_t stride = *axis.tile_stride;
      if (stride > 1 && stride <= tiles) sizes.insert(stride);
      // On 64 tiles, a stride of 4 with 8 partitions yields the block sizes 4 and 32; with 32
      // partitions the span of 128 is too large and only 4 is added.
      const std::uint16_t span = zur_common::saturating_mul(stride, axis.partitions);
      if (span >= 2 && span <= tiles) sizes.insert(span);
    }
  }
  return sizes;
}

}  // namespace

MappingLoad aggregate_mapping_load(std::span<const exchange::traffic::MappingScore> scores,
                                   std::span<const std::uint64_t> multiplicities) {
  MappingLoad total{0, 0};
  const std::size_t phases = std::min(scores.size(), multiplicities.size());
  for (std::size_t k = 0; k < phases; ++k) {
    total.first = saturating_add(total.first, saturating_mul(multiplicities[k], scores[k].first));
    total.second =
        saturating_pressure_sum(total.second, saturating_pressure_product(multiplicities[k], scores[k].second));
  }
  return total;
}

// With an identity of 100 cycles, a candidate at (100, 5) loses even to a best of (100, 9),
// because lower pressure alone does not justify moving tiles. Once (90, 9) is the best, (90, 7)
// replaces it. An identity of 0 cycles can never be beaten.
bool replaces_best_mapping(MappingLoad candidate, MappingLoad best, std::uint64_t identity_cycles) {
  return candidate.first < identity_cycles && candidate < best;
}

std::vector<std::uint16_t> blocked_transpose_mapping(std::uint16_t tile_count, std::uint16_t block,
                                                     std::uint16_t width) {
  ZUR_ASSERT(block > 0 && width > 0 && block % width == 0, "the width divides the block size");
  std::vector<std::uint16_t> mapping(tile_count);
  const std::uint32_t rows = block / width;
  for (std::uint32_t i = 0; i < tile_count; ++i) {
    const std::uint32_t start = i - i % block;
    const std::uint32_t r = i % block;
    // For 8 tiles, block 6 and width 2 there are 3 rows, so tiles 0 to 5 become 0, 3, 1, 4, 2, 5.
    // Tiles 6 and 7 start a block that would end at 12, past the tile count, and stay where they
    // are.
    mapping[i] = static_cast<std::uint16_t>(start + block <= tile_count ? start + r / width + rows * (r % width) : i);
  }
  return mapping;
}

std::expected<ModelledMapping, PackageBuildError> model_mapping(const low::LowProgram& program,
                                                                const place::Placement& placement, bool search) {
  auto traffic = exchange::traffic::MappingTraffic::create(program, placement);
  if (!traffic) return std::unexpected(PackageBuildError(std::move(traffic.error())));
  const low::graph::TileGraph& graph = *program.graph;
  const std::uint16_t tiles = graph.tile_count;

  const std::vector<std::uint64_t> multiplicities = exchange_multiplicities(program);
  std::vector<std::uint16_t> identity(tiles);
  std::iota(identity.begin(), identity.end(), std::uint16_t{0});
  const MappingLoad baseline = aggregate_mapping_load(traffic->phase_scores(identity), multiplicities);

  MappingLoad best = baseline;
  std::optional<std::vector<std::uint16_t>> chosen;
  std::uint64_t candidates = 0;
  if (search) {
    for (const std::uint16_t block : candidate_block_sizes(graph)) {
      if (block < 3) continue;
      // Widths 1 and block would both reproduce the identity, so only proper divisors are tried:
      // block 12 gives 2, 3, 4 and 6, and a prime block gives none.
      for (std::uint16_t width = 2; width < block; ++width) {
        if (block % width != 0) continue;
        std::vector<std::uint16_t> mapping = blocked_transpose_mapping(tiles, block, width);
        const MappingLoad score = aggregate_mapping_load(traffic->phase_scores(mapping), multiplicities);
        ++candidates;
        ZUR_LOG(Debug, "zur_codegen::package::placement", "modelled tile mapping",
                zur_common::log::field("block", block), zur_common::log::field("width", width),
                zur_common::log::field("cycles", score.first), zur_common::log::field("pressure", score.second));
        if (replaces_best_mapping(score, best, baseline.first)) {
          best = score;
          chosen = std::move(mapping);
        }
      }
    }
  }
  ZUR_LOG(Info, "zur_codegen::package::placement", "screened tile mappings by exchange resource load",
          zur_common::log::field("candidates", candidates), zur_common::log::field("baseline_cycles", baseline.first),
          zur_common::log::field("candidate_cycles", best.first),
          zur_common::log::field("candidate_pressure", best.second),
          zur_common::log::field("baseline_pressure", baseline.second));

  // The search keeps only summed loads, so the winner's phases are scored again to get cycles per
  // phase. These are not multiplied by the multiplicities, and the graph passed on keeps its
  // original tile numbers; the mapping enters the estimate through the phase cycles alone.
  const std::vector<std::uint64_t> phase_cycles =
      exchange::traffic::MappingTraffic::phase_cycles(traffic->phase_scores(chosen ? *chosen : identity));
  auto modelled = estimate::program::program_cycles(graph, std::span<const std::uint64_t>(phase_cycles));
  if (!modelled) return std::unexpected(PackageBuildError(std::move(modelled.error())));
  return ModelledMapping{modelled->first, std::move(chosen)};
}

}  // namespace zur_codegen::package::placement
