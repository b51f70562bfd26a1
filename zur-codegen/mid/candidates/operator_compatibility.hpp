// A summary of a plan's operand formats: plans are weighed against each other
// in pruning only when their summaries are equal, so a plan is never dropped
// for one that would need its operands in other formats.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/memory_class.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/tensor_axis.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::candidates {

struct OperatorCompatibility {
  using Input = std::tuple<layout::Precision, layout::ElementOrder, layout::MemoryClass, op::LocalOperandStaging>;
  // Per tiled output axis: the axis, its padding groups and shard padding multiple.
  using OutputAxis = std::tuple<layout::TensorAxis, std::uint16_t, std::uint32_t>;
  using Output = std::tuple<layout::Precision, layout::ElementOrder, layout::MemoryClass, std::vector<OutputAxis>>;

  std::vector<Input> inputs;
  Output output;
  // Blocked GEMMs only.
  std::optional<op::GemmOrientation> orientation;
  // Blocked GEMMs only: 1 for an output-stationary one.
  std::optional<std::uint16_t> inner_partitions;
  // Parallel reductions only.
  std::optional<op::ReductionStaging> reduction_staging;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> result_partitions;

  static OperatorCompatibility of(const op::OperatorPlan& plan);

  friend bool operator==(const OperatorCompatibility&, const OperatorCompatibility&) = default;
};

// Equal summaries hash equally; pruning groups plans by it before comparing.
void hash_append(layout::Hasher& h, const OperatorCompatibility& compatibility);

}  // namespace zur_codegen::mid::candidates
