// Every cycle cost of the simulated tile in one place. A tile's u64 counter
// advances by these amounts; barriers set it (the release cycle). The copy
// costs are the tile-program estimates of on-tile copies, so the simulated
// counters and the compiler's estimates agree on copies.
#pragma once

#include <cstdint>

namespace zur_sim::device {

// Every executed instruction word costs one cycle, a delay its n cycles and a
// plan word the cycles its encoding names (decoded with the instruction).
inline constexpr std::uint64_t kInstructionCycles = 1;

// A barrier releases every waiting tile at the latest arrival plus this.
inline constexpr std::uint64_t kBarrierReleaseCycles = 600;

// A tile that executes this many instructions since its last barrier is parked.
inline constexpr std::uint64_t kRunawayInstructions = std::uint64_t{1} << 32;

// Native routines without a cost of their own (the start and completion
// routines, the worker barrier, the repeat call's loop step) cost one
// instruction.
inline constexpr std::uint64_t kNativeStepCycles = 1;

constexpr std::uint64_t cycles_ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// A contiguous copy of `bytes` bytes (every contiguous copy routine; the table
// form of the halfword copy costs one such copy of 2 bytes per pair).
constexpr std::uint64_t contiguous_copy_cycles(std::uint64_t bytes) { return cycles_ceil_div(bytes, 8) + 288; }

// A strided copy of `rows` rows of `row_bytes` bytes.
constexpr std::uint64_t strided_copy_cycles(std::uint64_t rows, std::uint64_t row_bytes) {
  return 6 * cycles_ceil_div(rows, 6) * (6 * cycles_ceil_div(row_bytes, 8) + 5) + 288;
}

// The patch routines (row setup, repeat tables and arithmetic): per patched word.
constexpr std::uint64_t patch_cycles(std::uint64_t words) { return 20 + 2 * words; }

inline constexpr std::uint64_t kSampleCycleCycles = 12;

constexpr std::uint64_t fill_zero_cycles(std::uint64_t bytes) { return cycles_ceil_div(bytes, 48) + 11; }

// Kernel figures saturate: a shape too large for 64 bits costs the largest value.
constexpr std::uint64_t cycles_add(std::uint64_t a, std::uint64_t b) {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}
constexpr std::uint64_t cycles_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > ~std::uint64_t{0} / b ? ~std::uint64_t{0} : a * b;
}

// A kernel without a form of its own (and a conversion into an order without
// a packing form): 10 cycles per output element plus 11.
constexpr std::uint64_t per_element_kernel_cycles(std::uint64_t elements) {
  return cycles_add(cycles_mul(10, elements), 11);
}

// Packing F16 elements into the matrix unit's left order streams them; the
// transposed right order costs three cycles an element.
constexpr std::uint64_t amp_left_pack_cycles(std::uint64_t elements) { return cycles_add(elements, 11); }
constexpr std::uint64_t transposed_right_pack_cycles(std::uint64_t elements) {
  return cycles_add(cycles_mul(3, elements), 11);
}

// `groups` groups of F16 coefficient panels of `rows` rows by `columns`
// columns (a block-major weight of 16-column blocks).
constexpr std::uint64_t coefficient_pack_cycles(std::uint64_t groups, std::uint64_t rows, std::uint64_t columns) {
  const std::uint64_t per_panel = columns == 16 ? 60 : cycles_add(cycles_mul(140, cycles_ceil_div(columns, 16)), 12);
  const std::uint64_t panels = cycles_mul(groups, cycles_ceil_div(rows, 12));
  return cycles_add(cycles_mul(cycles_mul(panels, 6), per_panel), 300);
}

// Packing `elements` elements of matrices of `rows` by `columns` (physical)
// into block-major blocks of `row_block` by `column_block`: coefficient panels
// when the blocks are 16 columns wide, a whole number of 16-row steps high and
// hold every row, and the columns come in fours; element by element otherwise.
constexpr std::uint64_t block_major_pack_cycles(std::uint64_t elements, std::uint64_t rows, std::uint64_t columns,
                                                std::uint64_t row_block, std::uint64_t column_block) {
  const bool panels = row_block != 0 && row_block % 16 == 0 && row_block <= 0xFFFF && column_block == 16 &&
                      columns != 0 && rows <= row_block && columns % 4 == 0 && columns <= 0xFFFFFFFF;
  if (!panels) return per_element_kernel_cycles(elements);
  const std::uint64_t group = cycles_mul(cycles_mul(16, row_block), cycles_ceil_div(columns, 16));
  return coefficient_pack_cycles(cycles_ceil_div(elements, group), row_block, columns);
}

// Casts of `elements` elements. F16 into FP8 works through `rows` rows per
// 32-column panel, or element by element when `rows` is 0.
constexpr std::uint64_t f16_to_f8_cast_cycles(std::uint64_t elements, std::uint64_t rows) {
  if (rows == 0) return cycles_add(cycles_mul(cycles_ceil_div(elements, 48), 24), 330);
  const std::uint64_t h = cycles_ceil_div(elements, cycles_mul(32, rows));
  if (rows > 32 || h <= 5) {
    return cycles_add(cycles_mul(h, cycles_add(cycles_mul(72, cycles_ceil_div(rows, 6)), 120)), 330);
  }
  return cycles_add(cycles_mul(cycles_ceil_div(h, 6), cycles_add(cycles_mul(72, rows), 120)), 330);
}
constexpr std::uint64_t f32_to_f16_cast_cycles(std::uint64_t elements) {
  return cycles_add(cycles_mul(cycles_ceil_div(elements, 12), 48), 330);
}
// Every other cast streams its bytes in and out 8 at a time.
constexpr std::uint64_t byte_cast_cycles(std::uint64_t elements, std::uint64_t input_bytes,
                                         std::uint64_t output_bytes) {
  return cycles_add(cycles_ceil_div(cycles_mul(elements, input_bytes + output_bytes), 8), 11);
}

// The word comparison of the stress programs: one cycle per compared word and
// one for the call.
constexpr std::uint64_t compare_words_cycles(std::uint64_t words) { return words + 1; }

// The worker delay loop of the stress programs.
inline constexpr std::uint64_t kWorkerDelayIterationCycles = 6;

// A host-to-tile packet (and the echo of a completion request) arrives this
// long after its header was sent: a fixed link latency plus one cycle per 4
// bytes of payload.
inline constexpr std::uint64_t kHostArrivalLatencyCycles = 1000;
constexpr std::uint64_t host_arrival_cycles(std::uint64_t bytes) { return kHostArrivalLatencyCycles + bytes / 4; }

}  // namespace zur_sim::device
