/*
 * Prices operations, counts readers and builds a re-tiling step for rewrites, without changing the
 * values or operations passed in. A missing price travels as an empty optional from cycles_of
 * through plus, so a total with an unpriced part stays unknown rather than counting that part as
 * zero.
 */
#include "zur-codegen/mid/rewrite_support.hpp"

#include <algorithm>

#include "zur-codegen/estimate/mid/operation_cost.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::rewrite {

std::optional<std::uint64_t> plus(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a || !b) return std::nullopt;
  return zur_common::saturating_add(*a, *b);
}

std::optional<std::uint64_t> cycles_of(const MidOperation& operation, std::span<const MidValue> values) {
  const auto cost = estimate::mid::operation_cost(operation, values);
  if (!cost) return std::nullopt;
  return cost->cycles;
}

std::size_t reader_count(std::span<const MidOperation> operations, MidValueId value) {
  return static_cast<std::size_t>(std::count_if(operations.begin(), operations.end(), [&](const MidOperation& op) {
    // An operation that reads the value through several inputs still counts once.
    const auto read = op.read_values();
    return std::find(read.begin(), read.end(), value) != read.end();
  }));
}

// The two requirements differ only in the format, taken from each value's type. No value is
// created here, so `to` must already have its id, and the zero cycle counts stand until the caller
// prices the operation.
MidOperation direct_retile(std::optional<graph::OperationId> source, const MidValue& from, const MidValue& to) {
  const auto requirement = [](const layout::TensorFormat& format) {
    return op::OperandRequirement{.format = format,
                                  .alignment = 8,
                                  .access_tail_bytes = 0,
                                  .local_staging = op::LocalOperandStaging::Direct,
                                  .materialization = op::OperandMaterialization::Complete};
  };
  return MidOperation{.source = source,
                      .inputs = {from.id},
                      .results = {to.id},
                      .kind = {op::ConversionPlan{.input = requirement(from.tensor_type.format),
                                                  .output = requirement(to.tensor_type.format),
                                                  .strategy = op::ConversionStrategy::DirectRetile}},
                      .estimated_cycles = 0,
                      .estimated_exchange_cycles = 0};
}

}  // namespace zur_codegen::mid::rewrite
