/*
 * Estimates the cycles one kernel takes on a tile, from its parameters, the geometries of its
 * operands and the geometry it writes. The written geometry is first reduced to elements, rows and
 * width; the kernel's type then selects a formula, either one of the helpers here or one shared
 * with other estimates. Some formulas also read operand shapes, and where an operand they cannot
 * do without is absent the answer is the largest 64-bit number. Work is rounded up to whole
 * rounds, so cost grows in steps rather than smoothly with the shape.
 */
#include "zur-codegen/estimate/primitive/kernel_cycles.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "zur-codegen/estimate/cycles/pack_geometry_cycles.hpp"
#include "zur-codegen/estimate/kernel/kernel_cost.hpp"
#include "zur-codegen/estimate/primitive/cast_cycles.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::primitive {

namespace {

using cycles::Geometry;
using zur_codegen::mid::layout::AmpOrder;
using zur_codegen::mid::layout::BlockMajorOrder;
using zur_codegen::mid::layout::ElementOrder;
using zur_codegen::mid::layout::Precision;
using zur_codegen::mid::op::TileKernelSpec;
using u64 = std::uint64_t;

// Saturating sums keep this value, so a total that includes such a kernel stays at the maximum.
constexpr u64 kUnpriceable = std::numeric_limits<u64>::max();

u64 add(u64 a, u64 b) { return zur_common::saturating_add(a, b); }
u64 mul(u64 a, u64 b) { return zur_common::saturating_mul(a, b); }
u64 ceil_div(u64 a, u64 b) { return zur_common::div_ceil(a, b); }

bool is_f8(const Precision& p) { return std::holds_alternative<Precision::F8F143>(p.value); }
bool is_f16(const Precision& p) { return std::holds_alternative<Precision::F16>(p.value); }
bool is_f32(const Precision& p) { return std::holds_alternative<Precision::F32>(p.value); }

std::optional<AmpOrder> amp_order(const ElementOrder& order) {
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) return amp->order;
  return std::nullopt;
}

// The figures of the written geometry the formulas read.
struct Figures {
  u64 elements;  // E
  u64 rows;      // R: all dimensions but the last; 1 below rank 2
  u64 width;     // W: the last dimension; 0 without dimensions
};

// A shape of 2 by 3 by 8 has 6 rows of width 8.
Figures figures_of(const Geometry& g) {
  const std::size_t rank = g.rank();
  return Figures{g.elements(), rank >= 2 ? g.widths(0, rank - 1) : 1, rank >= 1 ? g.dimension(rank - 1) : 0};
}

class Inputs {
 public:
  explicit Inputs(std::span<const std::optional<Geometry>> inputs) : inputs_(inputs) {}
  // An index past the end and an absent operand both give null, so the formulas need a single
  // test.
  const Geometry* get(std::size_t i) const {
    if (i >= inputs_.size() || !inputs_[i]) return nullptr;
    return &*inputs_[i];
  }
  // Counts the operands that have a geometry, which lets a formula refuse extra ones as well as
  // missing ones.
  std::size_t present() const {
    return static_cast<std::size_t>(std::count_if(inputs_.begin(), inputs_.end(), [](const auto& g) { return g.has_value(); }));
  }

 private:
  std::span<const std::optional<Geometry>> inputs_;
};

u64 fallback(const Figures& f) { return add(mul(10, f.elements), 11); }

u64 gemm_cycles(const TileKernelSpec::Gemm& gemm, const Inputs& inputs, const Geometry& g) {
  const ElementOrder& order = g.layout().order;
  // The rows are the product of all written dimensions but one: the last, or the last but one for
  // matrix block-major and the transposed left and output orders. A shape of 8 by 64 thus has 8
  // rows in the first case and 64 in the second.
  std::size_t excluded_from_end = 1;
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    excluded_from_end = std::holds_alternative<BlockMajorOrder::Matrix>(block->order.value) ? 2 : 1;
  } else if (auto amp = amp_order(order)) {
    excluded_from_end = (*amp == AmpOrder::TransposedLeft || *amp == AmpOrder::TransposedOutput) ? 2 : 1;
  }
  const std::size_t rank = g.rank();
  const std::size_t excluded = rank > excluded_from_end ? rank - excluded_from_end : 0;
  u64 rows = 1;
  for (std::size_t i = 0; i < rank; ++i) {
    if (i != excluded) rows = mul(rows, g.dimension(i));
  }

  // F8 multiplies take half as many inner steps: an inner block of 32 is one step of 16 for F8 and
  // two for the other precisions.
  const u64 inner = is_f8(gemm.multiply) ? ceil_div(gemm.inner_block, 2) : u64{gemm.inner_block};
  const u64 columns = gemm.output_columns;
  const Geometry* weights = inputs.get(1);
  // Without a geometry for the weights the kernel is priced as reading standard memory.
  const bool interleaved =
      weights != nullptr && weights->layout().memory_class == zur_codegen::mid::layout::MemoryClass::Zur21Interleaved;
  const u64 inner_steps = ceil_div(inner, 16);
  const u64 column_blocks = ceil_div(columns, 16);

  // Tested before the memory class, which therefore makes no difference to F32.
  if (is_f32(gemm.multiply)) {
    const u64 per = add(ceil_div(mul(mul(4, rows), columns), 4), ceil_div(mul(2126, column_blocks), 4));
    return add(mul(inner_steps, per), 294);
  }
  if (is_f16(gemm.multiply) && order.gemm_output_group()) {
    return kernel::f16_packed_gemm_cycles(rows, inner, columns, interleaved);
  }
  // With one inner step, 16 columns and 64 rows this gives 416 + 294 = 710 cycles, against 256 +
  // 266 + 294 = 816 by the standard formula below.
  if (interleaved) return add(mul(mul(inner_steps, column_blocks), add(mul(4, rows), 160)), 294);
  const u64 per = add(ceil_div(mul(rows, columns), 4), ceil_div(mul(1063, column_blocks), 4));
  return add(mul(inner_steps, per), 294);
}

// Rows and width of input 0 for the FP8 and moments formulas: the last
// dimension and the element count over it, both 0 without dimensions.
struct RowsOfWidth {
  u64 rows = 0;
  u64 width = 0;
};
RowsOfWidth rows_of_width(const Geometry& input) {
  if (input.rank() == 0) return {};
  const u64 width = *input.trailing_dimension(0);
  // Keeps the division below from a zero divisor; an empty row width counts as no rows at all.
  if (width == 0) return {};
  return {input.elements() / width, width};
}

// The shape comes from the input, but whether the left-operand order applies is read from the
// written geometry.
u64 fp8_cycles(bool gelu, const Inputs& inputs, const Geometry& g) {
  const Geometry* input = inputs.get(0);
  if (input == nullptr) return kUnpriceable;
  const RowsOfWidth shape = rows_of_width(*input);
  return kernel::fp8_elementwise_cycles(gelu, shape.rows, shape.width, amp_order(g.layout().order) == AmpOrder::Left);
}

u64 layer_norm_cycles(bool with_add, const Figures& f) {
  const u64 w = f.width;
  // Widths from 96 up that divide by 8 take the cheaper second term, while the first asks only for
  // a multiple of 4, so a width of 100 mixes both forms. Without the add, width 96 costs 354 + 180
  // + 1329 = 1863 cycles a row.
  const bool aligned = w >= 96 && w % 8 == 0;
  const u64 first = w % 4 == 0 ? add(mul(with_add ? 84 : 72, ceil_div(w, 24)), 66) : mul(with_add ? 72 : 60, ceil_div(w, 12));
  const u64 second = aligned ? add(mul(with_add ? 36 : 18, ceil_div(w, 48)), mul(with_add ? 48 : 36, ceil_div(w, 24)))
                             : mul(with_add ? 72 : 48, ceil_div(w, 12));
  const u64 base = aligned ? (with_add ? 1386 : 1329) : (with_add ? 1290 : 1200);
  return add(mul(f.rows, add(add(first, second), base)), 132);
}

u64 moments_cycles(bool with_add, const Inputs& inputs) {
  const Geometry* input = inputs.get(0);
  if (input == nullptr) return kUnpriceable;
  const RowsOfWidth shape = rows_of_width(*input);
  // h is the length of one input row, not a number of rows. At 96 a row costs 144 + 36 + 1080 =
  // 1260 cycles, and the add puts another 156 on top.
  const u64 h = shape.width;
  const u64 per_row = (h < 96 || h % 8 != 0) ? add(mul(48, ceil_div(h, 12)), 1080)
                                             : add(add(mul(36, ceil_div(h, 24)), mul(18, ceil_div(h, 48))), 1080);
  u64 cycles = add(mul(shape.rows, per_row), 126);
  if (with_add) cycles = add(cycles, mul(add(mul(24, ceil_div(h, 48)), 108), shape.rows));
  return cycles;
}

u64 add_cycles(const Inputs& inputs, const Geometry& g, const Figures& f) {
  if (!is_f16(g.precision())) return add(mul(3, f.elements), 11);
  const u64 e = f.elements;
  // An operand without a geometry is taken to be as large as the output, so it never counts as
  // broadcast.
  const u64 s = inputs.get(0) != nullptr ? inputs.get(0)->elements() : e;
  const u64 u = inputs.get(1) != nullptr ? inputs.get(1)->elements() : e;
  const u64 general = add(mul(54, ceil_div(e, 12)), 450);
  // Prices t passes over a block of m elements, with 234 cycles for each pass after the first. t
  // must be at least 1, or t - 1 would wrap.
  const auto tiled = [](u64 m, u64 t) { return add(add(mul(mul(24, ceil_div(m, 24)), t), 492), mul(234, t - 1)); };
  if (s == e && u == e) return e % 4 == 0 ? tiled(e, 1) : general;
  if (s != e && u != e) return general;
  // The size of the one operand that differs from the output. An operand of 24 elements spread
  // over 96 makes 4 passes, 96 + 492 + 702 = 1290 cycles, where two full operands take 588.
  // Capping at e gives a larger operand a single pass.
  const u64 m = std::min(s != e ? s : u, e);
  if (m > 0 && e % 4 == 0 && s % 4 == 0 && u % 4 == 0 && e % m == 0) return tiled(m, e / m);
  return general;
}

u64 attention_cycles(const Inputs& inputs) {
  const Geometry* query = inputs.get(0);
  const Geometry* key = inputs.get(1);
  const Geometry* value = inputs.get(2);
  if (query == nullptr || key == nullptr || value == nullptr || inputs.present() != 3) return kUnpriceable;
  const std::size_t r = query->rank();
  // Equal ranks of at least 2 are needed because the last two dimensions are read below.
  if (r < 2 || key->rank() != r || value->rank() != r) return kUnpriceable;
  // Each query row meets each key row once, over the query width and the value width together: 10
  // query rows, 20 key rows and two widths of 64 give 25,600, or 17,078 cycles.
  const u64 x = mul(mul(query->widths(0, r - 1), key->dimension(r - 2)),
                    add(query->dimension(r - 1), value->dimension(r - 1)));
  return add(ceil_div(mul(4, x), 6), 11);
}

u64 merge_cycles(const TileKernelSpec::AttentionMerge& merge, const Geometry& g, const Figures& f) {
  // Returns early because the fixed 222 cycles would otherwise be charged for no work.
  if (f.rows == 0) return 0;
  const u64 v = merge.value_dimension;
  const u64 f16 = is_f16(g.precision()) ? 1 : 0;
  const u64 last = merge.final_block ? 1 : 0;
  // For a value dimension of 64 in F16, an initial block that is not final comes to 16 + 160 + 27
  // = 203. Six rows then cost 6 * 203 + 222 = 1440 cycles.
  u64 per = 3 * (v / 16) + (v >= 16 ? 1 : 0) + 3 * f16;
  per = add(per, mul(ceil_div(v, 2), (merge.initial ? 4 : 6) + f16));
  per = add(per, merge.initial ? 27 + 3 * last : 34 + 5 * last);
  return add(mul(mul(6, ceil_div(f.rows, 6)), per), 222);
}

u64 cast_kernel_cycles(const TileKernelSpec::Cast& cast, const Inputs& inputs, const Geometry& g, const Figures& f) {
  const ElementOrder& order = g.layout().order;
  // t is the row width; a geometry without dimensions is one element wide. An
  // empty last dimension holds no elements and so counts no rows.
  const u64 t = g.rank() == 0 ? 1 : f.width;
  // Orders that set nothing below, row-major among them, keep 0 and so get the flat form of the
  // cast. The row count matters only from F16 to F8F143; the other casts ignore it.
  u64 rows = 0;
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    rows = std::visit([](const auto& sub) -> u64 { return sub.column_block; }, block->order.value);
  } else if (auto amp = amp_order(order)) {
    switch (*amp) {
      case AmpOrder::Left:
        rows = t == 0 ? 0 : f.elements / t;
        // A single row is flat only when the cast writes as many elements as it reads; if the
        // counts differ, or the input is unknown, it stays one row of panels.
        if (rows == 1 && inputs.get(0) != nullptr) rows = f.elements == inputs.get(0)->elements() ? 0 : 1;
        break;
      case AmpOrder::TransposedLeft:
        rows = t;
        break;
      case AmpOrder::TransposedRight:
        rows = 16;
        break;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        rows = 0;
        break;
    }
  }
  return cast_cycles(cast.from, cast.to, f.elements, rows);
}

u64 rearrange_cycles(const TileKernelSpec::Rearrange& rearrange, const Geometry& g, const Figures& f) {
  const bool row_major = std::holds_alternative<ElementOrder::RowMajor>(g.layout().order.value);
  // Only F16 going from the transposed left order to row-major has a formula of its own. A shape
  // of 2 by 24 by 16 takes 2 * 2 rounds of 820 cycles plus 300, so 3580.
  if (amp_order(rearrange.from.order) == AmpOrder::TransposedLeft && is_f16(g.precision()) && row_major &&
      g.rank() >= 2) {
    const std::size_t rank = g.rank();
    const u64 outer = g.widths(0, rank - 2);
    const u64 rows = g.dimension(rank - 2);
    const u64 columns = g.dimension(rank - 1);
    return add(mul(mul(outer, ceil_div(rows, 12)), add(mul(90, ceil_div(columns, 2)), 100)), 300);
  }
  // Other targets are priced by the order they are written in; what remains is row-major and takes
  // the general per-element rate.
  if (!row_major) return cycles::pack_geometry_cycles(g, f.elements);
  return fallback(f);
}

}  // namespace

u64 kernel_cycles(const TileKernelSpec& kernel, std::span<const std::optional<Geometry>> operand_geometries,
                  const Geometry& output) {
  const Inputs inputs(operand_geometries);
  const Geometry& g = output;
  const Figures f = figures_of(g);
  const Precision& precision = g.precision();
  return std::visit(
      [&](const auto& k) -> u64 {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TileKernelSpec::FillZero>) {
          return add(ceil_div(k.bytes, 48), 11);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::Gemm>) {
          return gemm_cycles(k, inputs, g);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::Gelu>) {
          if (is_f8(precision)) return fp8_cycles(true, inputs, g);
          if (is_f16(precision)) return kernel::f16_gelu_cycles(f.elements);
          return fallback(f);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::BiasGelu>) {
          // Prices one row on its own. The 330 cycles are taken off each row and added once at the
          // end, so they are not multiplied by the row count; the comparison keeps the subtraction
          // from wrapping.
          const u64 v = kernel::f16_gelu_cycles(f.rows == 0 ? 0 : f.elements / f.rows);
          return add(add(mul(f.rows, add(v > 330 ? v - 330 : 0, 40)), mul(2, f.elements)), 330);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::AddLayerNorm>) {
          return layer_norm_cycles(true, f);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::LayerNorm>) {
          if (is_f8(precision)) return fp8_cycles(false, inputs, g);
          return layer_norm_cycles(false, f);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::LayerNormMoments>) {
          return moments_cycles(false, inputs);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::AddLayerNormMoments>) {
          return moments_cycles(true, inputs);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::LayerNormApply>) {
          // Two rows of width 48 with one part cost 2 * (54 + 546) + 774 = 1974 cycles.
          const bool quads = f.width % 4 == 0;
          const u64 d = quads ? add(402, mul(72, ceil_div(f.width, 24))) : add(324, mul(60, ceil_div(f.width, 12)));
          const u64 e = quads ? 774 : 558;
          return add(mul(f.rows, add(mul(54, k.parts), d)), e);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::ReductionSum>) {
          // A single partial needs no summing. For 480 elements and 4 partials the line below
          // gives 60 * 17 + 282 = 1302 cycles.
          if (k.partials < 2 || f.elements == 0) return 0;
          return add(mul(mul(6, ceil_div(f.elements, 48)), 2 * u64{k.partials} + 9), 282);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::Add>) {
          return add_cycles(inputs, g, f);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::FlashAttention>) {
          return attention_cycles(inputs);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::AttentionSoftmax>) {
          return kernel::f16_softmax_cycles(f.rows, k.key_columns, k.padded_key_columns);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::AttentionMerge>) {
          return merge_cycles(k, g, f);
        } else if constexpr (std::is_same_v<K, TileKernelSpec::Cast>) {
          return cast_kernel_cycles(k, inputs, g, f);
        } else {
          // A kernel type added to the variant without a branch above stops the build here instead
          // of being priced as a rearrangement.
          static_assert(std::is_same_v<K, TileKernelSpec::Rearrange>);
          return rearrange_cycles(k, g, f);
        }
      },
      kernel.value);
}

}  // namespace zur_codegen::estimate::primitive
