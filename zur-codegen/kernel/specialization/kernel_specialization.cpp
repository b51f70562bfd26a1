/*
 * Derives from a kernel run the parameter set that its kernel is compiled for. `from_run` picks a
 * path by the kernel's kind: GEMM and flash attention ask the call helpers for measured shapes,
 * softmax and merge copy from the spec, and rearrangements measure a view of the run. Runs that
 * need the same compiled kernel should yield equal values, because the inventory collects them in
 * sets; two steps therefore normalise a parameter the kernel does not depend on. Kinds without a
 * parameter set end in a requirement mismatch.
 */
#include "zur-codegen/kernel/specialization/kernel_specialization.hpp"

#include <optional>
#include <vector>

#include "zur-codegen/low/call/attention_shape.hpp"
#include "zur-codegen/low/call/gemm_rows.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::kernel::specialization {
namespace {

namespace layout = mid::layout;
using Spec = mid::op::TileKernelSpec;
using low::call::KernelAbiError;
using low::graph::KernelRun;
using Result = std::expected<KernelSpecialization, KernelAbiError>;

std::unexpected<KernelAbiError> mismatch() {
  return std::unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}});
}

// The row axis (second to last) and the column axis (last) of a row-major view.
struct RowMajorExtents {
  // These are lengths, not positions. An axis that starts at 64 with logical end 100 and physical
  // end 128 has 36 logical and 64 physical elements; the difference is padding.
  std::uint32_t logical_rows;
  std::uint32_t physical_rows;
  std::uint32_t logical_columns;
  std::uint32_t physical_columns;
};

std::optional<RowMajorExtents> row_major_extents(const std::vector<layout::ShardExtent>& extents) {
  // Also keeps `size() - 2` from wrapping on a view with fewer than two axes.
  if (extents.size() < 2) return std::nullopt;
  const auto& rows = extents[extents.size() - 2];
  const auto& columns = extents.back();
  // The subtractions are unsigned and unchecked, so they rely on both ends of an extent being at
  // or above its start.
  return RowMajorExtents{rows.logical_end - rows.start, rows.physical_end - rows.start,
                         columns.logical_end - columns.start, columns.physical_end - columns.start};
}

Result gemm(const Spec::Gemm& spec, const KernelRun& run) {
  // The row count is worked out from the run, unlike the block and column sizes below, which are
  // copied from the spec. This is the one step of a GEMM that can fail.
  const auto rows = low::call::gemm_rows(run);
  if (!rows) return std::unexpected(rows.error());
  KernelSpecialization::Gemm gemm;
  // FP8 GEMMs of every scale share one kernel.
  gemm.multiply = std::holds_alternative<layout::Precision::F8F143>(spec.multiply.value)
                      ? layout::Precision{layout::Precision::F8F143{0}}
                      : spec.multiply;
  gemm.weights = spec.weights;
  gemm.inner_block = spec.inner_block;
  gemm.output_columns = spec.output_columns;
  gemm.mode = spec.mode;
  gemm.rows = *rows;
  // An order without an output group gives 0, so all such orders share one value in the family
  // key.
  gemm.output_group = run.metadata->requirements.output.format.layout.order.gemm_output_group().value_or(0);
  return KernelSpecialization{gemm};
}

// Names the layouts that a pack can write. Having no target is not yet an error here; `pack` turns
// it into a mismatch.
std::optional<RearrangeTarget> rearrange_target(const layout::ElementOrder& order) {
  if (const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value)) {
    if (amp->order == layout::AmpOrder::Left) return RearrangeTarget{RearrangeTarget::AmpLeft{}};
    if (amp->order == layout::AmpOrder::TransposedRight) return RearrangeTarget{RearrangeTarget::AmpTransposedRight{}};
    return std::nullopt;
  }
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&order.value)) {
    // Only the plain matrix order is a target. A transposed block-major order falls through to the
    // empty result, although `unpack_source` accepts it for reading.
    if (const auto* matrix = std::get_if<layout::BlockMajorOrder::Matrix>(&block->order.value)) {
      return RearrangeTarget{RearrangeTarget::BlockMajor{matrix->row_block, matrix->column_block}};
    }
  }
  return std::nullopt;
}

std::optional<UnpackSource> unpack_source(const layout::ElementOrder& order) {
  if (const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value)) {
    if (amp->order == layout::AmpOrder::Output) return UnpackSource{UnpackSource::AmpOutput{}};
    if (amp->order == layout::AmpOrder::TransposedLeft) return UnpackSource{UnpackSource::AmpTransposedLeft{}};
    return std::nullopt;
  }
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&order.value)) {
    // Keeps the complete block order rather than just the two sizes, so plain and transposed
    // sources stay different kernels.
    return UnpackSource{UnpackSource::BlockMajor{block->order}};
  }
  return std::nullopt;
}

// Into an AMP or block-major order: the shape is the written view's.
Result pack(const layout::ElementOrder& to, const KernelRun& run) {
  const auto target = rearrange_target(to);
  const auto extents = row_major_extents(run.output.extents);
  if (!target || !extents) return mismatch();
  KernelSpecialization::Rearrange rearrange{*target, extents->logical_rows, extents->physical_rows,
                                            extents->logical_columns, extents->physical_columns};
  // One kernel serves every partially filled 64-row block; the run passes its
  // actual row count as an argument word. The left-operand kernel pads rows
  // itself and keeps them.
  const bool left = std::holds_alternative<RearrangeTarget::AmpLeft>(target->value);
  // With 64 physical rows, runs of 40 and of 50 logical rows both become 0 and compare equal, so
  // the inventory keeps one kernel for them. A full block stays at 64, and 20 rows out of 32 stay
  // at 20. Here 0 means "given at run time", not "no rows".
  if (!left && rearrange.physical_rows == 64 && rearrange.logical_rows < 64) rearrange.logical_rows = 0;
  return KernelSpecialization{rearrange};
}

// Back into row-major order: the shape is the read view's.
Result unpack(const layout::ElementOrder& from, const KernelRun& run) {
  const auto source = unpack_source(from);
  // The emptiness tests must precede the `front()` calls below, which are undefined on an empty
  // vector.
  if (!source || run.operands.empty() || run.operands.front().views.empty()) return mismatch();
  const auto extents = row_major_extents(run.operands.front().views.front().extents);
  if (!extents) return mismatch();
  // Partial row counts are kept here, unlike in `pack`: 40 of 64 rows and 50 of 64 rows give two
  // separate kernels.
  return KernelSpecialization{KernelSpecialization::Unpack{*source, extents->logical_rows, extents->physical_rows,
                                                           extents->logical_columns, extents->physical_columns}};
}

Result rearrange(const Spec::Rearrange& spec, const KernelRun& run) {
  const bool from_row_major = std::holds_alternative<layout::ElementOrder::RowMajor>(spec.from.order.value);
  const bool to_row_major = std::holds_alternative<layout::ElementOrder::RowMajor>(spec.to.order.value);
  // Exactly one side must be row-major. A change between two row-major orders, or between two
  // packed ones, has no parameter set and is refused.
  if (from_row_major && !to_row_major) return pack(spec.to.order, run);
  if (to_row_major && !from_row_major) return unpack(spec.from.order, run);
  return mismatch();
}

}  // namespace

// The inventory calls this only for runs whose contract names no fixed symbol. Metadata must be
// present, as every path reads the kernel spec through it.
std::expected<KernelSpecialization, KernelAbiError> KernelSpecialization::from_run(const KernelRun& run) {
  ZUR_ASSERT(run.metadata != nullptr, "kernel run without metadata");
  const Spec& spec = run.metadata->kernel;
  if (const auto* g = std::get_if<Spec::Gemm>(&spec.value)) return gemm(*g, run);
  if (std::holds_alternative<Spec::FlashAttention>(spec.value)) {
    // The shape comes from the run and may be refused, in which case the helper's own error is
    // passed on instead of a general mismatch.
    const auto shape = low::call::attention_shape(run);
    if (!shape) return std::unexpected(shape.error());
    return KernelSpecialization{FlashAttention{*shape}};
  }
  if (const auto* s = std::get_if<Spec::AttentionSoftmax>(&spec.value)) {
    // The padded width is a separate parameter, so equal key columns with different padding give
    // different kernels.
    return KernelSpecialization{AttentionSoftmax{s->head_dimension, s->key_columns, s->padded_key_columns}};
  }
  if (const auto* m = std::get_if<Spec::AttentionMerge>(&spec.value)) {
    // The output precision is taken from the run's output requirement, so merges with equal
    // dimensions but different output precisions stay distinct.
    return KernelSpecialization{AttentionMerge{m->value_dimension, m->padded_value_dimension, m->key_block_columns,
                                               run.metadata->requirements.output.format.precision}};
  }
  if (const auto* r = std::get_if<Spec::Rearrange>(&spec.value)) return rearrange(*r, run);
  // Every other kernel has a fixed entry symbol.
  return mismatch();
}

void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::Gemm& gemm) {
  w.record("Gemm")
      .field("multiply", gemm.multiply)
      .field("weights", gemm.weights)
      .field("inner_block", gemm.inner_block)
      .field("output_columns", gemm.output_columns)
      .field("mode", gemm.mode)
      .field("rows", gemm.rows)
      .field("output_group", gemm.output_group)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::FlashAttention& attention) {
  w.tuple("FlashAttention").item(attention.shape).finish();
}

void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::AttentionSoftmax& softmax) {
  w.record("AttentionSoftmax")
      .field("head_dimension", softmax.head_dimension)
      .field("key_columns", softmax.key_columns)
      .field("padded_key_columns", softmax.padded_key_columns)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::AttentionMerge& merge) {
  w.record("AttentionMerge")
      .field("value_dimension", merge.value_dimension)
      .field("padded_value_dimension", merge.padded_value_dimension)
      .field("key_block_columns", merge.key_block_columns)
      .field("output", merge.output)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::Rearrange& rearrange) {
  w.record("Rearrange")
      .field("target", rearrange.target)
      .field("logical_rows", rearrange.logical_rows)
      .field("physical_rows", rearrange.physical_rows)
      .field("logical_columns", rearrange.logical_columns)
      .field("physical_columns", rearrange.physical_columns)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::Unpack& unpack) {
  w.record("Unpack")
      .field("source", unpack.source)
      .field("logical_rows", unpack.logical_rows)
      .field("physical_rows", unpack.physical_rows)
      .field("logical_columns", unpack.logical_columns)
      .field("physical_columns", unpack.physical_columns)
      .finish();
}

// Adds no name of its own around the held alternative; the overloads above already write theirs.
void write_debug(zur_common::DebugWriter& w, const KernelSpecialization& specialization) {
  w.value(specialization.value);
}

}  // namespace zur_codegen::kernel::specialization
