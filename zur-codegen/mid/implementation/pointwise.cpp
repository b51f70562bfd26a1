/*
 * Brings the inputs onto the output's tiles through `follow_output`, then runs one kernel over
 * them and casts its result to the output's precision.
 */
#include "zur-codegen/mid/implementation/pointwise.hpp"

#include <cstdint>
#include <variant>

#include "zur-codegen/mid/implementation/distribution.hpp"

namespace zur_codegen::mid::implementation {

std::optional<std::vector<MidValueId>> follow_output(Builder& builder, std::size_t count,
                                                     const layout::TensorType& output) {
  std::vector<MidValueId> placed;
  placed.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const MidValueId input{static_cast<std::uint32_t>(i)};
    auto tiling = pointwise_input_tiling(builder.type(input).shape, output);
    // One input that cannot follow the output fails the whole set, although copies for earlier
    // inputs may already be in the builder.
    if (!tiling) return std::nullopt;
    layout::TensorType target = builder.type(input);
    // Only the tiling is replaced; the rest of the type stays the input's own.
    target.format.layout.tiling = std::move(*tiling);
    placed.push_back(builder.materialize(input, target, {}, true));
  }
  return placed;
}

std::optional<MidValueId> pointwise(Builder& builder, std::size_t input_count, const op::TileKernelSpec& kernel,
                                    const op::OutputAliasing& aliasing, const layout::TensorType& output) {
  auto placed = follow_output(builder, input_count, output);
  if (!placed) return std::nullopt;

  std::optional<MidValueId> in_place;
  if (const auto* may_alias = std::get_if<op::OutputAliasing::MayAliasInputs>(&aliasing.value)) {
    for (const std::uint16_t index : may_alias->inputs) {
      // The placed value is compared, not the original input, since that is what the kernel would
      // write over. The first listed match wins, and an index beyond the inputs is ignored.
      if (index < placed->size() && builder.type((*placed)[index]) == output) {
        in_place = (*placed)[index];
        break;
      }
    }
  }

  layout::TensorType result = output;
  if (std::holds_alternative<op::TileKernelSpec::FlashAttention>(kernel.value)) {
    result.format.precision = layout::Precision{layout::Precision::F32{}};
  }
  const MidValueId computed = builder.compute(*placed, std::move(result), kernel, std::nullopt, in_place);
  return builder.cast(computed, output.format.precision);
}

}  // namespace zur_codegen::mid::implementation
