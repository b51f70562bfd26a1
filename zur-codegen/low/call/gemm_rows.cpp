/*
 * Counts the rows of a GEMM output by locating the column axis from the element order and
 * multiplying the lengths of all other extents. Leading dimensions therefore count as rows too.
 */
#include "zur-codegen/low/call/gemm_rows.hpp"

#include <cstddef>
#include <variant>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::call {
namespace {

namespace layout = mid::layout;

// How far from the end the column axis lies: 1 for the last axis, 2 for the
// second to last.
std::size_t column_axis_from_end(const layout::ElementOrder& order) {
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&order.value)) {
    return std::holds_alternative<layout::BlockMajorOrder::Matrix>(block->order.value) ? 2 : 1;
  }
  if (const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value)) {
    return amp->order == layout::AmpOrder::TransposedLeft || amp->order == layout::AmpOrder::TransposedOutput ? 2 : 1;
  }
  return 1;
}

}  // namespace

std::expected<std::uint32_t, KernelAbiError> gemm_rows(const graph::KernelRun& run) {
  ZUR_ASSERT(run.metadata != nullptr, "kernel run without metadata");
  const std::unexpected<KernelAbiError> missing(KernelAbiError{KernelAbiError::MissingGemmRows{}});
  const auto& extents = run.output.extents;
  const std::size_t from_end = column_axis_from_end(run.metadata->requirements.output.format.layout.order);
  // Guards the subtraction below, which would wrap for a view with too few extents.
  if (extents.size() < from_end) return missing;
  const std::size_t column = extents.size() - from_end;
  std::uint32_t rows = 1;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    // Lengths [2, 16, 64] give 2 * 16 = 32 rows with the column axis last, and 2 * 64 = 128 with
    // it second to last.
    if (i == column) continue;
    const auto length = zur_common::checked_sub(extents[i].physical_end, extents[i].start);
    // A reversed extent and an overflowing product both end up as an empty optional, so one test
    // covers them.
    const auto product = length ? zur_common::checked_mul(rows, *length) : std::nullopt;
    if (!product) return missing;
    rows = *product;
  }
  if (rows == 0) return missing;
  return rows;
}

}  // namespace zur_codegen::low::call
