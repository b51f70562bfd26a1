/*
 * Reads operand views, access records and element counts out of a kernel run without changing it.
 * The pointers and references returned point into the run or its metadata, so they hold only while
 * those stay alive and unmodified. The record readers assert that metadata is present, whereas an
 * absent operand is an ordinary null result.
 */
#include "zur-codegen/kernel/abi/run_shape.hpp"

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::kernel::abi {

const Extents* operand_extents(const low::graph::KernelRun& run, std::size_t index) {
  if (index >= run.operands.size() || run.operands[index].views.empty()) return nullptr;
  return &run.operands[index].views.front().extents;
}

const low::call::KernelAccess* operand_access(const low::graph::KernelRun& run, std::size_t index) {
  ZUR_ASSERT(run.metadata != nullptr, "kernel run without metadata");
  const auto& inputs = run.metadata->requirements.inputs;
  return index < inputs.size() ? &inputs[index] : nullptr;
}

const low::call::KernelAccess& output_access(const low::graph::KernelRun& run) {
  ZUR_ASSERT(run.metadata != nullptr, "kernel run without metadata");
  return run.metadata->requirements.output;
}

std::optional<std::uint32_t> physical_product(std::span<const mid::layout::ShardExtent> extents) {
  std::uint32_t product = 1;
  for (const auto& e : extents) {
    // The order of extents matters when one is zero: 0 x 65536 x 65536 gives 0, but 65536 x 65536
    // x 0 overflows before the zero is reached.
    const auto next = zur_common::checked_mul(product, physical(e));
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

std::expected<std::uint32_t, KernelAbiError> element_count(const low::graph::KernelRun& run) {
  const auto n = physical_product(run.output.extents);
  if (!n) return overflow();
  return *n;
}

bool row_major_into_amp_left(const low::graph::KernelRun& run) {
  const auto* input = operand_access(run, 0);
  return input != nullptr && is_row_major(input->format.layout.order) &&
         is_amp(output_access(run).format.layout.order, mid::layout::AmpOrder::Left);
}

}  // namespace zur_codegen::kernel::abi
