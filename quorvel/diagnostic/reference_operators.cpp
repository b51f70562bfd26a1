/*
 * Evaluates matrix products, GELU, layer normalisation, axis views, slices and attention on
 * row-major float arrays held in host tensors. The matrix product and attention check their
 * operand shapes, then pass one matrix at a time to host_sgemm as subspans of the flat arrays;
 * attention runs it twice per batch entry, with a softmax in between. The remaining operators work
 * directly on the values. No state outlives a call, and the written order of the float operations
 * is part of the result, so even an algebraically equal rewrite can change bits.
 */
#include "quorvel/diagnostic/reference_operators.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "quorvel/diagnostic/broadcast.hpp"
#include "quorvel/diagnostic/host_sgemm.hpp"
#include "quorvel/diagnostic/round_to_precision.hpp"

// The reference must be bit-reproducible: reassociating or contracting its
// float arithmetic would change results.
#if defined(__FAST_MATH__)
#error "the host reference operators must not be compiled with fast-math"
#endif

namespace quorvel::diagnostic {
namespace {

using zur_common::Error;

// Bit patterns pin each constant to one exact float; the decimals beside them are only
// approximations.
constexpr float kGeluCubic = std::bit_cast<float>(0x3D372713u);       // 0.044715
constexpr float kGeluSqrtTwoOverPi = std::bit_cast<float>(0x3F4C422Au);  // 0.7978846
constexpr float kLayerNormEpsilon = std::bit_cast<float>(0x358637BDu);   // 1e-6

HostTensor rounded_copy(const HostTensor& tensor, const zur_codegen::mid::layout::Precision& precision) {
  HostTensor copy = tensor;
  for (float& v : copy.values) v = round_to_precision(v, precision);
  return copy;
}

// The rank must be at least two, or the unsigned subtraction wraps; gemm checks this first. The
// span points into the tensor's shape and is valid only as long as that is.
std::span<const std::uint32_t> leading_extents(const HostTensor& t) {
  return std::span<const std::uint32_t>(t.shape).first(t.shape.size() - 2);
}

}  // namespace

std::expected<HostTensor, Error> gemm(const zur_codegen::graph::GemmOptions& options, const HostTensor& left_in,
                                      const HostTensor& right_in,
                                      const std::optional<zur_codegen::mid::layout::Precision>& multiply) {
  // These optionals own the rounded copies for the whole call, because left and right below are
  // references to them. Without a multiply precision the references bind to the caller's tensors
  // and nothing is copied.
  std::optional<HostTensor> left_rounded;
  std::optional<HostTensor> right_rounded;
  if (multiply) {
    left_rounded = rounded_copy(left_in, *multiply);
    right_rounded = rounded_copy(right_in, *multiply);
  }
  const HostTensor& left = left_rounded ? *left_rounded : left_in;
  const HostTensor& right = right_rounded ? *right_rounded : right_in;
  if (left.shape.size() < 2 || right.shape.size() < 2) {
    return std::unexpected(Error::msg("GEMM diagnostic operands must have rank at least two"));
  }
  const std::uint32_t rl = left.shape[left.shape.size() - 2];
  const std::uint32_t cl = left.shape.back();
  const std::uint32_t rr = right.shape[right.shape.size() - 2];
  const std::uint32_t cr = right.shape.back();
  // The transpose flags swap the roles of the stored extents: a left matrix stored as 2 x 3 and
  // transposed contributes m = 3 and an inner extent of 2.
  const std::uint32_t m = options.transpose_left ? cl : rl;
  const std::uint32_t left_inner = options.transpose_left ? rl : cl;
  const std::uint32_t right_inner = options.transpose_right ? cr : rr;
  const std::uint32_t n = options.transpose_right ? rr : cr;
  if (left_inner != right_inner) return std::unexpected(Error::msg("GEMM diagnostic inner dimensions differ"));
  const std::uint32_t k = left_inner;
  auto batch_shape = broadcast_shape(leading_extents(left), leading_extents(right));
  if (!batch_shape) return std::unexpected(std::move(batch_shape).error());
  const std::uint64_t batches = element_count(*batch_shape);
  HostTensor result{*batch_shape, {}};
  result.shape.push_back(m);
  result.shape.push_back(n);
  const std::uint64_t left_matrix = std::uint64_t{rl} * cl;
  const std::uint64_t right_matrix = std::uint64_t{rr} * cr;
  const std::uint64_t output_matrix = std::uint64_t{m} * n;
  result.values.assign(batches * output_matrix, 0.0f);
  for (std::uint64_t b = 0; b < batches; ++b) {
    const std::vector<std::uint32_t> c = decode_index(b, *batch_shape);
    // Each operand has its own matrix index, since a broadcast operand stores fewer matrices than
    // there are output batches and the same one is read repeatedly.
    const std::uint64_t l = broadcast_flat_index(c, leading_extents(left));
    const std::uint64_t r = broadcast_flat_index(c, leading_extents(right));
    // The row strides cl and cr are the stored column counts, so they stay the same whether or not
    // an operand is transposed.
    auto done = host_sgemm(std::span<const float>(left.values).subspan(l * left_matrix, left_matrix),
                           std::span<const float>(right.values).subspan(r * right_matrix, right_matrix),
                           std::span<float>(result.values).subspan(b * output_matrix, output_matrix), m, n, k, cl, cr,
                           options.transpose_left, options.transpose_right);
    if (!done) return std::unexpected(std::move(done).error());
  }
  return result;
}

HostTensor gelu(const HostTensor& x) {
  HostTensor y{x.shape, std::vector<float>(x.values.size())};
  for (std::size_t i = 0; i < x.values.size(); ++i) {
    const float v = x.values[i];
    const float half = v * 0.5f;
    // Each step rounds to a float, so the grouping matters. For v = 1 the cubic term is 0.044715,
    // u becomes about 0.8336, tanhf gives about 0.6824, and the result is 1.6824 * 0.5, about
    // 0.841.
    float cubic = v * (v * v);
    cubic = cubic * kGeluCubic;
    float u = v + cubic;
    u = u * kGeluSqrtTwoOverPi;
    y.values[i] = (tanhf(u) + 1.0f) * half;
  }
  return y;
}

HostTensor layer_norm(const HostTensor& x, const HostTensor& scale, const HostTensor& bias) {
  HostTensor y = x;
  // A rank-zero tensor counts as a single row of one value.
  const std::size_t w = x.shape.empty() ? 1 : x.shape.back();
  ZUR_ASSERT(w > 0 && scale.values.size() >= w && bias.values.size() >= w,
             "a layer norm row is nonempty and its scale and bias cover it");
  const float width = static_cast<float>(w);
  for (std::size_t row = 0; row + w <= y.values.size(); row += w) {
    float* v = y.values.data() + row;
    // Negative zero is the exact identity of float addition: a row of -0.0 keeps its sign, which a
    // start at +0.0 would lose.
    float sum = -0.0f;
    for (std::size_t j = 0; j < w; ++j) sum = sum + v[j];
    const float mean = sum / width;
    float squares = -0.0f;
    for (std::size_t j = 0; j < w; ++j) {
      const float d = v[j] - mean;
      squares = squares + d * d;
    }
    // The epsilon sits inside the root and keeps the divisor above zero. A row [2, 2] has variance
    // 0, so the inverse is about 1000, the centred values are 0 and the output is the bias; [1, 3]
    // has mean 2 and variance 1 and normalises to about [-1, 1].
    const float inverse = 1.0f / sqrtf(squares / width + kLayerNormEpsilon);
    for (std::size_t j = 0; j < w; ++j) v[j] = ((v[j] - mean) * inverse) * scale.values[j] + bias.values[j];
  }
  return y;
}

std::expected<HostTensor, Error> view(const zur_codegen::graph::view::AxisFactorView& view, const HostTensor& x) {
  const auto shape = view.output_shape(zur_codegen::graph::TensorShape(x.shape));
  if (!shape) return std::unexpected(Error::msg("invalid diagnostic view"));
  HostTensor y{shape->dims, std::vector<float>(x.values.size(), 0.0f)};
  const std::size_t split = view.split_axis;
  const std::size_t merge = view.merge_axis;
  for (std::uint64_t s = 0; s < x.values.size(); ++s) {
    std::vector<std::uint32_t> c = decode_index(s, x.shape);
    if (!view.reversed) {
      // The quotient of the split index moves to the low digit of the merge axis. With split axis
      // 0, merge axis 1, factor 3 and shapes {6, 2} to {2, 6}, element (2, 0) has q = 1 and lands
      // at (0, 1), so flat index 4 goes to 1.
      const std::uint32_t q = c[split] / y.shape[split];
      c[split] = c[split] % y.shape[split];
      c[merge] = c[merge] * view.factor + q;
    } else {
      const std::uint32_t q = c[merge] / view.factor;
      // The reverse direction takes that digit off again: from {2, 6} back to {6, 2}, element (0,
      // 1) has r = 1 and split index 0 + 1 * 2, giving (2, 0).
      const std::uint32_t r = c[merge] % view.factor;
      c[merge] = q;
      c[split] = c[split] + r * x.shape[split];
    }
    std::uint64_t target = 0;
    for (std::size_t a = 0; a < c.size(); ++a) target = target * y.shape[a] + c[a];
    y.values[target] = x.values[s];
  }
  return y;
}

HostTensor slice(const zur_codegen::graph::AxisSlice& slice, const HostTensor& x) {
  ZUR_ASSERT(slice.axis < x.shape.size() && x.shape[slice.axis] > 0, "a slice axis lies inside the operand");
  // One step along the axis spans inner values. For shape {2, 4, 3}, axis 1, start 1 and length 2,
  // inner is 3 and block 12, so flat values 3..8 and 15..20 are kept.
  std::uint64_t inner = 1;
  for (std::size_t a = slice.axis + 1; a < x.shape.size(); ++a) inner *= x.shape[a];
  const std::uint64_t block = std::uint64_t{x.shape[slice.axis]} * inner;
  HostTensor y{x.shape, {}};
  y.shape[slice.axis] = slice.length;
  y.values.reserve(element_count(y.shape));
  // A zero extent after the axis makes block 0; without the test on it, base would never advance
  // and the loop would not end.
  for (std::uint64_t base = 0; block > 0 && base + block <= x.values.size(); base += block) {
    const auto first = x.values.begin() + static_cast<std::ptrdiff_t>(base + slice.start * inner);
    y.values.insert(y.values.end(), first, first + static_cast<std::ptrdiff_t>(slice.length * inner));
  }
  return y;
}

std::expected<HostTensor, Error> flash_attention(const zur_codegen::graph::AttentionOptions& options,
                                                 const HostTensor& query, const HostTensor& key,
                                                 const HostTensor& value) {
  if (query.shape.size() != 3) return std::unexpected(Error::msg("attention query must have rank three"));
  if (key.shape.size() != 3) return std::unexpected(Error::msg("attention key must have rank three"));
  if (value.shape.size() != 3) return std::unexpected(Error::msg("attention value must have rank three"));
  const std::uint32_t batches = query.shape[0];
  const std::uint32_t lq = query.shape[1];
  const std::uint32_t d = query.shape[2];
  const std::uint32_t lk = key.shape[1];
  const std::uint32_t dv = value.shape[2];
  if (key.shape[0] != batches || value.shape[0] != batches || key.shape[2] != d || value.shape[1] != lk) {
    return std::unexpected(Error::msg("attention diagnostic shapes are incompatible"));
  }
  float scale = 0.0f;
  if (const auto* bits = std::get_if<zur_codegen::graph::AttentionScale::ValueBits>(&options.scale.value)) {
    scale = std::bit_cast<float>(bits->bits);
  } else {
    scale = 1.0f / sqrtf(static_cast<float>(d));
  }
  HostTensor out{{batches, lq, dv}, std::vector<float>(std::uint64_t{batches} * lq * dv, 0.0f)};
  std::vector<float> scores(std::uint64_t{lq} * lk, 0.0f);
  const std::span<const float> q_all(query.values);
  const std::span<const float> k_all(key.values);
  const std::span<const float> v_all(value.values);
  for (std::uint64_t b = 0; b < batches; ++b) {
    auto product = host_sgemm(q_all.subspan(b * lq * d, std::uint64_t{lq} * d),
                              k_all.subspan(b * lk * d, std::uint64_t{lk} * d), scores, lq, lk, d, d, d, false, true);
    if (!product) return std::unexpected(std::move(product).error());
    for (std::uint64_t r = 0; r < lq; ++r) {
      float* row = scores.data() + r * lk;
      // With the causal mask, query r sees keys 0..r, capped at the key count: with two keys,
      // query 0 sees one and query 3 sees both.
      const std::uint64_t visible = options.causal ? std::min<std::uint64_t>(r + 1, lk) : lk;
      float maximum = -std::numeric_limits<float>::infinity();
      for (std::uint64_t j = 0; j < visible; ++j) {
        row[j] = row[j] * scale;
        if (row[j] > maximum) maximum = row[j];  // a NaN score is passed over
      }
      float sum = -0.0f;
      for (std::uint64_t j = 0; j < visible; ++j) {
        // Subtracting the maximum makes the largest exponent 0, so large finite scores do not
        // overflow: 1000 and 999 become 1 and about 0.368, then weights of about 0.731 and 0.269.
        // A visible NaN score makes the sum, and so all visible weights of the row, NaN.
        row[j] = expf(row[j] - maximum);
        sum = sum + row[j];
      }
      for (std::uint64_t j = 0; j < visible; ++j) row[j] = row[j] / sum;
      // Masked entries still hold raw products from host_sgemm and must be cleared, because the
      // second product reads the full row.
      for (std::uint64_t j = visible; j < lk; ++j) row[j] = 0.0f;
    }
    auto weighted = host_sgemm(scores, v_all.subspan(b * lk * dv, std::uint64_t{lk} * dv),
                               std::span<float>(out.values).subspan(b * lq * dv, std::uint64_t{lq} * dv), lq, dv, lk,
                               lk, dv, false, false);
    if (!weighted) return std::unexpected(std::move(weighted).error());
  }
  return out;
}

}  // namespace quorvel::diagnostic
