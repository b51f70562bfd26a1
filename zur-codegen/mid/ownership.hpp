// Where parameters live: every layout places its shards from tile 0 up, so
// left alone all weights would pile onto the low tiles. `assign_parameter_tiles`
// rotates each parameter storage group (through the values' `tile_offset`)
// to keep the busiest tile as light as it can; `compact_parameter_layout`
// offers a small parameter a layout spanning no more tiles than its bytes need.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/lowering_error.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::mid::ownership {

// Chooses one rotation per storage group of `parameters` (heaviest group
// first, each at the rotation giving the lowest busiest-tile load, the
// smallest on ties) and gives it to every value of that group. A value's
// bytes count `multiplicities[v]` times (once when absent). Returns whether
// any `tile_offset` changed; on error nothing is changed.
std::expected<bool, LoweringError> assign_parameter_tiles(std::vector<MidValue>& values,
                                                          std::span<const MidValueId> parameters,
                                                          const std::map<MidValueId, std::uint32_t>& multiplicities,
                                                          std::uint16_t tile_count);

// A layout that stores `parameter` (in the element order its consumer asks
// for) on as few tiles as fit the per-tile budget less the reservation, with
// `multiplicity` copies; nothing when no such layout exists.
std::optional<layout::Layout> compact_parameter_layout(const layout::TensorType& parameter, std::uint32_t multiplicity,
                                                       const PipelineConfig& config);

}  // namespace zur_codegen::mid::ownership
