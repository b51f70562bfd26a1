/*
 * Chooses the expansion by the type of the plan's dispatch and lets it add operations to one
 * builder, which is seeded with the input types and finally turned into the program.
 */
#include "zur-codegen/mid/implementation/implement.hpp"

#include <optional>
#include <type_traits>
#include <variant>

#include "zur-codegen/mid/implementation/builder.hpp"
#include "zur-codegen/mid/implementation/gemm.hpp"
#include "zur-codegen/mid/implementation/layer_norm.hpp"
#include "zur-codegen/mid/implementation/pointwise.hpp"
#include "zur-codegen/mid/implementation/view.hpp"

namespace zur_codegen::mid::implementation {

std::shared_ptr<const MidProgram> implement(const op::OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                                            const layout::TensorType& output) {
  Builder builder(inputs);
  using Dispatch = op::OperatorDispatch;
  const std::optional<MidValueId> result = std::visit(
      [&](const auto& dispatch) -> std::optional<MidValueId> {
        using D = std::decay_t<decltype(dispatch)>;
        if constexpr (std::is_same_v<D, Dispatch::LayerNorm>) {
          return layer_norm(builder, dispatch.parts, output);
        } else if constexpr (std::is_same_v<D, Dispatch::Pointwise>) {
          return pointwise(builder, inputs.size(), dispatch.kernel, plan.requirements.output_aliasing, output);
        } else if constexpr (std::is_same_v<D, Dispatch::BlockedGemm>) {
          return gemm(builder, plan, output);
        } else if constexpr (std::is_same_v<D, Dispatch::View>) {
          return view(builder, plan.op, output);
        } else {
          // Makes the last branch explicit: a new dispatch alternative without a branch of its own
          // stops the build instead of being treated as attention.
          static_assert(std::is_same_v<D, Dispatch::Attention>);
          return builder.attention(dispatch, output);
        }
      },
      plan.dispatch.value);
  // A branch may have added operations before it gave up; they are dropped with the builder.
  if (!result) return nullptr;
  // Finishing consumes the builder, so this has to be its last use.
  return std::move(builder).finish(*result);
}

}  // namespace zur_codegen::mid::implementation
