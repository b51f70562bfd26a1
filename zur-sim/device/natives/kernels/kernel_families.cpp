/*
 * Runs the non-GEMM kernels on tile memory and returns the cycles they cost or the violation that
 * stops them. run_kernel_family picks a function by family; it takes the shape from the call's
 * scalars and the job's defines, registers its operands with a CallMemory, and passes the charge
 * and a compute lambda to guarded. guarded checks the registered ranges before the lambda reads
 * copies of the inputs, computes into a local vector and writes back only on success. A refused
 * shape therefore leaves tile memory unchanged, just as a broken contract does. The charges do not
 * depend on operand values.
 */
#include "zur-sim/device/natives/kernels/kernel_families.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <vector>

#include "zur-codegen/estimate/kernel/kernel_cost.hpp"
#include "zur-sim/device/cycle_costs.hpp"
#include "zur-sim/device/natives/kernels/add.hpp"
#include "zur-sim/device/natives/kernels/attention.hpp"
#include "zur-sim/device/natives/kernels/cast.hpp"
#include "zur-sim/device/natives/kernels/gelu.hpp"
#include "zur-sim/device/natives/kernels/kernel_cycles.hpp"
#include "zur-sim/device/natives/kernels/layer_norm.hpp"
#include "zur-sim/device/natives/kernels/layer_norm_moments.hpp"
#include "zur-sim/device/natives/kernels/rearrange.hpp"
#include "zur-sim/device/natives/kernels/reduce_sum.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

using zur_codegen::estimate::kernel::f16_gelu_cycles;
using zur_codegen::estimate::kernel::f16_softmax_cycles;
using zur_codegen::estimate::kernel::fp8_elementwise_cycles;
using Outcome = std::expected<std::uint64_t, ContractViolation>;

std::uint64_t up(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// One typed operand of a call: where it lies and how many elements it has.
template <class T>
struct Operand {
  std::uint32_t address = 0;
  std::uint64_t count = 0;
  MemoryRange range() const { return {address, count * sizeof(T)}; }
};

// The memory of one call: every operand is checked before anything is read,
// so a broken contract leaves memory untouched.
class CallMemory {
 public:
  explicit CallMemory(TileMemory& memory) : memory_(memory) {}

  template <class T>
  Operand<T> operand(std::uint32_t address, std::uint64_t count) {
    Operand<T> o{address, count};
    // Registration is what gets an operand checked. An Operand built directly, as the kernels do
    // for an absent residual, never reaches check and must not be read or written.
    ranges_.push_back(o.range());
    return o;
  }
  std::optional<ContractViolation> check() const { return check_operands(ranges_, kKernelAlignment); }

  template <class T>
  std::vector<T> read(const Operand<T>& o) const {
    // The values are a copy, so an output that overlaps an input cannot disturb the arithmetic.
    std::vector<T> values(o.count);
    memory_.read(o.address, std::span(reinterpret_cast<std::uint8_t*>(values.data()), o.count * sizeof(T)));
    return values;
  }
  template <class T>
  void write(const Operand<T>& o, const std::vector<T>& values) {
    // Copies o.count elements whatever the vector's length, so the vector must hold at least that
    // many.
    memory_.write(o.address, std::span(reinterpret_cast<const std::uint8_t*>(values.data()), o.count * sizeof(T)));
  }

 private:
  TileMemory& memory_;
  std::vector<MemoryRange> ranges_;
};

ContractViolation shape_fault(const KernelJob& job, const ShapeError& error) {
  return ContractViolation{zur_driver::TileException::InvalidInstruction,
                           fmt::format("kernel {} refuses its shape: {}", family_name(job.family), error.message())};
}

// Keeps the low eight bits as a signed exponent: 0xFFFFFFFE and 0x000000FE both give -2.
std::int8_t scale_word(std::uint32_t word) { return static_cast<std::int8_t>(static_cast<std::int32_t>(word)); }

// Runs `compute` on the read operands once the contract holds; `compute`
// returns the arithmetic's result.
template <class Compute>
Outcome guarded(const KernelJob& job, CallMemory& memory, std::uint64_t cycles, Compute&& compute) {
  // The contract comes first because compute reads and writes tile memory. The caller has already
  // worked out cycles by now, so the cost formulas run even for shapes that are about to be
  // refused and must cope with zeros themselves.
  if (auto violation = memory.check()) return std::unexpected(*violation);
  if (auto done = compute(); !done) return std::unexpected(shape_fault(job, done.error()));
  return cycles;
}

// The layer-norm rule of the estimates, with `add` for the residual form.
std::uint64_t layer_norm_cycles(std::uint64_t rows, std::uint64_t w, bool add) {
  // Widths of at least 96 that are multiples of 8 get a cheaper second term but a higher base. One
  // row of width 96 without residual: first is 72 * 4 + 66 = 354, second is 18 * 2 + 36 * 4 = 180
  // and base is 1329, so the total is 1863 + 132 = 1995.
  const bool aligned = w >= 96 && w % 8 == 0;
  const std::uint64_t first = w % 4 == 0 ? (add ? 84 : 72) * up(w, 24) + 66 : (add ? 72 : 60) * up(w, 12);
  const std::uint64_t second = aligned ? (add ? 36 : 18) * up(w, 48) + (add ? 48 : 36) * up(w, 24)
                                       : (add ? 72 : 48) * up(w, 12);
  const std::uint64_t base = aligned ? (add ? 1386 : 1329) : (add ? 1290 : 1200);
  return rows * (first + second + base) + 132;
}

std::uint64_t moments_cycles(std::uint64_t rows, std::uint64_t h) {
  // Splits the widths as layer_norm_cycles does: one row of 24 costs 96 + 1080 + 126 = 1302, one
  // row of 96 costs 144 + 36 + 1080 + 126 = 1386.
  const std::uint64_t bs = h < 96 || h % 8 != 0 ? 48 * up(h, 12) + 1080 : 36 * up(h, 24) + 18 * up(h, 48) + 1080;
  return rows * bs + 126;
}

std::uint64_t add_cycles(std::uint64_t e, std::uint64_t s, std::uint64_t u) {
  const std::uint64_t general = 54 * up(e, 12) + 450;
  // Prices t repeats of an m-element run: 96 outputs with one operand of 24 give m = 24 and t = 4,
  // so 24 * 1 * 4 + 492 + 234 * 3 = 1290.
  auto tiled = [](std::uint64_t m, std::uint64_t t) { return 24 * up(m, 24) * t + 492 + 234 * (t - 1); };
  if (s == e && u == e) return e % 4 == 0 ? tiled(e, 1) : general;
  // Exactly one operand has the full length here, so the other is the one repeated; m > 0 is
  // tested before e % m, which would otherwise divide by zero.
  if ((s == e) != (u == e)) {
    // Capping at e keeps e / m at 1 or more, so t - 1 in tiled cannot wrap.
    const std::uint64_t m = std::min(s == e ? u : s, e);
    if (m > 0 && e % 4 == 0 && s % 4 == 0 && u % 4 == 0 && e % m == 0) return tiled(m, e / m);
  }
  return general;
}

Outcome gelu_f16_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  CallMemory m(tile);
  const std::uint32_t n = call.scalars[0];
  auto x = m.operand<std::uint16_t>(call.pointers[0], n);
  auto y = m.operand<std::uint16_t>(call.output, n);
  return guarded(job, m, f16_gelu_cycles(n), [&] {
    std::vector<std::uint16_t> out(n);
    auto done = gelu_tanh_approx_f16(m.read(x), out);
    if (done) m.write(y, out);
    return done;
  });
}

Outcome bias_gelu_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  CallMemory m(tile);
  const std::uint32_t rows = call.scalars[0], width = call.scalars[1];
  const std::uint64_t e = std::uint64_t{rows} * width;
  auto x = m.operand<std::uint16_t>(call.pointers[0], e);
  auto bias = m.operand<std::uint16_t>(call.pointers[1], width);
  auto y = m.operand<std::uint16_t>(call.output, e);
  // e / rows is the width again, and the test for zero rows avoids dividing by zero. The fixed 330
  // is taken out of each row's GELU charge and added once at the end; the comparison keeps that
  // subtraction from wrapping. If the GELU charge for the width is 500, two rows of width 64 cost
  // 2 * (170 + 40) + 256 + 330 = 1006.
  const std::uint64_t v = rows == 0 ? 0 : f16_gelu_cycles(e / rows);
  const std::uint64_t cycles = rows * ((v > 330 ? v - 330 : 0) + 40) + 2 * e + 330;
  return guarded(job, m, cycles, [&] {
    std::vector<std::uint16_t> out(e);
    auto done = bias_gelu_f16(m.read(x), m.read(bias), out, rows, width);
    if (done) m.write(y, out);
    return done;
  });
}

Outcome layer_norm_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call, bool add) {
  CallMemory m(tile);
  const std::uint32_t rows = call.scalars[0], width = call.scalars[1];
  const std::uint64_t e = std::uint64_t{rows} * width;
  // The residual sits between the input and the scale, so its presence shifts the later pointers:
  // scale is pointer 1 without it and pointer 2 with it.
  std::size_t next = 0;
  auto x = m.operand<std::uint16_t>(call.pointers[next++], e);
  auto residual = add ? m.operand<std::uint16_t>(call.pointers[next++], e) : Operand<std::uint16_t>{};
  auto scale = m.operand<std::uint16_t>(call.pointers[next++], width);
  auto bias = m.operand<std::uint16_t>(call.pointers[next++], width);
  auto y = m.operand<std::uint16_t>(call.output, e);
  return guarded(job, m, layer_norm_cycles(rows, width, add), [&] {
    std::vector<std::uint16_t> out(e);
    auto done = add ? add_layer_norm_f16(m.read(x), m.read(residual), m.read(scale), m.read(bias), out, rows, width)
                    : layer_norm_f16(m.read(x), m.read(scale), m.read(bias), out, rows, width);
    if (done) m.write(y, out);
    return done;
  });
}

// F8 outputs: rows of `width` codes, or the width rounded up to 32 in the left order.
Outcome layer_norm_f8_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  CallMemory m(tile);
  const std::uint32_t rows = call.scalars[0], width = call.scalars[1];
  const std::int8_t scale_exponent = scale_word(call.scalars[2]);
  const bool amp_left = call.scalars[3] != 0;
  // In the left order a row of 40 codes takes 64 bytes, so three rows write 192; the plain order
  // writes 120.
  const std::uint64_t out_width = amp_left ? up(width, 32) * 32 : width;
  auto x = m.operand<std::uint16_t>(call.pointers[0], std::uint64_t{rows} * width);
  auto scale = m.operand<std::uint16_t>(call.pointers[1], width);
  auto bias = m.operand<std::uint16_t>(call.pointers[2], width);
  auto y = m.operand<std::uint8_t>(call.output, rows * out_width);
  return guarded(job, m, fp8_elementwise_cycles(false, rows, width, amp_left), [&] {
    // The vector starts zeroed, so a code that layer_norm_f8 does not set reaches memory as zero.
    std::vector<std::uint8_t> out(y.count);
    auto done = layer_norm_f8(m.read(x), m.read(scale), m.read(bias), out, rows, width, scale_exponent, amp_left);
    if (done) m.write(y, out);
    return done;
  });
}

Outcome gelu_f8_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  CallMemory m(tile);
  const std::uint32_t rows = call.scalars[0], logical = call.scalars[1];
  const Fp8Output output{scale_word(call.scalars[2]), call.scalars[3] != 0, call.scalars[5]};
  const std::uint32_t stride = call.scalars[4];
  // The whole stride is read and charged, not only the logical width: three rows of stride 40 read
  // 120 elements even if logical is 33.
  auto x = m.operand<std::uint16_t>(call.pointers[0], std::uint64_t{rows} * stride);
  auto y = m.operand<std::uint8_t>(call.output, std::uint64_t{rows} * output.output_width);
  return guarded(job, m, fp8_elementwise_cycles(true, rows, stride, output.amp_left), [&] {
    std::vector<std::uint8_t> out(y.count);
    auto done = gelu_f8(m.read(x), out, rows, logical, stride, output);
    if (done) m.write(y, out);
    return done;
  });
}

Outcome moments_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call, bool add) {
  CallMemory m(tile);
  const std::uint32_t rows = call.scalars[0], width = call.scalars[1];
  const std::uint64_t e = std::uint64_t{rows} * width;
  auto x = m.operand<std::uint16_t>(call.pointers[0], e);
  auto residual = add ? m.operand<std::uint16_t>(call.pointers[1], e) : Operand<std::uint16_t>{};
  // sum comes in as a pointer but is written, not read: it receives the stored vector, which gives
  // the residual form two outputs.
  auto sum = add ? m.operand<std::uint16_t>(call.pointers[2], e) : Operand<std::uint16_t>{};
  auto moments = m.operand<float>(call.output, 2 * std::uint64_t{rows});
  std::uint64_t cycles = moments_cycles(rows, width);
  if (add) cycles += (24 * up(width, 48) + 108) * rows;
  return guarded(job, m, cycles, [&] {
    std::vector<float> out(moments.count);
    if (!add) {
      auto done = layer_norm_moments(m.read(x), out, rows, width);
      if (done) m.write(moments, out);
      return done;
    }
    std::vector<std::uint16_t> stored(e);
    auto done = add_layer_norm_moments(m.read(x), m.read(residual), out, stored, rows, width);
    // Both results are written only after the arithmetic has succeeded, moments first, so where
    // the two ranges overlap the sum is what remains.
    if (done) {
      m.write(moments, out);
      m.write(sum, stored);
    }
    return done;
  });
}

Outcome apply_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  CallMemory m(tile);
  const std::uint32_t rows = call.scalars[0], width = call.scalars[1], parts = call.scalars[2];
  const std::uint64_t e = std::uint64_t{rows} * width;
  auto x = m.operand<std::uint16_t>(call.pointers[0], e);
  auto scale = m.operand<std::uint16_t>(call.pointers[1], width);
  auto bias = m.operand<std::uint16_t>(call.pointers[2], width);
  // There are two floats per row and part: 4 rows in 3 parts read 24 floats, or 96 bytes.
  auto moments = m.operand<float>(call.pointers[3], 2 * std::uint64_t{rows} * parts);
  auto y = m.operand<std::uint16_t>(call.output, e);
  const bool quads = width % 4 == 0;
  // Widths that are multiples of 4 are charged in steps of 24, others in steps of 12. One row of
  // width 48 with one part costs 54 + 402 + 144 + 774 = 1374.
  const std::uint64_t d = quads ? 402 + 72 * up(width, 24) : 324 + 60 * up(width, 12);
  const std::uint64_t cycles = rows * (54 * std::uint64_t{parts} + d) + (quads ? 774 : 558);
  return guarded(job, m, cycles, [&] {
    std::vector<std::uint16_t> out(e);
    auto done = layer_norm_apply(m.read(x), m.read(scale), m.read(bias), m.read(moments), out, rows, width, parts);
    if (done) m.write(y, out);
    return done;
  });
}

Outcome reduce_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  CallMemory m(tile);
  // The low 16 bits hold the number of partials beyond the first, so a word of 3 means four
  // partials: one in the accumulator and three in staging. The upper bits are ignored, and the
  // result lies between 1 and 65536.
  const std::uint64_t partials = std::uint64_t{call.scalars[0] & 0xFFFF} + 1;
  const std::uint32_t n = call.scalars[1];
  auto accumulator = m.operand<std::uint16_t>(call.pointers[0], n);
  auto staging = m.operand<std::uint16_t>(call.pointers[1], (partials - 1) * n);
  auto y = m.operand<std::uint16_t>(call.output, n);
  // A single partial or an empty vector costs nothing. Four partials of 96 elements cost 6 * 2 *
  // 17 + 282 = 486.
  const std::uint64_t cycles = partials < 2 || n == 0 ? 0 : 6 * up(n, 48) * (2 * partials + 9) + 282;
  return guarded(job, m, cycles, [&] {
    std::vector<std::uint16_t> out(n);
    auto done = reduce_sum_f16(m.read(accumulator), m.read(staging), out, n, static_cast<std::uint32_t>(partials));
    if (done) m.write(y, out);
    return done;
  });
}

Outcome add_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  CallMemory m(tile);
  // The operand lengths may differ from the output's; add_f16 receives no shape beyond the three
  // lengths, so these words are all it has to judge the call by.
  const std::uint32_t n = call.scalars[0], ea = call.scalars[1], eb = call.scalars[2];
  auto a = m.operand<std::uint16_t>(call.pointers[0], ea);
  auto b = m.operand<std::uint16_t>(call.pointers[1], eb);
  auto y = m.operand<std::uint16_t>(call.output, n);
  return guarded(job, m, add_cycles(n, ea, eb), [&] {
    std::vector<std::uint16_t> out(n);
    auto done = add_f16(m.read(a), m.read(b), out);
    if (done) m.write(y, out);
    return done;
  });
}

// A conversion of `n` elements from In to Out, element by element.
template <class In, class Out, class Convert>
Outcome convert_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call, Convert&& convert) {
  CallMemory m(tile);
  const std::uint32_t n = call.scalars[0];
  auto x = m.operand<In>(call.pointers[0], n);
  auto y = m.operand<Out>(call.output, n);
  // Only F32 to F16 has a charge of its own; the other pairs are priced from the element count and
  // the two element sizes.
  const std::uint64_t cycles = std::is_same_v<In, float> && std::is_same_v<Out, std::uint16_t>
                                   ? f32_to_f16_cast_cycles(n)
                                   : byte_cast_cycles(n, sizeof(In), sizeof(Out));
  return guarded(job, m, cycles, [&] {
    std::vector<Out> out(n);
    auto done = convert(m.read(x), std::span<Out>(out));
    if (done) m.write(y, out);
    return done;
  });
}

Outcome cast_f16_f8_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  CallMemory m(tile);
  const F16ToF8Cast cast{call.scalars[0], call.scalars[1], scale_word(call.scalars[2]), call.scalars[3],
                         call.scalars[4], call.scalars[5]};
  // The source the call reads: padded rows from a row-major source, the
  // source count when regrouping, one element per code otherwise.
  std::uint64_t source = cast.element_count;
  if (cast.source_padding != 0) {
    // The last row is read without its padding: 4 rows padded to 40 with a source count of 33 read
    // 3 * 40 + 33 = 153 elements. Raising a zero block to 1 keeps the subtraction from wrapping
    // and leaves just source_count.
    source = std::uint64_t{std::max<std::uint32_t>(cast.output_block, 1) - 1} * cast.source_padding + cast.source_count;
  } else if (cast.output_block != 0) {
    source = cast.source_count;
  }
  auto x = m.operand<std::uint16_t>(call.pointers[0], source);
  auto y = m.operand<std::uint8_t>(call.output, cast.element_count);
  // The cost follows the rows of the written order; a single row read from a
  // row-major source without padding is priced as the element-by-element form.
  std::uint64_t rows = cast.output_block;
  if (cast.source_padding != 0 && rows == 1 && cast.element_count == cast.source_padding) rows = 0;
  return guarded(job, m, f16_to_f8_cast_cycles(cast.element_count, rows), [&] {
    std::vector<std::uint8_t> out(cast.element_count);
    auto done = cast_f16_f8(m.read(x), out, cast);
    if (done) m.write(y, out);
    return done;
  });
}

Outcome fp8_cast_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  // A missing define is an empty optional, which equals none of the sizes tested below, so it ends
  // in the fault at the bottom together with the unsupported pairs.
  const auto in = job.shape.define_u32("INPUT_BYTES"), out = job.shape.define_u32("OUTPUT_BYTES");
  // These positions hold for the element-by-element casts; cast_f16_f8_kernel reads scalar 1 as a
  // plain number instead, so source_scale is not passed to it.
  const std::int8_t source_scale = scale_word(call.scalars[1]), target_scale = scale_word(call.scalars[2]);
  using U8 = std::uint8_t;
  using U16 = std::uint16_t;
  if (in == 1u && out == 1u) {
    return convert_kernel<U8, U8>(tile, job, call, [&](std::span<const U8> x, std::span<U8> y) {
      return cast_f8_f8(x, y, source_scale, target_scale);
    });
  }
  if (in == 1u && out == 2u) {
    return convert_kernel<U8, U16>(tile, job, call, [&](std::span<const U8> x, std::span<U16> y) {
      return cast_f8_f16(x, y, source_scale);
    });
  }
  if (in == 1u && out == 4u) {
    return convert_kernel<U8, float>(tile, job, call, [&](std::span<const U8> x, std::span<float> y) {
      return cast_f8_f32(x, y, source_scale);
    });
  }
  if (in == 4u && out == 1u) {
    return convert_kernel<float, U8>(tile, job, call, [&](std::span<const float> x, std::span<U8> y) {
      return cast_f32_f8(x, y, target_scale);
    });
  }
  // F16 to F8 has its own kernel because its source length can differ from its element count,
  // which convert_kernel cannot express.
  if (in == 2u && out == 1u) return cast_f16_f8_kernel(tile, job, call);
  return std::unexpected(ContractViolation{zur_driver::TileException::InvalidInstruction,
                                           "FP8 cast worklet names no cast of ours"});
}

// The order of a conversion's ordered side: from the job's defines for
// worklets; the assembly routines each serve one order (the block-major one
// blocks of the whole physical rows by 16 columns).
std::optional<MatrixOrder> conversion_order(const KernelJob& job, bool unpack, std::uint32_t target_code,
                                            std::uint32_t physical_rows) {
  const BuildDescriptor& d = job.shape;
  // The stem is tested before any define, because the order of these routines is fixed by their
  // source and an order code is ignored for them.
  const std::string_view stem = d.source_stem();
  if (stem == "unpack_transposed_amp_f16") return MatrixOrder{AmpRole::TransposedLeft};
  if (stem == "rearrange_amp_left_f16") return MatrixOrder{AmpRole::Left};
  if (stem == "rearrange_transposed_right_f16") return MatrixOrder{AmpRole::TransposedRight};
  if (stem == "rearrange_block_major_f16") return MatrixOrder{BlockMajorOrder{false, physical_rows, 16}};
  // Unpacks name their source order in a define, while rearranges receive the target order in the
  // call, so an unpack ignores target_code.
  const auto code = unpack ? d.define_u32("UNPACK_SOURCE_ORDER") : std::optional<std::uint32_t>(target_code);
  const auto row_block = d.define_u32(unpack ? "UNPACK_ROW_BLOCK" : "REARRANGE_ROW_BLOCK");
  const auto column_block = d.define_u32(unpack ? "UNPACK_COLUMN_BLOCK" : "REARRANGE_COLUMN_BLOCK");
  if (!code) return std::nullopt;
  if (unpack) {
    if (*code == 0) return MatrixOrder{AmpRole::Output};
    if (*code == 1) return MatrixOrder{AmpRole::TransposedLeft};
  } else {
    if (*code == 0) return MatrixOrder{AmpRole::Left};
    if (*code == 1) return MatrixOrder{AmpRole::TransposedRight};
  }
  // Code 3 is the transposed block-major order and exists for unpacks only; a rearrange with code
  // 3, or a block order without both block sizes, yields no order and the caller faults.
  if ((*code == 2 || (unpack && *code == 3)) && row_block && column_block) {
    return MatrixOrder{BlockMajorOrder{*code == 3, *row_block, *column_block}};
  }
  return std::nullopt;
}

// A conversion into row-major order costs an element-by-element pass, except
// from the transposed left order, which has a form of its own; packing into
// another order costs what that order's packing costs.
std::uint64_t conversion_cycles(const MatrixOrder& order, const MatrixBatch& shape, bool unpack) {
  const std::uint64_t physical =
      cycles_mul(cycles_mul(shape.batch, shape.physical_rows), shape.physical_columns);
  const auto* role = std::get_if<AmpRole>(&order);
  if (unpack) {
    if (role == nullptr || *role != AmpRole::TransposedLeft) return per_element_kernel_cycles(physical);
    // One matrix of 24 by 8 in the transposed left order costs 2 * (90 * 4 + 100) + 300 = 1220.
    return cycles_add(cycles_mul(cycles_mul(shape.batch, up(shape.physical_rows, 12)),
                                 cycles_add(cycles_mul(90, up(shape.physical_columns, 2)), 100)),
                      300);
  }
  if (role != nullptr) {
    if (*role == AmpRole::Left) return amp_left_pack_cycles(physical);
    if (*role == AmpRole::TransposedRight) return transposed_right_pack_cycles(physical);
    return per_element_kernel_cycles(physical);
  }
  const auto& block = std::get<BlockMajorOrder>(order);
  if (block.transposed) return per_element_kernel_cycles(physical);
  return block_major_pack_cycles(physical, shape.physical_rows, shape.physical_columns, block.row_block,
                                 block.column_block);
}

Outcome conversion_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call, bool unpack) {
  // Unpacks take (batch, row extents, column extents), rearranges (row
  // extents, target code, column extents, batch).
  const auto& w = call.scalars;
  const MatrixBatch shape = unpack ? MatrixBatch{w[0], w[1], w[2], w[3], w[4]} : MatrixBatch{w[5], w[0], w[1], w[3], w[4]};
  auto order = conversion_order(job, unpack, unpack ? 0 : w[2], shape.physical_rows);
  if (!order) {
    return std::unexpected(ContractViolation{zur_driver::TileException::InvalidInstruction,
                                             "conversion names no matrix order of ours"});
  }
  CallMemory m(tile);
  const std::uint64_t physical = std::uint64_t{shape.batch} * shape.physical_rows * shape.physical_columns;
  const std::uint64_t logical = std::uint64_t{shape.batch} * shape.logical_rows * shape.logical_columns;
  // An unpack reads the physical extents and writes them again; a rearrange reads only the logical
  // extents and writes the physical ones. Two matrices of 30 by 30 held as 32 by 32 give 1800
  // elements read and 2048 written in a rearrange, but 2048 both ways in an unpack.
  auto x = m.operand<std::uint16_t>(call.pointers[0], unpack ? physical : logical);
  auto y = m.operand<std::uint16_t>(call.output, physical);
  return guarded(job, m, conversion_cycles(*order, shape, unpack), [&] {
    std::vector<std::uint16_t> out(physical);
    auto done = unpack ? unpack_f16(m.read(x), out, *order, shape) : rearrange_f16(m.read(x), out, *order, shape);
    if (done) m.write(y, out);
    return done;
  });
}

ContractViolation missing_define(const KernelJob& job) {
  return ContractViolation{zur_driver::TileException::InvalidInstruction,
                           fmt::format("kernel {} lacks a shape define", family_name(job.family))};
}

Outcome flash_attention_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  const BuildDescriptor& d = job.shape;
  const auto matrices = d.define_u32("ATTENTION_MATRICES"), queries = d.define_u32("ATTENTION_QUERY_ROWS"),
             keys = d.define_u32("ATTENTION_KEY_ROWS"), width = d.define_u32("ATTENTION_QUERY_DIMENSION"),
             values = d.define_u32("ATTENTION_VALUE_DIMENSION");
  const auto scale_text = d.define("ATTENTION_SCALE");
  float scale = 0;
  // The test for scale_text comes before from_chars, which needs its data; a missing define and a
  // scale that does not parse end in the same fault.
  if (!matrices || !queries || !keys || !width || !values || !scale_text ||
      std::from_chars(scale_text->data(), scale_text->data() + scale_text->size(), scale).ec != std::errc()) {
    return std::unexpected(missing_define(job));
  }
  const FlashAttentionShape shape{*matrices, *queries, *keys, *width, *values, scale};
  CallMemory m(tile);
  // Rows are counted over all matrices. Queries and keys share one width, while the values have
  // the keys' rows and a width of their own.
  const std::uint64_t q_rows = std::uint64_t{*matrices} * *queries, k_rows = std::uint64_t{*matrices} * *keys;
  auto q = m.operand<std::uint16_t>(call.pointers[0], q_rows * *width);
  auto k = m.operand<std::uint16_t>(call.pointers[1], k_rows * *width);
  auto v = m.operand<std::uint16_t>(call.pointers[2], k_rows * *values);
  auto y = m.operand<float>(call.output, q_rows * *values);
  // One matrix with 4 queries, 8 keys and both widths 16 gives x = 4 * 8 * 32 = 1024, charged as
  // 683 + 11 = 694.
  const std::uint64_t x = q_rows * *keys * (std::uint64_t{*width} + *values);
  return guarded(job, m, up(4 * x, 6) + 11, [&] {
    std::vector<float> out(y.count);
    auto done = flash_attention_f16(m.read(q), m.read(k), m.read(v), out, shape);
    if (done) m.write(y, out);
    return done;
  });
}

Outcome softmax_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  const auto head = job.shape.define_u32("ATTENTION_HEAD_DIMENSION");
  const auto padded = job.shape.define_u32("ATTENTION_KEY_BLOCK_COLUMNS");
  if (!head || !padded) return std::unexpected(missing_define(job));
  const AttentionSoftmaxShape shape{call.scalars[0], *head, call.scalars[1], *padded};
  CallMemory m(tile);
  auto scores = m.operand<std::uint16_t>(call.pointers[0], std::uint64_t{shape.rows} * *padded);
  // An output row is kSoftmaxStatisticsColumns longer than its scores row; merge_kernel reads its
  // softmax operand with the same row length, so the two must change together.
  auto y = m.operand<std::uint16_t>(call.output, std::uint64_t{shape.rows} * (*padded + kSoftmaxStatisticsColumns));
  return guarded(job, m, f16_softmax_cycles(shape.rows, shape.key_columns, *padded), [&] {
    std::vector<std::uint16_t> out(y.count);
    auto done = attention_softmax_f16(m.read(scores), out, shape);
    if (done) m.write(y, out);
    return done;
  });
}

Outcome merge_kernel(TileMemory& tile, const KernelJob& job, const KernelCall& call) {
  const BuildDescriptor& d = job.shape;
  const auto values = d.define_u32("ATTENTION_VALUE_DIMENSION"), padded = d.define_u32("ATTENTION_PADDED_VALUE_DIMENSION"),
             block = d.define_u32("ATTENTION_KEY_BLOCK_COLUMNS");
  if (!values || !padded || !block) return std::unexpected(missing_define(job));
  // The pointer count tells the two forms apart. With three pointers the accumulator is a separate
  // input and the output is F16; otherwise the output itself is the F32 accumulator, folded in
  // place.
  const bool f16 = job.pointers == 3;
  const AttentionMergeShape shape{call.scalars[2], *values, *padded, *block, call.scalars[0] != 0, call.scalars[1] != 0};
  const std::uint64_t rows = shape.rows;
  CallMemory m(tile);
  auto product = m.operand<std::uint16_t>(call.pointers[0], rows * *padded);
  auto softmax = m.operand<std::uint16_t>(call.pointers[1], rows * (*block + kSoftmaxStatisticsColumns));
  // An initial F16 merge has no earlier blocks: its third pointer is not read.
  const std::uint64_t accumulated = f16 && shape.initial ? 0 : rows * attention_accumulator_row(shape);
  // The F32 form keeps its full accumulator even for an initial block, because that range is also
  // where the result goes.
  auto accumulator = m.operand<float>(f16 ? call.pointers[2] : call.output, accumulated);
  auto y = f16 ? m.operand<std::uint16_t>(call.output, rows * *padded) : Operand<std::uint16_t>{};
  const std::uint64_t v = *values, f = f16 ? 1 : 0, initial = shape.initial ? 1 : 0, last = shape.final_block ? 1 : 0;
  // Without F16, an initial but not final block of 32 values costs 6 + 1 + 16 * 4 + 27 = 98 per
  // row, so 6 rows cost 588 + 222 = 810. Rows are charged in sixes, so a single row costs the
  // same.
  const std::uint64_t per = 3 * (v / 16) + (v >= 16 ? 1 : 0) + 3 * f + up(v, 2) * ((initial ? 4 : 6) + f) +
                            (initial ? 27 + 3 * last : 34 + 5 * last);
  const std::uint64_t cycles = rows == 0 ? 0 : 6 * up(rows, 6) * per + 222;
  return guarded(job, m, cycles, [&] {
    if (f16) {
      std::vector<std::uint16_t> out(y.count);
      auto done = attention_merge_f16(m.read(product), m.read(softmax), m.read(accumulator), out, shape);
      if (done) m.write(y, out);
      return done;
    }
    // folded starts as the accumulator's old contents and is changed in place; on failure the copy
    // is dropped and memory keeps what it held.
    std::vector<float> folded = m.read(accumulator);
    auto done = attention_merge_f32(m.read(product), m.read(softmax), folded, shape);
    if (done) m.write(accumulator, folded);
    return done;
  });
}

}  // namespace

// An empty result means the family has no implementation here, which run_job turns into a fault; a
// violation in a family that does run comes back inside the Outcome.
std::optional<Outcome> run_kernel_family(TileMemory& memory, const KernelJob& job, const KernelCall& call) {
  switch (job.family) {
    case KernelFamily::GeluF16: return gelu_f16_kernel(memory, job, call);
    case KernelFamily::BiasGeluF16: return bias_gelu_kernel(memory, job, call);
    case KernelFamily::GeluF8: return gelu_f8_kernel(memory, job, call);
    case KernelFamily::LayerNormF16: return layer_norm_kernel(memory, job, call, false);
    case KernelFamily::AddLayerNormF16: return layer_norm_kernel(memory, job, call, true);
    case KernelFamily::LayerNormF8: return layer_norm_f8_kernel(memory, job, call);
    case KernelFamily::LayerNormMoments: return moments_kernel(memory, job, call, false);
    case KernelFamily::AddLayerNormMoments: return moments_kernel(memory, job, call, true);
    case KernelFamily::LayerNormApply: return apply_kernel(memory, job, call);
    case KernelFamily::ReduceSumF16: return reduce_kernel(memory, job, call);
    case KernelFamily::AddF16: return add_kernel(memory, job, call);
    case KernelFamily::CastF32F16:
      return convert_kernel<float, std::uint16_t>(memory, job, call, [](auto x, auto y) { return cast_f32_f16(x, y); });
    case KernelFamily::CastF8: return fp8_cast_kernel(memory, job, call);
    case KernelFamily::Unpack: return conversion_kernel(memory, job, call, true);
    case KernelFamily::Rearrange: return conversion_kernel(memory, job, call, false);
    case KernelFamily::FlashAttention: return flash_attention_kernel(memory, job, call);
    case KernelFamily::AttentionSoftmax: return softmax_kernel(memory, job, call);
    case KernelFamily::AttentionMerge: return merge_kernel(memory, job, call);
    case KernelFamily::Gemm: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zur_sim::device::natives::kernels
