/*
 * Grows a program one step at a time and closes it with a price. Casts go through `compute`, and
 * `compute` and `materialize` both go through `emit`, which appends one value and the operation
 * producing it. A value's id is its position in `program_.values`, which is what lets `type` look
 * it up by index. `cast` and `materialize` may append nothing and hand back the id they were
 * given. `finish` consumes the builder, so it has to be the last call.
 */
#include "zur-codegen/mid/implementation/builder.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/mid/implementation/distribution.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::mid::implementation {

namespace {

// `index` must be the position the value is about to take. The value starts as the sole member of
// its own storage group, keyed by its own id.
MidValue fresh_value(std::size_t index, layout::TensorType type) {
  const auto id = zur_common::checked_cast<std::uint32_t>(index);
  ZUR_ASSERT(id.has_value(), "an implementation has more than 2^32 values");
  return MidValue{.id = MidValueId{*id},
                  .tile_offset = 0,
                  .tensor_type = std::move(type),
                  .origin = graph::ValueId{0},
                  .storage_group = MidValueId{*id}};
}

}  // namespace

bool equivalent_types(const layout::TensorType& a, const layout::TensorType& b) {
  if (a == b) return true;
  // Reached when the types differ somewhere, for instance in how their tilings are written, so the
  // placement is compared in resolved form.
  return a.format.precision == b.format.precision && a.format.layout.order == b.format.layout.order &&
         a.format.layout.memory_class == b.format.layout.memory_class && same_distribution(a, b);
}

Builder::Builder(std::span<const layout::TensorType> inputs) {
  program_.values.reserve(inputs.size());
  for (const layout::TensorType& type : inputs) {
    program_.values.push_back(fresh_value(program_.values.size(), type));
    program_.inputs.push_back(
        MidInput{.name = "", .kind = graph::GraphInputKind::Host, .value = program_.values.back().id});
  }
}

MidValueId Builder::emit(std::vector<MidValueId> inputs, layout::TensorType result, primitive::Primitive primitive) {
  // The append may reallocate `values` and invalidate references obtained from `type`; `result` is
  // taken by value, so it survives that.
  program_.values.push_back(fresh_value(program_.values.size(), std::move(result)));
  const MidValueId id = program_.values.back().id;
  program_.operations.push_back(MidOperation{.source = std::nullopt,
                                             .inputs = std::move(inputs),
                                             .results = {id},
                                             .kind = MidOperationKind{std::move(primitive)},
                                             .estimated_cycles = 0,
                                             .estimated_exchange_cycles = 0});
  return id;
}

MidValueId Builder::compute(std::vector<MidValueId> inputs, layout::TensorType result, op::TileKernelSpec kernel,
                            std::optional<primitive::ProductAxes> product, std::optional<MidValueId> in_place,
                            std::vector<primitive::OperandWindow> operands) {
  // Default windows are filled in before the in-place value is appended, so that value gets none.
  // With two inputs and an in-place value there are two windows, three inputs, and the alias pair
  // (0, 2): result 0 shares storage with input 2.
  if (operands.empty() && !inputs.empty()) operands.resize(inputs.size());
  std::vector<std::pair<std::size_t, std::size_t>> aliases;
  if (in_place) {
    inputs.push_back(*in_place);
    aliases.emplace_back(0, inputs.size() - 1);
  }
  primitive::Primitive::Compute step{.kernel = std::move(kernel),
                                     .operands = std::move(operands),
                                     .product = std::move(product),
                                     .output_aliases = std::move(aliases)};
  return emit(std::move(inputs), std::move(result), primitive::Primitive{std::move(step)});
}

MidValueId Builder::cast(MidValueId value, const layout::Precision& target) {
  // A reference into `program_.values`, so everything needed from it is read before `compute`
  // appends.
  const layout::TensorType& source = type(value);
  if (source.format.precision == target) return value;
  layout::TensorType result = source;
  result.format.precision = target;
  op::TileKernelSpec kernel{op::TileKernelSpec::Cast{.from = source.format.precision, .to = target}};
  return compute({value}, std::move(result), std::move(kernel), std::nullopt, std::nullopt);
}

MidValueId Builder::materialize(MidValueId value, const layout::TensorType& target, std::vector<std::uint32_t> offsets,
                                bool reuse_local) {
  // An empty offset list counts as unshifted. A shifted copy is emitted even between equal types,
  // because it selects different elements.
  const bool shifted = std::ranges::any_of(offsets, [](std::uint32_t offset) { return offset != 0; });
  if (!shifted && equivalent_types(type(value), target)) return value;
  primitive::Primitive copy{primitive::Primitive::Copy{
      .mapping = primitive::CoordinateMapping{.offsets = std::move(offsets), .view = std::nullopt},
      .reuse_local = reuse_local}};
  return emit({value}, target, std::move(copy));
}

std::shared_ptr<const MidProgram> Builder::finish(MidValueId result) && {
  program_.outputs = {result};
  // Inputs count towards the maximum too, not just computed values.
  std::uint16_t tiles = 0;
  for (const MidValue& value : program_.values) {
    tiles = std::max(tiles, value.tensor_type.format.layout.tiling.tile_count);
  }
  program_.tile_count = tiles;
  // Outputs and tile count are set before the analysis receives the program; the totals it returns
  // are then stored beside them.
  const auto estimate = estimate::mid::analyze(program_, estimate::mid::ValueCopies{});
  if (!estimate) return nullptr;
  program_.estimated_cycles = estimate->estimated_cycles;
  program_.estimated_exchange_cycles = estimate->estimated_exchange_cycles;
  program_.peak_memory = estimate->peak_memory;
  return std::make_shared<const MidProgram>(std::move(program_));
}

}  // namespace zur_codegen::mid::implementation
