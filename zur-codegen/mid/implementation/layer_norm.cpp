/*
 * Places the three inputs like the output, computes partial moments per part, gathers them across
 * the parts and applies the kernel, each step reading the values the previous ones returned.
 */
#include "zur-codegen/mid/implementation/layer_norm.hpp"

#include <utility>
#include <vector>

#include "zur-codegen/mid/implementation/axis_index.hpp"
#include "zur-codegen/mid/implementation/pointwise.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::implementation {

std::optional<MidValueId> layer_norm(Builder& builder, std::uint16_t parts, const layout::TensorType& output) {
  const std::size_t rank = output.shape.rank();
  if (parts < 2 || rank == 0) return std::nullopt;
  const std::uint32_t width = output.shape.dims.back();
  // With 4 parts the width must be a multiple of 16, so 768 passes with 192 elements per part.
  if (width % (4u * parts) != 0) return std::nullopt;

  const auto placed = follow_output(builder, 3, output);
  if (!placed) return std::nullopt;

  // The moments: two F32 figures per row and part, tiled like the output with
  // the normalised axis become the parts axis, one part per partition.
  layout::TensorType moments = output;
  // An output of 8 x 768 in 4 parts has moments of 8 x 4 x 2.
  moments.shape.dims.back() = parts;
  moments.shape.dims.push_back(2);
  moments.format.precision = layout::Precision{layout::Precision::F32{}};
  // Axes are renumbered from the start, because the dimension just appended would shift any axis
  // counted from the end.
  for (layout::AxisTiling& tiling : moments.format.layout.tiling.axes) {
    const auto index = axis_index(tiling.axis, rank);
    if (!index) return std::nullopt;
    tiling.axis = layout::TensorAxis{layout::TensorAxis::FromStart{static_cast<std::uint16_t>(*index)}};
    if (*index == rank - 1) tiling.block_size = 1;
  }
  const MidValueId partial = builder.compute({(*placed)[0]}, moments, op::TileKernelSpec{op::TileKernelSpec::LayerNormMoments{}},
                                             std::nullopt, std::nullopt);

  // Every tile of a row group receives the moments of all parts.
  layout::TensorType gathered = moments;
  // Moments have one dimension more than the output, hence `rank + 1`; `rank - 1` is the parts
  // axis.
  std::erase_if(gathered.format.layout.tiling.axes, [&](const layout::AxisTiling& tiling) {
    return axis_index(tiling.axis, rank + 1) == rank - 1;
  });
  // The parts no longer cut the tensor but repeat it, so their number moves into the replica
  // count.
  const auto replicas = zur_common::checked_mul<std::uint16_t>(output.format.layout.tiling.replicas, parts);
  if (!replicas) return std::nullopt;
  gathered.format.layout.tiling.replicas = *replicas;
  const MidValueId statistics = builder.materialize(partial, gathered, {}, true);

  return builder.compute({(*placed)[0], (*placed)[1], (*placed)[2], statistics}, output,
                         op::TileKernelSpec{op::TileKernelSpec::LayerNormApply{.parts = parts}}, std::nullopt,
                         std::nullopt);
}

}  // namespace zur_codegen::mid::implementation
