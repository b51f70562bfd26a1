/*
 * Picks the call contract for a tile kernel: `tile_kernel_abi` visits the spec, and overload
 * resolution selects the `abi_of` for the alternative it holds. That overload reads the formats in
 * the requirements and combines an entry symbol, a pointer count and one of the constant word
 * lists below. Two negative outcomes are kept apart: a mismatch error gives no contract at all,
 * while `unavailable` still returns a full contract with its pointer count and words. The returned
 * spans and symbols refer to static data, so a contract may outlive the requirements it came from.
 */
#include "zur-codegen/kernel/abi/tile_kernel_abi.hpp"

#include <variant>

#include "zur-codegen/kernel/abi/run_shape.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::kernel::abi {
namespace {

namespace layout = mid::layout;
using Spec = mid::op::TileKernelSpec;
using low::call::KernelRequirements;
using Result = std::expected<TileKernelAbi, KernelAbiError>;
using S = ScalarValue;

// In each list the order is the order of the argument words, so moving an entry changes which
// value the kernel receives in that position.
constexpr std::span<const ScalarValue> kNoScalars{};
constexpr ScalarValue kZeroFill[] = {S::ZeroBlocks, S::ZeroTailWords};
constexpr ScalarValue kGemmFp8[] = {S::GemmFp8Scale};
constexpr ScalarValue kElementCount[] = {S::ElementCount};
constexpr ScalarValue kFp8Elementwise[] = {S::InputRows,      S::InputLogicalWidth,  S::OutputFp8Scale,
                                           S::OutputAmpLeft,  S::InputPhysicalWidth, S::PhysicalWidth};
// The first four words of `kFp8Elementwise`, without the two physical widths.
constexpr ScalarValue kFp8LayerNorm[] = {S::InputRows, S::InputLogicalWidth, S::OutputFp8Scale, S::OutputAmpLeft};
constexpr ScalarValue kRowsAndWidth[] = {S::RowCount, S::LogicalWidth};
constexpr ScalarValue kMoments[] = {S::RowCount, S::InputLogicalWidth};
// Takes its row count from `InputRows`, where `kMoments` uses `RowCount`.
constexpr ScalarValue kAddMoments[] = {S::InputRows, S::InputLogicalWidth};
constexpr ScalarValue kApply[] = {S::RowCount, S::LogicalWidth, S::ApplyParts};
constexpr ScalarValue kReduction[] = {S::ReductionPartials, S::ElementCount};
constexpr ScalarValue kAdd[] = {S::ElementCount, S::FirstOperandElements, S::SecondOperandElements};
constexpr ScalarValue kSoftmax[] = {S::GemmRows, S::SoftmaxKeyColumns, S::SoftmaxSplitRows};
constexpr ScalarValue kMerge[] = {S::MergeInitial, S::MergeFinal, S::GemmRows};
constexpr ScalarValue kFp8Cast[] = {S::ElementCount,    S::CastSourceParameter, S::CastTargetScale,
                                    S::CastOutputBlock, S::CastSourceCount,     S::CastSourcePadding};
constexpr ScalarValue kUnpack[] = {S::InputBatch, S::RowAxisLogical, S::RowAxisPhysical, S::LogicalWidth,
                                   S::PhysicalWidth};
constexpr ScalarValue kRearrange[] = {S::RowAxisLogical, S::RowAxisPhysical, S::RearrangeTargetCode,
                                      S::LogicalWidth,   S::PhysicalWidth,   S::InputBatch};

// The contract keeps only a view of `symbol`, so callers must pass text with static lifetime, such
// as the string literals used here.
TileKernelAbi fixed(std::string_view symbol, std::size_t pointers, std::span<const ScalarValue> scalars,
                    bool unavailable = false) {
  return TileKernelAbi{scalars, symbol, pointers, unavailable};
}
TileKernelAbi built(std::size_t pointers, std::span<const ScalarValue> scalars, bool unavailable = false) {
  return TileKernelAbi{scalars, std::nullopt, pointers, unavailable};
}

const layout::Precision& output_precision(const KernelRequirements& r) { return r.output.format.precision; }

Result abi_of(const Spec::FillZero&, const KernelRequirements&) { return fixed("fill_zero_u64", 0, kZeroFill); }

// Operand count is settled first, then the multiply precision decides the rest. An F16 multiply,
// or an F32 one on weights that are not interleaved, returns two pointers and no words without
// looking at the output format. Only an F8 multiply goes on to need F16 output and F16
// accumulation, and only it carries the scale word.
Result abi_of(const Spec::Gemm& gemm, const KernelRequirements& r) {
  if (r.inputs.size() != 2) return mismatch();
  if (is_f32(gemm.multiply) && gemm.weights == mid::op::GemmWeightLoad::Interleaved) return mismatch();
  if (!is_f8(gemm.multiply)) return built(2, kNoScalars);
  if (!is_f16(output_precision(r)) || gemm.accumulate != mid::op::AccumulationPrecision::F16) return mismatch();
  return built(2, kGemmFp8);
}

// The output format is tested first, so an F8 output selects `gelu_f8` whatever the input is. An
// F16 output needs exactly one input record, also F16 and in the same layout. Everything else,
// such as F32 output or F16 with differing layouts, gets an unavailable contract, not an error.
Result abi_of(const Spec::Gelu&, const KernelRequirements& r) {
  if (is_f8(output_precision(r))) return fixed("gelu_f8", 1, kFp8Elementwise);
  // The size test must stay ahead of `r.inputs[0]`, since short-circuiting is what keeps an empty
  // input list from being indexed.
  const bool same_format_f16 = is_f16(output_precision(r)) && r.inputs.size() == 1 &&
                               is_f16(r.inputs[0].format.precision) && r.inputs[0].format.layout == r.output.format.layout;
  if (same_format_f16) return fixed("gelu_tanh_approx_f16", 1, kElementCount);
  return fixed("unsupported_gelu", 1, kElementCount, true);
}

Result abi_of(const Spec::BiasGelu&, const KernelRequirements&) { return fixed("bias_gelu_f16", 2, kRowsAndWidth); }

Result abi_of(const Spec::AddLayerNorm&, const KernelRequirements&) {
  return fixed("add_layer_norm_f16", 4, kRowsAndWidth);
}

// An output that is neither F8 nor F16 still carries the `layer_norm_f16` symbol, so the symbol
// alone does not show that the kernel can be called; read `unavailable` too.
Result abi_of(const Spec::LayerNorm&, const KernelRequirements& r) {
  if (is_f8(output_precision(r))) return fixed("layer_norm_f8", 3, kFp8LayerNorm);
  return fixed("layer_norm_f16", 3, kRowsAndWidth, !is_f16(output_precision(r)));
}

Result abi_of(const Spec::LayerNormMoments&, const KernelRequirements&) {
  return fixed("layer_norm_moments", 1, kMoments);
}

Result abi_of(const Spec::AddLayerNormMoments&, const KernelRequirements&) {
  return fixed("add_layer_norm_moments", 2, kAddMoments);
}

Result abi_of(const Spec::LayerNormApply&, const KernelRequirements&) { return fixed("layer_norm_apply", 4, kApply); }

Result abi_of(const Spec::ReductionSum&, const KernelRequirements& r) {
  if (!is_f16(output_precision(r))) return mismatch();
  return fixed("reduce_sum_f16", 2, kReduction);
}

// Only F16 output is available. The F8 and F32 branches keep the same two pointers and three words
// but set the flag.
Result abi_of(const Spec::Add&, const KernelRequirements& r) {
  if (is_f8(output_precision(r))) return fixed("unsupported_f8_kernel", 2, kAdd, true);
  if (is_f16(output_precision(r))) return fixed("add_f16", 2, kAdd);
  return fixed("add_f32", 2, kAdd, true);
}

// Available when the output is F32 and no input differs from F16. With an empty input list the
// loop changes nothing, and the output alone decides.
Result abi_of(const Spec::FlashAttention&, const KernelRequirements& r) {
  bool available = is_f32(output_precision(r));
  for (const auto& input : r.inputs) available = available && is_f16(input.format.precision);
  return built(3, kNoScalars, !available);
}

Result abi_of(const Spec::AttentionSoftmax&, const KernelRequirements&) { return built(1, kSoftmax); }

// F16 output takes a third pointer and is available only for the final block; F32 output takes two
// and is available for any block. For example, a non-final F16 merge gives three pointers with
// `unavailable` set.
Result abi_of(const Spec::AttentionMerge& merge, const KernelRequirements& r) {
  const layout::Precision& out = output_precision(r);
  const bool unavailable = is_f8(out) || (is_f16(out) && !merge.final_block);
  return built(is_f16(out) ? 3 : 2, kMerge, unavailable);
}

// The entry symbol by (from, to); identity casts and F16 to F32 have no kernel.
std::pair<std::string_view, bool> cast_symbol(const layout::Precision& from, const layout::Precision& to) {
  // Rows are the source and columns the target, both in the order F8, F16, F32. This must match
  // the order of the alternatives in the precision variant, because the lookup uses raw variant
  // indices: F16 to F8 reads `kTable[1][0]`, which is `cast_f16_f8`. Reordering the variant would
  // silently select other kernels.
  static constexpr std::pair<std::string_view, bool> kTable[3][3] = {
      {{"cast_f8_f8", false}, {"cast_f8_f16", false}, {"cast_f8_f32", false}},
      {{"cast_f16_f8", false}, {"cast_identity", true}, {"cast_f16_f32", true}},
      {{"cast_f32_f8", false}, {"cast_f32_f16", false}, {"cast_identity", true}},
  };
  return kTable[from.value.index()][to.value.index()];
}

// F8 on either side selects the six-word list; otherwise one element count is enough. F8 to F32
// therefore passes six words and F32 to F16 passes one.
Result abi_of(const Spec::Cast& cast, const KernelRequirements&) {
  const auto [symbol, unavailable] = cast_symbol(cast.from, cast.to);
  const bool fp8 = is_f8(cast.from) || is_f8(cast.to);
  // The span is spelled out because the two arrays differ in length and have no common type of
  // their own.
  return fixed(symbol, 1, fp8 ? std::span<const ScalarValue>(kFp8Cast) : kElementCount, unavailable);
}

// Unpacking goes from a blocked or AMP order to row-major, and packing goes from row-major to one
// of three targets. A pair that fits neither, such as row-major to row-major, ends in the
// unavailable `rearrange` contract.
Result abi_of(const Spec::Rearrange& rearrange, const KernelRequirements&) {
  const layout::ElementOrder& from = rearrange.from.order;
  const layout::ElementOrder& to = rearrange.to.order;
  const bool unpack = is_row_major(to) && (std::holds_alternative<layout::ElementOrder::BlockMajor>(from.value) ||
                                           is_amp(from, layout::AmpOrder::TransposedLeft) ||
                                           is_amp(from, layout::AmpOrder::Output));
  if (unpack) return built(1, kUnpack);
  // Null when the target is not block-major, so the null test has to precede the read of
  // `block->order`.
  const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&to.value);
  const bool into_matrix = block != nullptr && std::holds_alternative<layout::BlockMajorOrder::Matrix>(block->order.value);
  const bool pack = is_row_major(from) &&
                    (is_amp(to, layout::AmpOrder::Left) || is_amp(to, layout::AmpOrder::TransposedRight) || into_matrix);
  if (pack) return built(1, kRearrange);
  return fixed("rearrange", 1, kNoScalars, true);
}

}  // namespace

std::expected<TileKernelAbi, KernelAbiError> tile_kernel_abi(const mid::op::TileKernelSpec& kernel,
                                                             const KernelRequirements& requirements) {
  // An alternative added to the spec without a matching `abi_of` overload fails to compile here.
  return std::visit([&](const auto& k) { return abi_of(k, requirements); }, kernel.value);
}

void write_debug(zur_common::DebugWriter& w, const TileKernelAbi& abi) {
  w.record("TileKernelAbi")
      .field("scalars", abi.scalars)
      .field("symbol", abi.symbol)
      .field("pointer_operands", abi.pointer_operands)
      .field("unavailable", abi.unavailable)
      .finish();
}

}  // namespace zur_codegen::kernel::abi
