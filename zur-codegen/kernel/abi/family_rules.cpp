/*
 * Holds a kernel run's extents against its access records and its kernel spec, and returns at the
 * first condition that fails. Shape and format faults come back as a bare requirement mismatch,
 * the divisibility rules for element counts name the symbol, the count and the divisor, and
 * products beyond 32 bits give an overflow error. Physical lengths are used where stored elements
 * matter, logical ones where only real values count. The checks share no state and do not call
 * each other; they lean on the readers of run_shape, whose null results are tested before use, and
 * the FP8 cast check also computes the run's scalar words.
 */
#include "zur-codegen/kernel/abi/family_rules.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "zur-codegen/kernel/abi/run_shape.hpp"
#include "zur-codegen/kernel/abi/scalar_values.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::kernel::abi {
namespace {

namespace layout = mid::layout;
using Spec = mid::op::TileKernelSpec;
using low::graph::KernelRun;

const layout::TensorFormat& output_format(const KernelRun& run) { return output_access(run).format; }

// Every operand's access record is F16 (and row-major when asked).
bool inputs_f16(const KernelRun& run, bool row_major) {
  // With no input records at all this holds, so callers that need operands test for them
  // separately.
  return std::ranges::all_of(run.metadata->requirements.inputs, [&](const low::call::KernelAccess& a) {
    return is_f16(a.format.precision) && (!row_major || is_row_major(a.format.layout.order));
  });
}

// The product of the logical lengths, wrapping as the statistics kernels compute it.
std::uint32_t wrapping_logical_product(const Extents& extents) {
  std::uint32_t product = 1;
  for (const auto& e : extents) product *= logical(e);
  return product;
}

// Gives none on overflow instead of wrapping. Comparing none with a number is unequal, so a caller
// using `!=` reports an overflow as a mismatch.
std::optional<std::uint64_t> logical_product(const Extents& extents) {
  std::uint64_t product = 1;
  for (const auto& e : extents) {
    const auto next = zur_common::checked_mul<std::uint64_t>(product, logical(e));
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

// The symbol is copied into the error, which therefore may outlive the view passed in.
Check unsupported_count(std::string_view symbol, std::uint32_t count, std::uint32_t divisor) {
  return std::unexpected(
      KernelAbiError{KernelAbiError::UnsupportedElementCount{std::string(symbol), count, divisor}});
}

}  // namespace

// Both the run and its requirements must already hold at least one extra output, because front()
// is taken without a test. Operand 0 is the reference: the second operand and the sums have to
// repeat its extents and its format.
Check check_moments_operands(const KernelRun& run) {
  const Extents* op0 = operand_extents(run, 0);
  const Extents* op1 = operand_extents(run, 1);
  const auto* a0 = operand_access(run, 0);
  const auto* a1 = operand_access(run, 1);
  if (op0 == nullptr || op1 == nullptr || a0 == nullptr || a1 == nullptr) return mismatch();
  if (*op0 != *op1 || run.extra_outputs.front().extents != *op0) return mismatch();
  const auto& sums = run.metadata->requirements.extra_outputs.front();
  if (sums.format != a0->format || a1->format != a0->format) return mismatch();
  return {};
}

// Serves two kernels from one row count. For an operand of 6 x 8, total is 48 and rows is 6, so a
// statistics output needs 12 elements, while an apply run with 2 parts needs 24 in operand 3. The
// zero test on the width also guards the division below.
Check check_layer_norm_statistics(const KernelRun& run) {
  const Extents* op0 = operand_extents(run, 0);
  const auto* a0 = operand_access(run, 0);
  if (op0 == nullptr || op0->empty() || a0 == nullptr) return mismatch();
  const std::uint32_t total = wrapping_logical_product(*op0);
  const std::uint32_t width = logical(op0->back());
  if (width == 0 || width % 4 != 0 || !unpadded(op0->back())) return mismatch();
  if (!is_f16(a0->format.precision) || !is_row_major(a0->format.layout.order)) return mismatch();
  if (!is_row_major(output_format(run).layout.order)) return mismatch();
  // Two statistics per row; the rows never overflow in 64 bits.
  const std::uint64_t rows = total / width;

  if (const auto* apply = std::get_if<Spec::LayerNormApply>(&run.metadata->kernel.value)) {
    const auto* a1 = operand_access(run, 1);
    const auto* a2 = operand_access(run, 2);
    const auto* a3 = operand_access(run, 3);
    const Extents* op3 = operand_extents(run, 3);
    if (apply->parts == 0 || !is_f16(output_format(run).precision)) return mismatch();
    if (a1 == nullptr || a2 == nullptr || a3 == nullptr || op3 == nullptr || op3->empty()) return mismatch();
    if (!is_f16(a1->format.precision) || !is_f16(a2->format.precision) || !is_f32(a3->format.precision)) {
      return mismatch();
    }
    // One pair of statistics per row and part. The row count is 64 bits wide, so the product is
    // formed in 64 bits, and an overflowing operand product is none and fails here.
    if (logical_product(*op3) != rows * apply->parts * 2) return mismatch();
    return {};
  }
  if (!is_f32(output_format(run).precision) || run.output.extents.empty()) return mismatch();
  const auto n = element_count(run);
  if (!n) return std::unexpected(n.error());
  if (*n != rows * 2) return mismatch();
  return {};
}

// Leading extents must agree in physical length; only the last one may grow, and only when the
// output is in left order. The scalar words are computed first, so an error in any of them is
// returned before the shapes are looked at.
Check check_fp8_cast(const KernelRun& run, const TileKernelAbi& abi) {
  const auto words = scalar_values(run, abi);
  if (!words) return std::unexpected(words.error());
  // The index is a position in abi.scalars, so the cast's list must keep this word fourth; at()
  // throws when the list is shorter.
  const std::uint32_t block = words->at(3);  // the cast output block
  const auto* a0 = operand_access(run, 0);
  const Extents* op0 = operand_extents(run, 0);
  if (a0 == nullptr || op0 == nullptr) return mismatch();
  const bool padded_left = row_major_into_amp_left(run);
  const layout::ElementOrder& out = output_format(run).layout.order;
  if (!padded_left && a0->format.layout.order != out) return mismatch();

  const Extents& r = run.output.extents;
  if (op0->size() != r.size()) return mismatch();
  const bool amp_left = is_amp(out, layout::AmpOrder::Left);
  for (std::size_t i = 0; i < r.size(); ++i) {
    const std::uint32_t in = physical((*op0)[i]), written = physical(r[i]);
    if (i + 1 < r.size() || !amp_left) {
      if (in != written) return mismatch();
    } else if (padded_left) {
      // A row-major source may be narrower than what is written: 20 elements can become 32. The
      // multiple of 32 is demanded after the loop.
      if (in % 4 != 0 || in > written) return mismatch();
    } else if (in % 32 != 16 || std::uint64_t{written} != std::uint64_t{in} + 16) {
      return mismatch();
    }
  }
  // The rank test comes first because the loop does not run for rank zero and back() needs an
  // element.
  if (padded_left && (r.empty() || physical(r.back()) % 32 != 0 || physical(op0->back()) % 4 != 0)) {
    return mismatch();
  }
  if (block != 0) {
    // This bound keeps 32 * block within 32 bits: 0x7FFFFFF * 32 is 0xFFFFFFE0. A block of 16 then
    // asks for a multiple of 512 elements.
    if (block > 0x7FFFFFF) return overflow();
    const auto n = element_count(run);
    if (!n) return std::unexpected(n.error());
    if (*n % (32 * block) != 0) return mismatch();
  }
  return {};
}

Check check_fp8_elementwise(const KernelRun& run) {
  const Extents* op0 = operand_extents(run, 0);
  const Extents& r = run.output.extents;
  if (op0 == nullptr || op0->empty() || r.empty()) return mismatch();
  std::uint64_t width = physical(op0->back());
  if (width == 0 || width % 4 != 0 || !unpadded(op0->back())) return mismatch();
  const layout::ElementOrder& out = output_format(run).layout.order;
  if (is_amp(out, layout::AmpOrder::Left)) {
    // Rounds up to a multiple of 32, so an input width of 20 needs an output width of 32. The
    // 64-bit type keeps the addition from wrapping near the top of the range.
    width = (width + 31) / 32 * 32;
  } else if (!is_row_major(out)) {
    return mismatch();
  }
  if (physical(r.back()) != width || op0->size() != r.size()) return mismatch();
  // Relies on the equal ranks tested just before; otherwise the second range could be too short.
  if (!std::equal(op0->begin(), op0->end() - 1, r.begin())) return mismatch();
  if (!inputs_f16(run, true)) return mismatch();
  return {};
}

Check check_f16_layer_norm(const KernelRun& run) {
  const Extents& r = run.output.extents;
  if (r.empty()) return mismatch();
  const std::uint32_t width = logical(r.back());
  if (width == 0 || width % 2 != 0 || !unpadded(r.back())) return mismatch();
  if (!inputs_f16(run, false) || !is_row_major(output_format(run).layout.order)) return mismatch();
  return {};
}

Check check_add(const KernelRun& run) {
  const Extents& r = run.output.extents;
  for (std::size_t i = 0; i < run.operands.size(); ++i) {
    const Extents* op = operand_extents(run, i);
    if (op == nullptr || op->size() > r.size()) return mismatch();
    // Aligned with the output's trailing extents; leading extents of one
    // element broadcast.
    const std::size_t offset = r.size() - op->size();
    // An operand made only of ones is used up by the skip and accepted. Against an output of 4 x 6
    // x 8, an operand of 1 x 8 passes, but 6 x 1 fails, because its 1 comes after a longer extent
    // and is compared with 8.
    std::size_t j = 0;
    while (j < op->size() && physical((*op)[j]) == 1) ++j;
    for (; j < op->size(); ++j) {
      const std::uint32_t length = physical((*op)[j]);
      if (length == 0 || length != physical(r[offset + j])) return mismatch();
    }
  }
  return {};
}

Check check_row_operands(const KernelRun& run) {
  const Extents& r = run.output.extents;
  if (r.empty()) return mismatch();
  const std::uint32_t width = logical(r.back());
  if (width == 0 || width % 2 != 0) return mismatch();
  const layout::TensorFormat& out = output_format(run);
  if (!is_f16(out.precision) || !is_row_major(out.layout.order) || !inputs_f16(run, false)) return mismatch();
  const Extents* op0 = operand_extents(run, 0);
  const Extents* op1 = operand_extents(run, 1);
  if (op0 == nullptr || op1 == nullptr || *op0 != r) return mismatch();
  if (std::holds_alternative<Spec::AddLayerNorm>(run.metadata->kernel.value)) {
    if (*op1 != r) return mismatch();
    return {};
  }
  // The bias holds one value per column.
  const auto bias = physical_product(*op1);
  // The bias may have any rank as long as its product is the width: for an output of 4 x 8, both 8
  // and 1 x 8 pass.
  if (!bias) return overflow();
  if (*bias != width) return mismatch();
  return {};
}

// Kernels other than the three tested here pass unchecked, as does a GELU that writes FP8.
Check check_element_count(const KernelRun& run, const TileKernelAbi& abi) {
  const Spec& spec = run.metadata->kernel;
  if (std::holds_alternative<Spec::Gelu>(spec.value) && !is_f8(output_format(run).precision)) {
    const auto n = element_count(run);
    if (!n) return std::unexpected(n.error());
    if (*n % 2 != 0) return unsupported_count(abi.symbol.value_or(""), *n, 2);
    return {};
  }
  if (std::holds_alternative<Spec::FillZero>(spec.value)) {
    const auto bytes = output_byte_count(run);
    if (!bytes) return std::unexpected(bytes.error());
    if (*bytes % 8 != 0) return unsupported_count("fill_zero_u64", *bytes, 8);
    return {};
  }
  if (const auto* reduction = std::get_if<Spec::ReductionSum>(&spec.value)) {
    const auto n = element_count(run);
    if (!n) return std::unexpected(n.error());
    // Fewer than two partials gives the same error, even when the count itself divides by 8.
    if (*n % 8 != 0 || reduction->partials < 2) return unsupported_count("reduce_sum_f16", *n, 8);
  }
  return {};
}

}  // namespace zur_codegen::kernel::abi
