/*
 * Computes kernel cycle counts from sizes alone, with no shared state. Work is rounded up to whole
 * blocks or worker rounds, and where workers or start offsets differ the slowest one sets the
 * cost. The softmax cost and its split decision both read the same pair of candidate costs, so
 * they must keep the same 128-key threshold to agree.
 */
#include "zur-codegen/estimate/kernel/kernel_cost.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::kernel {

namespace {

using zur_common::div_ceil;
using zur_common::saturating_add;
using zur_common::saturating_mul;
using u64 = std::uint64_t;

// Saturation keeps a huge size at the maximum cost instead of letting it wrap round to a cheap
// one.
u64 add(u64 a, u64 b) { return saturating_add(a, b); }
u64 mul(u64 a, u64 b) { return saturating_mul(a, b); }
u64 ceil_div(u64 a, u64 b) { return div_ceil(a, b); }

struct SoftmaxForms {
  u64 unsplit = 0;
  u64 split = 0;
};

// For 130 keys padded to 144, one row costs 2,874 unsplit and 2,076 split, but six rows cost 2,874
// against 5,160: unsplit rows are charged in sixes, split rows in pairs.
SoftmaxForms softmax_forms(u64 rows, u64 k, u64 p) {
  const u64 q = k / 16;
  u64 per = 0;
  u64 base = 0;
  if (k == p) {
    per = add(mul(43, q), 38);
    base = 216;
  } else {
    const u64 h = (k / 2) % 8;
    const u64 o = k % 2;
    const u64 m = h + o;
    const u64 padded_blocks = p / 16;
    // The comparison guards the unsigned subtraction, which would wrap when there are no surplus
    // padding blocks.
    const u64 excess = padded_blocks > q + 1 ? padded_blocks - q - 1 : 0;
    per = add(mul(43, q), 68 + (q > 0 ? 15 : 7) + (h > 0 ? 2 : 0) + 10 * m + (m != 8 ? 1 : 0) +
                              (padded_blocks > q + 1 ? 1 : 0));
    per = add(per, mul(10, excess));
    base = 234;
  }
  const u64 unsplit = add(base, mul(mul(6, ceil_div(rows, 6)), per));
  const u64 split_per_pair = add(mul(43, ceil_div(p, 48)), 128);
  const u64 split = add(add(mul(mul(6, ceil_div(rows, 2)), split_per_pair), 408), mul(126, ceil_div(rows, 6)));
  return {unsplit, split};
}

}  // namespace

u64 f16_gelu_cycles(u64 elements) {
  if (elements == 0) return 0;
  if (elements % 16 == 0) return add(mul(462, ceil_div(elements, 96)), 330);
  const u64 p = ceil_div(elements, 2);
  u64 worst = 0;
  // Tries up to six starting points 8 apart and keeps the dearest. For 20 elements p is 10: w = 0
  // costs 810, w = 1 costs 582, and w = 2 stops the loop before p - 8 * w could wrap.
  for (u64 w = 0; w <= 5; ++w) {
    if (w > 0 && p <= 8 * w) break;
    const u64 x = p - 8 * w;
    const u64 blocks = x >= 8 ? (x - 8) / 48 + 1 : 0;
    const u64 covered = mul(48, blocks);
    const u64 rest = x > covered ? x - covered : 0;
    const u64 cost = add(add(mul(480, blocks), mul(120, rest)), x > covered ? 342 : 330);
    worst = std::max(worst, cost);
  }
  return worst;
}

u64 f16_softmax_cycles(u64 rows, u64 key_columns, u64 padded_key_columns) {
  if (rows == 0) return 0;
  const SoftmaxForms forms = softmax_forms(rows, key_columns, padded_key_columns);
  if (key_columns < 128) return forms.unsplit;
  return std::min(forms.unsplit, forms.split);
}

bool f16_softmax_split_rows(u64 rows, u64 key_columns, u64 padded_key_columns) {
  if (rows == 0 || key_columns < 128) return false;
  const SoftmaxForms forms = softmax_forms(rows, key_columns, padded_key_columns);
  return forms.split < forms.unsplit;
}

// Rows are dealt as evenly as possible, the first b runs taking one extra, and the slowest run
// sets the block cost. With 20 rows, the run of 3 starting at row 14 crosses a 16-row boundary and
// costs 440, more than the 280 of the first run of 4.
u64 f16_packed_gemm_cycles(u64 rows, u64 inner, u64 output_columns, bool interleaved_weights) {
  const u64 a = rows / 6;
  const u64 b = rows % 6;
  u64 worst = 0;
  for (u64 j = 0; j < 6; ++j) {
    const u64 run_rows = a + (j < b ? 1 : 0);
    if (run_rows == 0) continue;
    const u64 start = j * a + std::min(b, j);
    const u64 groups = (run_rows + start % 16 + 15) / 16;
    worst = std::max(worst, add(mul(24, run_rows), mul(184, groups)));
  }
  const u64 per_block = add(worst, 170 + (interleaved_weights ? 0 : 32));
  return add(mul(mul(ceil_div(inner, 16), ceil_div(output_columns, 16)), per_block), 342);
}

// GeLU returns early and ignores the operand order. Otherwise the higher tail rate needs both left
// order and at least two rows.
u64 fp8_elementwise_cycles(bool gelu, u64 rows, u64 width, bool left_operand_order) {
  const u64 n = width;
  if (gelu) return add(mul(rows, add(mul(1002, ceil_div(n, 192)), 372)), 138);
  const bool aligned = n >= 96 && n % 8 == 0;
  const u64 a = mul(60, ceil_div(n, 12));
  const u64 b = aligned ? add(mul(18, ceil_div(n, 48)), mul(36, ceil_div(n, 24))) : mul(48, ceil_div(n, 12));
  const u64 per_row = add(add(a, b), aligned ? 1329 : 1200);
  const u64 tail = left_operand_order && rows >= 2 ? 162 : 6;
  const u64 tails = mul(rows, add(mul(tail, ceil_div(n, 24)), 270));
  return add(add(mul(rows, per_row), 132), tails);
}

}  // namespace zur_codegen::estimate::kernel
