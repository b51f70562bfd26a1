// How one graph operation is carried out on the tile array: the operator, its
// dispatch onto tiles, the storage its operands need, and whether the result
// is only an input seen through a view. Plans are plain values compared and
// hashed field by field (they key the implementation memo); whether a plan is
// legal for given operands is judged by `supports` and `validate`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/mid_operator.hpp"
#include "zur-codegen/mid/operator/operator_dispatch.hpp"
#include "zur-codegen/mid/operator/storage_requirements.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::resolved {
class ResolutionMemo;
}

namespace zur_codegen::mid::op {

// The result is input `source_input` seen through `transform`; the unfused
// figures are what materialising it would cost, restored when the deferral
// is not taken up.
struct DeferredOutputPlan {
  std::size_t source_input = 0;
  graph::view::AxisFactorView transform;
  std::uint64_t unfused_cycles = 0;
  std::uint64_t unfused_exchange_cycles = 0;

  friend bool operator==(const DeferredOutputPlan&, const DeferredOutputPlan&) = default;
};

// The first check of `OperatorPlan::validate` that failed, or `Valid`.
namespace validation {
inline constexpr std::uint8_t kValid = 255;
inline constexpr std::uint8_t kOperandCount = 0;
inline constexpr std::uint8_t kDispatch = 1;
inline constexpr std::uint8_t kGeometry = 2;
inline constexpr std::uint8_t kTileCount = 3;
inline constexpr std::uint8_t kOutputLayout = 4;
inline constexpr std::uint8_t kGemmOrders = 5;
}  // namespace validation

struct OperatorPlan {
  MidOperator op;
  OperatorDispatch dispatch;
  StorageRequirements requirements;
  std::optional<DeferredOutputPlan> deferred_output;

  // Input i as (its shape, requirement i's format), for as many inputs as both
  // lists have; the output as (`output`, the output requirement's format).
  // Only the shapes of `inputs` are read.
  std::pair<std::vector<layout::TensorType>, layout::TensorType> tensor_types(
      std::span<const layout::TensorType> inputs, const graph::TensorShape& output) const;

  // Whether the plan can run on these operands: operand count, alignments,
  // layouts that resolve, aliasing, distinct-element groups, then `validate`
  // on the plan's own operand types.
  bool supports(std::span<const layout::TensorType> inputs, const graph::TensorShape& output) const;
  // The same, resolving layouts through `memo` (shared by the checks of one search).
  bool supports(std::span<const layout::TensorType> inputs, const graph::TensorShape& output,
                resolved::ResolutionMemo& memo) const;

  // The code of the first failing check (see `validation`), 255 when none fails.
  std::uint8_t validate(std::span<const layout::TensorType> inputs, const layout::TensorType& output) const;
  std::uint8_t validate(std::span<const layout::TensorType> inputs, const layout::TensorType& output,
                        resolved::ResolutionMemo& memo) const;

  friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;
};

void write_debug(zur_common::DebugWriter& w, const DeferredOutputPlan& plan);
// `OperatorPlan { operator: .., dispatch: .., requirements: .., deferred_output: None }`.
void write_debug(zur_common::DebugWriter& w, const OperatorPlan& plan);
void hash_append(layout::Hasher& h, const DeferredOutputPlan& plan);
void hash_append(layout::Hasher& h, const OperatorPlan& plan);

}  // namespace zur_codegen::mid::op

template <>
struct std::hash<zur_codegen::mid::op::OperatorPlan> {
  std::size_t operator()(const zur_codegen::mid::op::OperatorPlan& plan) const noexcept;
};
