/*
 * Builds small tile graphs by hand, from single shard ids up to a complete two-tile graph. The
 * builders share no state and link things by plain index, so a shard, kernel run, copy or exchange
 * phase has to sit in its graph vector at the position its index names. sample_graph is where the
 * pieces meet: it fills those vectors first, then a body whose operations point into them. Its
 * shards are all F16 row-major of shape [2, 8], the shape views default to, which keeps shards,
 * views and copy sizes in agreement.
 */
#include "zur-codegen/tests/low_graph_test_support.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/mid/layout/layout.hpp"

namespace low_test {

layout::TensorType f16_row_major(std::vector<std::uint32_t> shape) {
  return layout::TensorType{
      zur_codegen::graph::TensorShape(std::move(shape)),
      layout::TensorFormat{layout::Precision{layout::Precision::F16{}},
                           layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                          layout::TensorTiling{1, 1, {}}, layout::MemoryClass::Zur21Standard}}};
}

std::vector<layout::ShardExtent> whole(std::vector<std::uint32_t> dims) {
  std::vector<layout::ShardExtent> extents;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // The last two fields are the logical and the physical end; a gap between them would count as
    // padding.
    extents.push_back({static_cast<std::uint16_t>(i), 0, dims[i], dims[i]});
  }
  return extents;
}

lg::BlockValueId id(std::uint32_t index) { return lg::BlockValueId{index}; }

// The extents come from `dims` alone and are not looked up in the shard, so a shard of another
// shape needs its dimensions passed.
lg::ShardView view(std::uint32_t shard, std::vector<std::uint32_t> dims) {
  return lg::ShardView{id(shard), whole(std::move(dims))};
}

mid::MidValue mid_value(std::uint32_t index) {
  mid::MidValue value;
  value.id = mid::MidValueId{index};
  value.tensor_type = f16_row_major({2, 8});
  // Using its own index as the group keeps each mid-level value in separate storage.
  value.storage_group = mid::MidValueId{index};
  return value;
}

// `index` becomes the id unchecked; the caller has to list the shard at that position in the
// graph.
lg::BlockValue shard(std::uint32_t index, std::uint16_t tile, lg::ShardDefinition definition) {
  return lg::BlockValue{f16_row_major({2, 8}), whole({2, 8}), std::move(definition), id(index), tile};
}

std::shared_ptr<const lg::KernelRunMetadata> gelu_metadata() {
  lg::KernelRunMetadata metadata;
  metadata.kernel = zur_codegen::mid::op::TileKernelSpec{zur_codegen::mid::op::TileKernelSpec::Gelu{}};
  // Only the format is taken from this temporary type, and a format holds no shape, so the
  // dimensions given here have no effect.
  metadata.requirements.inputs = {zur_codegen::low::call::KernelAccess{f16_row_major({2, 8}).format, 8, 0}};
  metadata.requirements.output = zur_codegen::low::call::KernelAccess{f16_row_major({2, 8}).format, 8, 0};
  return std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
}

lg::KernelRun gelu_run(std::uint32_t input, std::uint32_t output) {
  lg::KernelRun run;
  run.metadata = gelu_metadata();
  run.operands = {lg::KernelOperand{{view(input)}}};
  run.output = view(output);
  return run;
}

zur_codegen::low::copy::CopyOperation<lg::BlockValueId> local_copy(std::uint32_t source,
                                                                  std::uint32_t destination,
                                                                  std::uint32_t bytes) {
  // The braces zero or default every field that is not set below.
  zur_codegen::low::copy::CopyOperation<lg::BlockValueId> copy{};
  copy.source = id(source);
  copy.destination = id(destination);
  copy.bytes = bytes;
  return copy;
}

lg::BlockOperation exchange(std::uint32_t phase) {
  return {lg::BlockOperation::Exchange{lg::ExchangePhaseId{phase}}};
}

lg::BlockOperation kernel(std::uint16_t tile, std::uint32_t run) {
  return {lg::BlockOperation::Kernel{tile, run}};
}

lg::BlockOperation copy_op(std::uint16_t tile, std::uint32_t copy) {
  return {lg::BlockOperation::Copy{tile, lg::LocalCopyId{copy}}};
}

lg::BlockOperation checkpoint(std::uint8_t parity, std::uint32_t operation) {
  return {lg::BlockOperation::Checkpoint{parity, OperationId{operation}}};
}

std::vector<lg::BlockRepeatBinding> empty_bindings(std::uint16_t tile_count) {
  std::vector<lg::BlockRepeatBinding> bindings(tile_count);
  for (std::uint16_t t = 0; t < tile_count; ++t) bindings[t].tile = t;
  return bindings;
}

lg::BlockOperation repeat(std::vector<lg::BlockRepeatBinding> bindings, std::vector<lg::BlockOperation> body,
                          std::uint32_t count, std::uint32_t operation) {
  return {lg::BlockOperation::Repeat{lg::BlockRepeat{
      std::move(bindings), lg::BlockRegion{std::move(body)},
      lg::WorkProvenance{OperationId{operation}, std::nullopt, lg::WorkReason::Repeat}, count}}};
}

lg::TileGraph sample_graph() {
  lg::TileGraph graph;
  graph.tile_count = 2;
  graph.mid_values = {mid_value(0), mid_value(1)};
  // Order matters here: each shard's position in this list equals its id.
  graph.values = {shard(0, 0, {lg::ShardDefinition::Value{mid::MidValueId{0}}}),
                  shard(1, 1, {lg::ShardDefinition::Value{mid::MidValueId{0}}}),
                  shard(2, 0, {lg::ShardDefinition::Value{mid::MidValueId{1}}}),
                  shard(3, 1, {lg::ShardDefinition::Value{mid::MidValueId{1}}}),
                  shard(4, 0, {lg::ShardDefinition::Alias{id(2)}})};
  graph.exchange_phases = {lg::ExchangePhase{
      {lg::LogicalExchange{view(0), {view(3)}, zur_codegen::low::copy::CopyOrder::Semantic}},
      lg::WorkProvenance{OperationId{1}, mid::MidValueId{1}, lg::WorkReason::OperatorInputs},
      lg::ExchangePhaseId{0}}};
  // Run 1 reads and writes shard 4, an alias of shard 2, so it works in place on shard 2's
  // storage.
  graph.kernel_runs = {gelu_run(0, 2), gelu_run(4, 4)};
  // A whole [2, 8] F16 shard: 16 elements of 2 bytes are 32 bytes.
  graph.copies = {local_copy(1, 3, 32)};
  graph.inputs = {lg::ProgramInput{"x", mid::MidValueId{0}, zur_codegen::graph::GraphInputKind::Host, {id(0), id(1)}}};
  graph.value_blocks = {lg::ValueBlocks{{id(0), id(1)}, mid::MidValueId{0}},
                        lg::ValueBlocks{{id(2), id(3)}, mid::MidValueId{1}}};
  graph.outputs = {lg::ValueBlocks{{id(2), id(3)}, mid::MidValueId{1}}};
  graph.operations = {{OperationId{1}, {mid::MidValueId{1}}}};
  graph.estimate = {100, 40};

  std::vector<lg::BlockRepeatBinding> bindings = empty_bindings(2);
  // Only tile 0 carries anything; tile 1 keeps an empty binding. This has to be set before
  // `bindings` is moved into the repeat below.
  bindings[0].carried = {lg::RepeatCarried{id(2), id(4), id(4), id(2)}};
  // Copy 0 appears twice: once directly and once in the inner repeat, so it runs 1 + 3 * 2 = 7
  // times. Kernel run 1 runs 3 times.
  graph.body.operations = {exchange(0), kernel(0, 0), copy_op(1, 0),
                           repeat(std::move(bindings), {kernel(0, 1), repeat(empty_bindings(2), {copy_op(1, 0)}, 2, 8)},
                                  3),
                           checkpoint(1, 1)};
  return graph;
}

// Throws if `index` is out of range or the operation there is not a repeat. The reference points
// into `region`, so edits through it change the graph.
lg::BlockRepeat& repeat_at(lg::BlockRegion& region, std::size_t index) {
  return *std::get<lg::BlockOperation::Repeat>(region.operations.at(index).value).repeat;
}

}  // namespace low_test
