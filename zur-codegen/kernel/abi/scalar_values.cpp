/*
 * Computes the scalar argument words of a tile kernel from the run's extents, formats and kernel
 * spec. scalar_values finds the output's element count once, then walks abi.scalars and has
 * scalar_word pick the helper for each entry, so the words come out in the order the ABI lists
 * them. The first word that fails ends the walk with its error and no partial list is returned. A
 * word that belongs to another kernel kind is mostly a requirement mismatch, though some read 0
 * instead. Nothing is kept between calls.
 */
#include "zur-codegen/kernel/abi/scalar_values.hpp"

#include <variant>

#include "zur-codegen/estimate/kernel/kernel_cost.hpp"
#include "zur-codegen/kernel/abi/run_shape.hpp"
#include "zur-codegen/low/call/gemm_rows.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::kernel::abi {
namespace {

namespace layout = mid::layout;
using Spec = mid::op::TileKernelSpec;
using low::graph::KernelRun;
using Word = std::expected<std::uint32_t, KernelAbiError>;

const Spec& spec_of(const KernelRun& run) { return run.metadata->kernel; }

// Null when the run carries another kernel kind, which is how the helpers below notice a word that
// does not fit the run.
template <class Kernel>
const Kernel* kernel_as(const KernelRun& run) {
  return std::get_if<Kernel>(&spec_of(run).value);
}

// The FP8 hardware scale range: words outside it cannot be encoded.
Word fp8_scale_word(std::int32_t scale) {
  if (scale < -32 || scale > 31) return std::unexpected(KernelAbiError{KernelAbiError::Fp8Scale{scale}});
  // Negative scales travel as two's complement: -3 becomes 0xFFFFFFFD.
  return static_cast<std::uint32_t>(scale);
}

// std::get throws for any other precision, so callers ask is_f8 first.
std::int32_t scale_exponent(const layout::Precision& p) {
  return std::get<layout::Precision::F8F143>(p.value).scale_exponent;
}

Word row_count(const KernelRun& run, std::uint32_t n) {
  const Extents& r = run.output.extents;
  // A last extent that is all padding would divide by zero.
  if (r.empty() || logical(r.back()) == 0) return mismatch();
  // With an unpadded last extent this is the number of rows: 4 x 8 gives 32 / 8 = 4.
  return n / logical(r.back());
}

Word softmax_split_rows(const KernelRun& run) {
  const auto* softmax = kernel_as<Spec::AttentionSoftmax>(run);
  if (softmax == nullptr) return mismatch();
  const auto rows = low::call::gemm_rows(run);
  if (!rows) return std::unexpected(rows.error());
  // Asks the cost estimate's own predicate, so the flag passed to the kernel and the estimate
  // follow one rule.
  return estimate::kernel::f16_softmax_split_rows(*rows, softmax->key_columns, softmax->padded_key_columns) ? 1u : 0u;
}

// The last extent of operand 0's view, read as `length`.
template <class Length>
Word input_width(const KernelRun& run, Length length) {
  const Extents* op0 = operand_extents(run, 0);
  if (op0 == nullptr || op0->empty()) return mismatch();
  return length(op0->back());
}

// The word's meaning depends on the source: a scale for FP8, otherwise packed row counts when a
// row-major source is written in left order, and 0 in the remaining cases.
Word cast_source_parameter(const KernelRun& run) {
  const auto* cast = kernel_as<Spec::Cast>(run);
  if (cast == nullptr) return mismatch();
  if (is_f8(cast->from)) return fp8_scale_word(scale_exponent(cast->from));
  if (is_f32(cast->from) || !row_major_into_amp_left(run)) return 0u;
  // The rows of a partially filled left-operand block: physical in the high
  // half, logical in the low half, when both fit and there is padding.
  const Extents* op0 = operand_extents(run, 0);
  if (op0 == nullptr || op0->size() < 2) return mismatch();
  const auto& rows = (*op0)[op0->size() - 2];
  const std::uint32_t p = physical(rows), l = logical(rows);
  // 12 logical rows in 16 physical ones give 0x0010000C. A physical count above 0xFFFF would spill
  // out of its half, so it yields 0, the same word as no padding.
  return l < p && p <= 0xFFFF ? (p << 16) | l : 0u;
}

Word cast_target_scale(const KernelRun& run) {
  const auto* cast = kernel_as<Spec::Cast>(run);
  if (cast == nullptr) return mismatch();
  return is_f8(cast->to) ? fp8_scale_word(scale_exponent(cast->to)) : Word(0u);
}

// How the F16 to FP8 cast blocks its output: the block-major column block,
// the rows of a left-operand output (0 for a single unpadded row copied as
// is), the width of a transposed left operand, or 16 for a transposed right one.
Word cast_output_block(const KernelRun& run, std::uint32_t n) {
  const auto* cast = kernel_as<Spec::Cast>(run);
  // Unlike the other cast helpers, this one answers 0 rather than a mismatch when the kernel is
  // not a cast.
  if (cast == nullptr || !is_f16(cast->from) || !is_f8(cast->to)) return 0u;
  const layout::ElementOrder& order = output_access(run).format.layout.order;
  if (is_row_major(order)) return 0u;
  std::uint32_t column_block = 0;
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&order.value)) {
    // The visitor is generic, so every block-major order needs a column_block member for this to
    // compile.
    column_block = std::visit([](const auto& o) -> std::uint32_t { return o.column_block; }, block->order.value);
    if (column_block == 0) return 0u;
  }
  if (is_amp(order, layout::AmpOrder::Output) || is_amp(order, layout::AmpOrder::TransposedOutput)) return 0u;

  const Extents& r = run.output.extents;
  if (r.empty() || physical(r.back()) == 0) return mismatch();
  const std::uint32_t d = physical(r.back());
  // An output of 3 x 64 has n = 192 and d = 64, hence 3 rows. In left order that is the block, and
  // check_fp8_cast then wants n to be a multiple of 32 * 3 = 96, which 192 is.
  const std::uint32_t rows = n / d;
  const bool amp_left = is_amp(order, layout::AmpOrder::Left);
  // A single row gives 0 only if operand 0 has as many physical elements as the output and neither
  // of its last two extents is padded. If the row extent is padded, control falls through and the
  // answer is rows, which is 1. A one-dimensional operand has no row extent to ask, so it is a
  // mismatch.
  if (amp_left && rows == 1) {
    const Extents* op0 = operand_extents(run, 0);
    if (op0 != nullptr && !op0->empty() && physical_product(*op0) == n && unpadded(op0->back())) {
      if (op0->size() == 1) return mismatch();
      if (unpadded((*op0)[op0->size() - 2])) return 0u;
    }
  }
  if (column_block != 0) return column_block;
  if (amp_left) return rows;
  if (is_amp(order, layout::AmpOrder::TransposedLeft)) return d;
  return 16u;
}

// Counts different things by case: all physical elements of operand 0 normally, but the width of
// one row when the cast pads into left order. There the logical width is used if it is a multiple
// of 4, else the physical one: 20 of 32 gives 20, while 18 of 20 gives 20.
Word cast_source_count(const KernelRun& run) {
  if (!row_major_into_amp_left(run)) return scalar_source_elements(run);
  return input_width(run, [](const auto& e) { return logical(e) % 4 == 0 ? logical(e) : physical(e); });
}

// Reads 0 unless the cast pads into left order; then it is the physical width that goes with the
// row width from cast_source_count.
Word cast_source_padding(const KernelRun& run) {
  if (!row_major_into_amp_left(run)) return 0u;
  return input_width(run, [](const auto& e) { return physical(e); });
}

// Every extent but the last counts towards the rows: 2 x 3 x 8 gives 48 / 8 = 6. The zero test
// guards that division.
Word input_rows(const KernelRun& run) {
  const Extents* op0 = operand_extents(run, 0);
  if (op0 == nullptr || op0->empty() || physical(op0->back()) == 0) return mismatch();
  const auto product = physical_product(*op0);
  if (!product) return overflow();
  return *product / physical(op0->back());
}

Word output_fp8_scale(const KernelRun& run) {
  const layout::Precision& out = output_access(run).format.precision;
  return is_f8(out) ? fp8_scale_word(scale_exponent(out)) : Word(0u);
}

// One field of the run's attention-merge kernel.
template <class Field>
Word merge_flag(const KernelRun& run, Field field) {
  // The field is a member pointer, so both merge words share the test for the kernel kind.
  const auto* merge = kernel_as<Spec::AttentionMerge>(run);
  if (merge == nullptr) return mismatch();
  return merge->*field ? 1u : 0u;
}

// Splits the byte count into blocks of 48 bytes, which are six 8-byte words, and the words left
// over. For 200 bytes that is 4 blocks and 25 % 6 = 1 tail word, and 4 * 48 + 8 is 200 again. A
// remainder below 8 bytes appears in neither word; check_element_count refuses such counts.
Word zero_fill_word(const KernelRun& run, bool tail) {
  const auto bytes = output_byte_count(run);
  if (!bytes) return bytes;
  return tail ? (*bytes / 8) % 6 : *bytes / 48;
}

// The second-to-last extent of the output view, read as `length`.
template <class Length>
Word row_axis(const KernelRun& run, Length length) {
  const Extents& r = run.output.extents;
  if (r.size() < 2) return mismatch();
  return length(r[r.size() - 2]);
}

// The last extent of the output view, read as `length`; an output without extents is a mismatch.
template <class Length>
Word output_width(const KernelRun& run, Length length) {
  const Extents& r = run.output.extents;
  if (r.empty()) return mismatch();
  return length(r.back());
}

// Multiplies all extents except the last two, so 2 x 3 x 8 x 16 gives 6. With two extents or fewer
// the span is empty and the result is 1.
Word input_batch(const KernelRun& run) {
  const Extents* op0 = operand_extents(run, 0);
  if (op0 == nullptr) return mismatch();
  const std::size_t leading = op0->size() > 2 ? op0->size() - 2 : 0;
  const auto product = physical_product(std::span(*op0).first(leading));
  if (!product) return overflow();
  return *product;
}

// Only three target orders have a code. Any other is refused rather than given a default, so a new
// order needs its own code here.
Word rearrange_target_code(const KernelRun& run) {
  const auto* rearrange = kernel_as<Spec::Rearrange>(run);
  if (rearrange == nullptr) return mismatch();
  const layout::ElementOrder& to = rearrange->to.order;
  if (is_amp(to, layout::AmpOrder::Left)) return 0u;
  if (is_amp(to, layout::AmpOrder::TransposedRight)) return 1u;
  const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&to.value);
  if (block != nullptr && std::holds_alternative<layout::BlockMajorOrder::Matrix>(block->order.value)) return 2u;
  return mismatch();
}

// Counts physical elements, padding included, and turns an overflow into an error.
Word operand_elements(const KernelRun& run, std::size_t index) {
  const Extents* op = operand_extents(run, index);
  if (op == nullptr) return mismatch();
  const auto product = physical_product(*op);
  if (!product) return overflow();
  return *product;
}

// `n` is the output's physical element count, handed in so that it is not computed again for each
// word. The switch has no default, which lets a compiler warn about an unhandled enumerator; the
// return after it covers values outside the enum.
Word scalar_word(const KernelRun& run, std::uint32_t n, ScalarValue value) {
  const Spec& spec = spec_of(run);
  switch (value) {
    case ScalarValue::ElementCount: return n;
    case ScalarValue::RowCount: return row_count(run, n);
    case ScalarValue::GemmRows: return low::call::gemm_rows(run);
    case ScalarValue::SoftmaxKeyColumns: {
      const auto* softmax = std::get_if<Spec::AttentionSoftmax>(&spec.value);
      if (softmax == nullptr) return mismatch();
      return softmax->key_columns;
    }
    case ScalarValue::SoftmaxSplitRows: return softmax_split_rows(run);
    case ScalarValue::ReductionPartials: {
      const auto* reduction = std::get_if<Spec::ReductionSum>(&spec.value);
      if (reduction == nullptr) return mismatch();
      // One less than the number of partials, cut to 16 bits: 4 partials give 3. Zero would wrap
      // to 65535, but check_element_count demands at least two.
      return static_cast<std::uint16_t>(reduction->partials - 1);
    }
    case ScalarValue::ApplyParts: {
      const auto* apply = std::get_if<Spec::LayerNormApply>(&spec.value);
      if (apply == nullptr) return mismatch();
      return apply->parts;
    }
    case ScalarValue::InputLogicalWidth: return input_width(run, [](const auto& e) { return logical(e); });
    case ScalarValue::InputPhysicalWidth: return input_width(run, [](const auto& e) { return physical(e); });
    case ScalarValue::GemmFp8Scale: {
      const auto* gemm = std::get_if<Spec::Gemm>(&spec.value);
      if (gemm == nullptr || !is_f8(gemm->multiply)) return mismatch();
      // The range check applies to the doubled exponent, so only exponents from -16 to 15 pass; 16
      // would give 32.
      return fp8_scale_word(2 * scale_exponent(gemm->multiply));
    }
    case ScalarValue::CastSourceParameter: return cast_source_parameter(run);
    case ScalarValue::CastTargetScale: return cast_target_scale(run);
    case ScalarValue::CastOutputBlock: return cast_output_block(run, n);
    case ScalarValue::CastSourceCount: return cast_source_count(run);
    case ScalarValue::CastSourcePadding: return cast_source_padding(run);
    case ScalarValue::InputRows: return input_rows(run);
    case ScalarValue::OutputFp8Scale: return output_fp8_scale(run);
    case ScalarValue::OutputAmpLeft:
      return is_amp(output_access(run).format.layout.order, layout::AmpOrder::Left) ? 1u : 0u;
    case ScalarValue::MergeInitial: return merge_flag(run, &Spec::AttentionMerge::initial);
    case ScalarValue::MergeFinal: return merge_flag(run, &Spec::AttentionMerge::final_block);
    case ScalarValue::ZeroBlocks: return zero_fill_word(run, false);
    case ScalarValue::ZeroTailWords: return zero_fill_word(run, true);
    case ScalarValue::RowAxisLogical: return row_axis(run, [](const auto& e) { return logical(e); });
    case ScalarValue::RowAxisPhysical: return row_axis(run, [](const auto& e) { return physical(e); });
    case ScalarValue::InputBatch: return input_batch(run);
    case ScalarValue::LogicalWidth: return output_width(run, [](const auto& e) { return logical(e); });
    case ScalarValue::PhysicalWidth: return output_width(run, [](const auto& e) { return physical(e); });
    case ScalarValue::RearrangeTargetCode: return rearrange_target_code(run);
    case ScalarValue::FirstOperandElements: return operand_elements(run, 0);
    case ScalarValue::SecondOperandElements: return operand_elements(run, 1);
  }
  return mismatch();
}

}  // namespace

std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(const KernelRun& run,
                                                                         const TileKernelAbi& abi) {
  // Runs even when no listed word needs the count, so an output beyond 32 bits always fails.
  const auto n = element_count(run);
  if (!n) return std::unexpected(n.error());
  std::vector<std::uint32_t> words;
  words.reserve(abi.scalars.size());
  for (const ScalarValue value : abi.scalars) {
    const Word word = scalar_word(run, *n, value);
    if (!word) return std::unexpected(word.error());
    words.push_back(*word);
  }
  return words;
}

std::expected<std::uint32_t, KernelAbiError> output_byte_count(const KernelRun& run) {
  // A zero fill states its size itself, so the output's extents and precision are not consulted.
  if (const auto* fill = kernel_as<Spec::FillZero>(run)) return fill->bytes;
  const auto n = element_count(run);
  if (!n) return n;
  // A count that fits 32 bits can still be too large in bytes: 2^31 elements of F16 take 2^32.
  const auto bytes = zur_common::checked_mul(*n, output_access(run).format.precision.element_size());
  if (!bytes) return overflow();
  return *bytes;
}

std::expected<std::uint32_t, KernelAbiError> scalar_source_elements(const KernelRun& run) {
  return operand_elements(run, 0);
}

}  // namespace zur_codegen::kernel::abi
