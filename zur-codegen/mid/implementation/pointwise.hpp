// The pointwise branch of operator implementation: every input brought onto
// the tiles of the output elements it feeds, then one kernel on every tile,
// optionally written over an input whose storage already has the output's type.
#pragma once

#include <optional>
#include <vector>

#include "zur-codegen/mid/implementation/builder.hpp"
#include "zur-codegen/mid/operator/storage_requirements.hpp"

namespace zur_codegen::mid::implementation {

// Program inputs 0 .. count - 1, each copied (when needed) to its own shape,
// precision, order and memory class with the tiling that follows `output`;
// none when an input's tiling cannot follow it.
std::optional<std::vector<MidValueId>> follow_output(Builder& builder, std::size_t count,
                                                     const layout::TensorType& output);

// A kernel accumulating in F32 (flash attention) computes into F32 and is
// cast to the output's precision afterwards.
std::optional<MidValueId> pointwise(Builder& builder, std::size_t input_count, const op::TileKernelSpec& kernel,
                                    const op::OutputAliasing& aliasing, const layout::TensorType& output);

}  // namespace zur_codegen::mid::implementation
