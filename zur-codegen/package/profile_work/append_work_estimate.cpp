/*
 * Estimates the cycles of useful and of padded work for a list of kernel items and appends both
 * sums with a text naming their basis. Each run is first reduced to a RunShape; kernel_estimate
 * then picks a rule by the kernel's spec and returns either a rate per output element or finished
 * totals, which append_work_estimate adds up. The result is all or nothing: one item that is no
 * kernel or has no rule leaves the metadata untouched.
 */
#include "zur-codegen/package/profile_work/append_work_estimate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "zur-codegen/estimate/kernel/kernel_cost.hpp"
#include "zur-codegen/package/profile_work/estimate_number_text.hpp"

namespace zur_codegen::package::profile_work {

namespace {

using mid::layout::Precision;
using mid::layout::ShardExtent;
using Spec = mid::op::TileKernelSpec;

// One item's share of the estimate: per element (t over the logical and the
// padded elements) or given whole.
struct ItemEstimate {
  // When set, the two totals below are ignored and the rate is multiplied by the run's output
  // elements.
  std::optional<double> per_element;
  double useful = 0;
  double physical = 0;
  const char* basis = "";
};

bool is_f8(const Precision& p) { return std::holds_alternative<Precision::F8F143>(p.value); }
bool is_f16(const Precision& p) { return std::holds_alternative<Precision::F16>(p.value); }
bool is_f32(const Precision& p) { return std::holds_alternative<Precision::F32>(p.value); }

// Products wrap: tile shards stay far below 2^64 elements.
std::uint64_t logical_elements(const std::vector<ShardExtent>& extents) {
  std::uint64_t count = 1;
  // An end at or before the start counts as 0 rather than wrapping to a huge length.
  for (const ShardExtent& e : extents) count *= e.logical_end > e.start ? std::uint64_t{e.logical_end - e.start} : 0;
  return count;
}

// Runs to the padded end: an extent from 0 with logical end 10 and physical end 16 counts 16 here
// and 10 in logical_elements.
std::uint64_t physical_elements(const std::vector<ShardExtent>& extents) {
  std::uint64_t count = 1;
  for (const ShardExtent& e : extents) count *= e.physical_end > e.start ? std::uint64_t{e.physical_end - e.start} : 0;
  return count;
}

// What the rules read of one kernel run.
struct RunShape {
  Precision output;
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  // Padded row length of the first operand's first view.
  std::uint64_t row = 0;
  // Logical elements of the first operand's first view.
  std::uint64_t first_view_logical = 0;
  bool wide = false;
  bool half4 = false;
};

RunShape run_shape(const low::graph::KernelRun& run) {
  RunShape shape{.output = run.metadata->requirements.output.format.precision};
  shape.logical = logical_elements(run.output.extents);
  shape.physical = physical_elements(run.output.extents);
  // Without a first view, row and first_view_logical stay 0, and the moments rules then yield 0
  // cycles.
  if (!run.operands.empty() && !run.operands.front().views.empty()) {
    const auto& view = run.operands.front().views.front();
    shape.first_view_logical = logical_elements(view.extents);
    if (!view.extents.empty()) {
      const ShardExtent& last = view.extents.back();
      shape.row = last.physical_end > last.start ? last.physical_end - last.start : 0;
    }
  }
  // Rows of 96 and 104 are wide, one of 100 is not.
  shape.wide = shape.row >= 96 && shape.row % 8 == 0;
  // A row of 0 passes this test but not the one for wide. An F8 output never sets it, whatever its
  // row length.
  shape.half4 = is_f16(shape.output) && shape.row % 4 == 0;
  return shape;
}

ItemEstimate per_element(double t, const char* basis) { return {t, 0, 0, basis}; }
ItemEstimate whole(double useful, double physical, const char* basis) { return {std::nullopt, useful, physical, basis}; }

std::optional<ItemEstimate> softmax_estimate(const Spec::AttentionSoftmax& spec, const RunShape& shape) {
  const std::uint64_t k = spec.key_columns;
  // One output row spans the padded key columns plus 16: with 48 padded columns the pitch is 64,
  // and 640 elements make 10 rows. The added 16 also keeps the divisor above zero.
  const std::uint64_t pitch = std::uint64_t{spec.padded_key_columns} + 16;
  const std::uint64_t logical_rows = shape.logical / pitch;
  const std::uint64_t physical_rows = shape.physical / pitch;
  const bool split = estimate::kernel::f16_softmax_split_rows(physical_rows, spec.key_columns, spec.padded_key_columns);
  const std::uint64_t tail = split ? 15 : 5;
  const std::uint64_t base = 29 * (k / 16);
  const std::uint64_t useful = logical_rows * (base + 4 * (k % 16) + tail);
  // Columns left over after the blocks of 16 are rounded up to pairs here but counted singly in
  // the useful sum. For k = 19 without a split, a row costs 29 + 12 + 5 = 46 useful and 29 + 16 +
  // 5 = 50 physical; a split adds 10 to both.
  const std::uint64_t physical = physical_rows * (base + 8 * ((k % 16 + 1) / 2) + tail);
  return whole(static_cast<double>(useful), static_cast<double>(physical),
               "softmax: arithmetic/conversion issue slots, excluding loads and row addressing");
}

std::optional<ItemEstimate> cast_estimate(const Spec::Cast& spec) {
  if (is_f8(spec.from) && is_f16(spec.to)) return per_element(0.25, "one vector conversion / 4 elements");
  if (is_f16(spec.from) && is_f8(spec.to)) return per_element(0.125, "one vector conversion / 8 elements");
  if ((is_f16(spec.from) && is_f32(spec.to)) || (is_f32(spec.from) && is_f16(spec.to))) {
    return per_element(0.5, "one vector conversion / 2 elements");
  }
  // Any other pair of precisions, such as F32 to F8, has no rule and so suppresses the estimate
  // for the whole item list.
  return std::nullopt;
}

std::optional<ItemEstimate> kernel_estimate(const low::graph::KernelRun& run, const RunShape& shape) {
  const Precision& p = shape.output;
  // a and h are rates shared by the layernorm rules below. A wide F16 run with half4 costs 0.875 +
  // 1.5 = 2.375 per element in LayerNorm; with neither it costs 4.0.
  const double a = shape.wide ? 0.875 : 2.0;
  const double h = shape.half4 ? 1.5 : 2.0;
  return std::visit(
      [&](const auto& spec) -> std::optional<ItemEstimate> {
        using T = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<T, Spec::FillZero>) {
          if (!spec.padding_only) return std::nullopt;
          // Zero is a real estimate that joins the sums, unlike nullopt, which discards them.
          return whole(0, 0, "padding initialization: no useful tensor work");
        } else if constexpr (std::is_same_v<T, Spec::Gemm>) {
          if (!run.flops) return std::nullopt;
          // The first FLOP count feeds the useful sum and the second the physical one. At F16,
          // 12800 FLOPs give 12800 / 128 = 100 cycles; a precision other than F8 and F16 is
          // divided by 32.
          const double peak = is_f8(spec.multiply) ? 256.0 : is_f16(spec.multiply) ? 128.0 : 32.0;
          return whole(static_cast<double>(run.flops->first) / peak, static_cast<double>(run.flops->second) / peak,
                       "AMP FLOPs / ZUR21 peak");
        } else if constexpr (std::is_same_v<T, Spec::Gelu>) {
          return per_element(is_f8(p) ? 3.5 : 3.0, "GeLU arithmetic and optional FP8 conversion");
        } else if constexpr (std::is_same_v<T, Spec::BiasGelu>) {
          return per_element(3.25, "bias add and GeLU arithmetic");
        } else if constexpr (std::is_same_v<T, Spec::AddLayerNorm>) {
          return per_element(h + (shape.wide ? 1.375 : 3.0) + (shape.half4 ? 0.25 : 0.5),
                             "residual add and layernorm arithmetic");
        } else if constexpr (std::is_same_v<T, Spec::LayerNorm>) {
          return per_element(a + h + (is_f8(p) ? 0.5 : 0.0),
                             "layernorm: FP32 statistics/normalization and affine arithmetic");
        } else if constexpr (std::is_same_v<T, Spec::LayerNormMoments> ||
                             std::is_same_v<T, Spec::AddLayerNormMoments>) {
          const double extra = std::is_same_v<T, Spec::AddLayerNormMoments> ? 0.25 : 0.0;
          // Charged on the logical elements of the first operand's first view, not on the output,
          // and equal in both sums, so padding adds nothing. 960 elements in wide rows cost 840
          // cycles, or 1080 with the residual add.
          const double cycles = (a + extra) * static_cast<double>(shape.first_view_logical);
          return whole(cycles, cycles, "layernorm: FP32 sum and centered squares, including vector accumulation");
        } else if constexpr (std::is_same_v<T, Spec::LayerNormApply>) {
          return per_element(h, "layernorm: normalization and affine arithmetic");
        } else if constexpr (std::is_same_v<T, Spec::ReductionSum>) {
          if (!is_f16(p) && !is_f32(p)) return std::nullopt;
          // n partials take n - 1 additions, and the zero case is split off so the subtraction
          // cannot go below zero. 4 partials at F16 give 3 / 4 = 0.75 per element.
          const double added = spec.partials == 0 ? 0.0 : static_cast<double>(spec.partials - 1);
          return per_element(added / (is_f16(p) ? 4.0 : 2.0), "vector reduction add issue slots");
        } else if constexpr (std::is_same_v<T, Spec::Add>) {
          if (!is_f16(p) && !is_f32(p)) return std::nullopt;
          return per_element(is_f16(p) ? 0.25 : 0.5, "vector add issue slots");
        } else if constexpr (std::is_same_v<T, Spec::AttentionSoftmax>) {
          return softmax_estimate(spec, shape);
        } else if constexpr (std::is_same_v<T, Spec::Cast>) {
          return cast_estimate(spec);
        } else if constexpr (std::is_same_v<T, Spec::Rearrange>) {
          // Two issue slots move 8 bytes, that is 8 F8, 4 F16 or 2 F32 elements, which gives 0.25,
          // 0.5 and 1.0.
          return per_element(is_f8(p) ? 0.25 : is_f16(p) ? 0.5 : 1.0,
                             "dense copy baseline: 8-byte load + store / 2 issue slots");
        } else {
          // FlashAttention and AttentionMerge have no rule.
          return std::nullopt;
        }
      },
      run.metadata->kernel.value);
}

}  // namespace

void append_work_estimate(std::vector<zur_package::ProfileMetadata>& metadata,
                          std::span<const low::TileWorkRef> items) {
  double useful = 0;
  double physical = 0;
  // Still null after the loop only for an empty item list, which then adds no metadata.
  const char* basis = nullptr;
  for (const low::TileWorkRef& item : items) {
    const auto* kernel = std::get_if<low::TileWorkRef::Kernel>(&item.value);
    if (kernel == nullptr) return;
    const RunShape shape = run_shape(*kernel->run);
    const auto estimate = kernel_estimate(*kernel->run, shape);
    // Leaving here is harmless to the metadata, because nothing is appended before the loop has
    // finished.
    if (!estimate) return;
    if (estimate->per_element) {
      // A rate of 3.0 over 100 logical and 112 padded elements adds 300 and 336 cycles.
      useful += *estimate->per_element * static_cast<double>(shape.logical);
      physical += *estimate->per_element * static_cast<double>(shape.physical);
    } else {
      useful += estimate->useful;
      physical += estimate->physical;
    }
    // The last item's text wins. Equal kernels share one text, so for a merged run it stands for
    // all of them.
    basis = estimate->basis;
  }
  if (basis == nullptr) return;
  metadata.push_back({"usefulCycles", estimate_number_text(useful)});
  metadata.push_back({"physicalWorkCycles", estimate_number_text(physical)});
  metadata.push_back({"workEstimateBasis", basis});
}

}  // namespace zur_codegen::package::profile_work
