// The residual-stream fusion: an F16 `Add` whose sum is layer-normalised
// (by a whole `LayerNorm`, or by the moments step of a two-step one) becomes
// one `AddLayerNormMoments` kernel writing the row moments and the sum, with
// the normalisation run as `LayerNormApply`. A candidate is rewritten only
// when the single-operation estimates say it is strictly cheaper.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::mid::residual {

// Rewrites one region's operations (repeat bodies first, each with its yields
// as the values it must keep), appending to `values`; `outputs` are the values
// this region must keep. True when anything changed.
bool fuse(std::vector<MidOperation>& operations, std::vector<MidValue>& values, std::span<const MidValueId> outputs);

// The F32 per-row moments a moments kernel writes for a row-major tensor:
// the leading dimensions, then one pair per row shard of the last dimension.
// None unless the last dimension's shards are equal, unpadded, nonempty and a
// multiple of 4 long, and every axis tiling names a dimension.
std::optional<layout::TensorType> row_moments_type(const layout::TensorType& type);

}  // namespace zur_codegen::mid::residual
