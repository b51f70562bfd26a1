// What the host reference computes per operation kind: the worked examples
// and errors as one table, and the fixed float orders bit for bit against
// slow scalar twins on random data.
#include "quorvel/diagnostic/reference_operators.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "quorvel/diagnostic/broadcast.hpp"
#include "quorvel/diagnostic/host_sgemm.hpp"
#include "quorvel/gaussian.hpp"
#include "quorvel/tests/diagnostic_test_support.hpp"

namespace {

namespace graph = zur_codegen::graph;
namespace dx = quorvel::diagnostic;
using dx::HostTensor;
using Precision = zur_codegen::mid::layout::Precision;
using Result = std::expected<HostTensor, zur_common::Error>;

// Small integers: every product and sum below is exact in any order.
HostTensor counting(std::vector<std::uint32_t> shape, int modulus = 7) {
  HostTensor t{std::move(shape), {}};
  // With modulus 7 the values cycle from -3 to 3. With a modulus above the element count, element
  // i is simply i - 3, so every value is distinct and shows where it came from.
  for (std::uint64_t i = 0; i < dx::element_count(t.shape); ++i) t.values.push_back(static_cast<float>(i % modulus) - 3.0f);
  return t;
}

// Element i depends only on the seed and i, so equal arguments give equal tensors on every run;
// the operands below use different seeds to stay independent.
HostTensor random_tensor(std::vector<std::uint32_t> shape, std::uint64_t seed, float scale = 1.0f) {
  HostTensor t{std::move(shape), {}};
  for (std::uint64_t i = 0; i < dx::element_count(t.shape); ++i) t.values.push_back(quorvel::gaussian(seed, i) * scale);
  return t;
}

float at(const HostTensor& t, std::vector<std::uint32_t> c) {
  std::uint64_t index = 0;
  // Row-major, the last axis fastest: (1, 2, 3) in [2, 3, 4] is (1 * 3 + 2) * 4 + 3 = 23. One
  // coordinate per axis is needed, because a shorter list would yield an index over the leading
  // axes only.
  for (std::size_t a = 0; a < c.size(); ++a) index = index * t.shape[a] + c[a];
  return t.values[index];
}

// The plain triple loop over broadcast batches, read element by element.
HostTensor naive_gemm(const HostTensor& l, const HostTensor& r, bool transpose_right) {
  // All axes but the last two are batch axes, so both operands need rank two or more. Error cases
  // never come here.
  const std::vector<std::uint32_t> lb(l.shape.begin(), l.shape.end() - 2);
  const std::vector<std::uint32_t> rb(r.shape.begin(), r.shape.end() - 2);
  const std::vector<std::uint32_t> batch = *dx::broadcast_shape(lb, rb);
  const std::uint32_t m = l.shape[l.shape.size() - 2];
  const std::uint32_t k = l.shape.back();
  // A transposed right operand is stored as [n, k], so its row count is the width of the result.
  const std::uint32_t n = transpose_right ? r.shape[r.shape.size() - 2] : r.shape.back();
  HostTensor out{batch, {}};
  out.shape.push_back(m);
  out.shape.push_back(n);
  // Two plain matrices have an empty batch shape, which must count as one element for the loop to
  // run once.
  for (std::uint64_t b = 0; b < dx::element_count(batch); ++b) {
    const auto c = dx::decode_index(b, batch);
    auto operand_coordinates = [&](const std::vector<std::uint32_t>& shape) {
      std::vector<std::uint32_t> oc;
      // Batch axes align at the right and an extent of 1 always reads index 0. For batches [3, 1]
      // and [5] under [3, 5], coordinate (2, 4) reads (2, 0) on the left and (4) on the right.
      for (std::size_t a = 0; a < shape.size(); ++a) oc.push_back(shape[a] == 1 ? 0 : c[a + c.size() - shape.size()]);
      return oc;
    };
    for (std::uint32_t i = 0; i < m; ++i) {
      for (std::uint32_t j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (std::uint32_t p = 0; p < k; ++p) {
          auto lc = operand_coordinates(lb);
          lc.push_back(i);
          lc.push_back(p);
          auto rc = operand_coordinates(rb);
          if (transpose_right) {
            rc.push_back(j);
            rc.push_back(p);
          } else {
            rc.push_back(p);
            rc.push_back(j);
          }
          // Adding in order of p matches the library exactly only because the operands are small
          // integers; with random data the rounding could differ by summation order.
          sum += at(l, lc) * at(r, rc);
        }
        out.values.push_back(sum);
      }
    }
  }
  return out;
}

// The scale is left unset, which selects the default of 1 / sqrt(width).
graph::AttentionOptions attention(bool causal) { return graph::AttentionOptions{causal, {}}; }

TEST(DiagnosticReferenceOperators, WorkedExamplesAndErrors) {
  struct Case {
    std::string name;
    // The lambdas capture the operands below by reference and run only in the loop at the end, so
    // those operands must stay in scope until then.
    std::function<Result()> run;
    std::function<void(const HostTensor&)> check;  // unset: an error is expected
    std::string error{};
  };
  const graph::GemmOptions plain{};
  const HostTensor a234 = counting({2, 3, 4});
  const HostTensor b45 = counting({4, 5}, 5);
  const HostTensor a3146 = counting({3, 1, 4, 6});
  const HostTensor b567 = counting({5, 6, 7}, 4);
  const HostTensor a84 = counting({8, 4});
  const HostTensor b164 = counting({16, 4}, 3);
  const HostTensor q = random_tensor({2, 3, 4}, 1);
  const HostTensor k = random_tensor({2, 3, 4}, 2);
  const HostTensor v = random_tensor({2, 3, 5}, 3);
  // Four queries against two keys: more query rows than keys, the shape in which the causal limit
  // runs out of keys to hide.
  const HostTensor q4 = random_tensor({1, 4, 4}, 4);
  const HostTensor k2 = random_tensor({1, 2, 4}, 5);
  const HostTensor v2 = random_tensor({1, 2, 3}, 6);
  // Splits axis 2 into two parts and puts the part number on axis 0: [1, 6, 8] becomes [2, 6, 4].
  // The same numbers with the flag set describe the way back.
  const graph::view::AxisFactorView split{2, 0, 2, false};
  const graph::view::AxisFactorView merge{2, 0, 2, true};
  // The 48 elements run from -3 to 44 without repeating, so a misplaced element cannot pass for
  // the right one.
  const HostTensor heads = counting({1, 6, 8}, 1000);
  // Row numbers count through all batches: row r of batch b is b * 3 + r when a batch has three
  // rows. The width is taken from x, and y must share it.
  const auto same_rows = [](const HostTensor& x, std::uint32_t xr, const HostTensor& y, std::uint32_t yr) {
    const std::uint32_t w = x.shape.back();
    for (std::uint32_t j = 0; j < w; ++j) EXPECT_EQ(x.values[xr * w + j], y.values[yr * w + j]) << xr << "," << j;
  };
  const Case cases[] = {
      {"batch [2, 3, 4] x [4, 5] shares the right matrix", [&] { return dx::gemm(plain, a234, b45, {}); },
       [&](const HostTensor& r) { EXPECT_EQ(r, naive_gemm(a234, b45, false)); }},
      {"batch [3, 1, 4, 6] x [5, 6, 7] broadcasts to [3, 5]", [&] { return dx::gemm(plain, a3146, b567, {}); },
       [&](const HostTensor& r) {
         // The batches [3, 1] and [5] broadcast to [3, 5], and 4 x 6 times 6 x 7 leaves 4 x 7.
         EXPECT_EQ(r.shape, (std::vector<std::uint32_t>{3, 5, 4, 7}));
         EXPECT_EQ(r, naive_gemm(a3146, b567, false));
       }},
      {"transpose_right [8, 4] x [16, 4]", [&] { return dx::gemm({false, true}, a84, b164, {}); },
       [&](const HostTensor& r) {
         EXPECT_EQ(r.shape, (std::vector<std::uint32_t>{8, 16}));
         EXPECT_EQ(r, naive_gemm(a84, b164, true));
       }},
      {"rank one operand", [&] { return dx::gemm(plain, counting({4}), counting({4, 4}), {}); }, {},
       "GEMM diagnostic operands must have rank at least two"},
      {"inner extents differ", [&] { return dx::gemm(plain, counting({2, 3}), counting({4, 5}), {}); }, {},
       "GEMM diagnostic inner dimensions differ"},
      {"batch extents 2 and 3", [&] { return dx::gemm(plain, counting({2, 3, 4}), counting({3, 4, 5}), {}); }, {},
       "diagnostic broadcast shapes are incompatible"},
      {"F8F143 operands saturate at 240, the result stays unrounded",
       [&] {
         // 1000 becomes 240 and 0.3 becomes 0.3125, while -5 * 0 adds nothing. The product 75 lies
         // between the F8F143 neighbours 72 and 80, so a result rounded to the operand precision
         // would show.
         return dx::gemm(plain, HostTensor{{1, 2}, {1000.0f, -5.0f}}, HostTensor{{2, 1}, {0.3f, 0.0f}},
                         Precision{Precision::F8F143{0}});
       },
       [&](const HostTensor& r) { EXPECT_EQ(r.values, std::vector<float>{240.0f * 0.3125f}); }},
      {"Gelu of 0 and -10", [&] { return Result(dx::gelu(HostTensor{{2}, {0.0f, -10.0f}})); },
       [&](const HostTensor& r) {
         // Bits are compared because 0 and -0 are equal as floats. For -10 the tanh reaches -1, so
         // the factor 1 + tanh is 0, and 0 times the negative half of x is -0.
         EXPECT_EQ(std::bit_cast<std::uint32_t>(r.values[0]), 0u);
         EXPECT_EQ(std::bit_cast<std::uint32_t>(r.values[1]), 0x80000000u);
       }},
      {"LayerNorm of a zero row is the bias",
       [&] {
         // The zero row has mean and variance 0. The constant added under the root keeps the
         // reciprocal finite, so each element is 0 * scale + bias, exactly the bias.
         return Result(dx::layer_norm(HostTensor{{2, 3}, {0, 0, 0, 1, 2, 3}}, HostTensor{{3}, {2, 3, 4}},
                                      HostTensor{{3}, {0.5f, -1.5f, 7.0f}}));
       },
       [&](const HostTensor& r) {
         EXPECT_EQ(std::vector<float>(r.values.begin(), r.values.begin() + 3), (std::vector<float>{0.5f, -1.5f, 7.0f}));
       }},
      {"[2, 1, 3] + [4, 1]", [&] { return dx::add(counting({2, 1, 3}, 100), counting({4, 1}, 100)); },
       [&](const HostTensor& r) {
         // [4, 1] aligns with the last two axes of [2, 1, 3]. For (1, 2, 0) the left element is
         // number 3 with value 0 and the right is number 2 with value -1, which sum to -1.
         EXPECT_EQ(r.shape, (std::vector<std::uint32_t>{2, 4, 3}));
         for (std::uint32_t i = 0; i < 2; ++i)
           for (std::uint32_t j = 0; j < 4; ++j)
             for (std::uint32_t c = 0; c < 3; ++c)
               EXPECT_EQ(at(r, {i, j, c}), static_cast<float>(i * 3 + c) - 3.0f + static_cast<float>(j) - 3.0f);
       }},
      {"add refuses extents 2 and 3", [&] { return dx::add(counting({2}), counting({3})); }, {},
       "diagnostic broadcast shapes are incompatible"},
      {"View splits heads: (0, r, 4 + j) moves to (1, r, j)", [&] { return dx::view(split, heads); },
       [&](const HostTensor& r) {
         EXPECT_EQ(r.shape, (std::vector<std::uint32_t>{2, 6, 4}));
         for (std::uint32_t row = 0; row < 6; ++row)
           for (std::uint32_t j = 0; j < 4; ++j) {
             EXPECT_EQ(at(r, {1, row, j}), at(heads, {0, row, 4 + j}));
             EXPECT_EQ(at(r, {0, row, j}), at(heads, {0, row, j}));
           }
       }},
      {"the reversed View is its inverse", [&] { return dx::view(merge, *dx::view(split, heads)); },
       [&](const HostTensor& r) { EXPECT_EQ(r, heads); }},
      {"View without a shape", [&] { return dx::view({2, 0, 3, false}, heads); }, {}, "invalid diagnostic view"},
      {"Slice keeps elements 3 to 8 and 18 to 23",
       [&] { return Result(dx::slice(graph::AxisSlice{1, 1, 2}, counting({2, 5, 3}, 1000))); },
       [&](const HostTensor& r) {
         // From axis 1, two indices starting at 1 are kept. One outer block is 5 * 3 = 15
         // elements, so the kept ranges start at 3 and 18, and subtracting 3 gives the values 0
         // and 15.
         EXPECT_EQ(r.shape, (std::vector<std::uint32_t>{2, 2, 3}));
         EXPECT_EQ(r.values, (std::vector<float>{0, 1, 2, 3, 4, 5, 15, 16, 17, 18, 19, 20}));
       }},
      {"causal attention, Lq = Lk = 3", [&] { return dx::flash_attention(attention(true), q, k, v); },
       [&](const HostTensor& r) {
         // Attention without the mask is the yardstick for rows that see every key. A row that
         // sees one key gives it weight exp(0) / 1 = 1 and the others 0, so it must return that
         // value row unchanged.
         const HostTensor open = *dx::flash_attention(attention(false), q, k, v);
         for (std::uint32_t b = 0; b < 2; ++b) {
           same_rows(r, b * 3, v, b * 3);          // row 0 sees only key 0
           same_rows(r, b * 3 + 2, open, b * 3 + 2);  // row 2 sees all three
         }
       }},
      {"causal attention, Lq = 4 and Lk = 2", [&] { return dx::flash_attention(attention(true), q4, k2, v2); },
       [&](const HostTensor& r) {
         const HostTensor open = *dx::flash_attention(attention(false), q4, k2, v2);
         same_rows(r, 0, v2, 0);
         // Row r sees min(r + 1, 2) keys, so rows 1 to 3 see both and must equal the unmasked
         // result.
         for (std::uint32_t row = 1; row < 4; ++row) same_rows(r, row, open, row);
       }},
      {"ValueBits 0x3F800000 scales scores by 1",
       [&] {
         // The explicit scale is given as the bit pattern of a float, and 0x3F800000 is 1.0f.
         return dx::flash_attention(graph::AttentionOptions{false, {graph::AttentionScale::ValueBits{0x3F800000u}}},
                                    q, k, v);
       },
       [&](const HostTensor& r) {
         // With width 1 the default scale 1 / sqrt(1) is 1 too: the same computation.
         const HostTensor q1 = random_tensor({2, 3, 1}, 7);
         const HostTensor k1 = random_tensor({2, 3, 1}, 8);
         EXPECT_EQ(*dx::flash_attention(graph::AttentionOptions{false, {graph::AttentionScale::ValueBits{0x3F800000u}}},
                                        q1, k1, v),
                   *dx::flash_attention(attention(false), q1, k1, v));
         EXPECT_NE(r, *dx::flash_attention(attention(false), q, k, v));  // width 4 scales by 0.5 instead
       }},
      {"attention query rank", [&] { return dx::flash_attention(attention(false), counting({3, 4}), k, v); }, {},
       "attention query must have rank three"},
      {"attention key rank", [&] { return dx::flash_attention(attention(false), q, counting({3, 4}), v); }, {},
       "attention key must have rank three"},
      {"attention value rank", [&] { return dx::flash_attention(attention(false), q, k, counting({3, 5})); }, {},
       "attention value must have rank three"},
      {"attention key length differs from value length",
       [&] { return dx::flash_attention(attention(false), q, k, counting({2, 4, 5})); }, {},
       "attention diagnostic shapes are incompatible"},
      {"attention widths differ", [&] { return dx::flash_attention(attention(false), q, counting({2, 3, 5}), v); },
       {}, "attention diagnostic shapes are incompatible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = c.run();
    // An unset function tests as false, which sends the case to the error branch. An ASSERT
    // failing here ends the whole test, so the cases after it are not run.
    if (c.check) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      c.check(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Slow scalar twins: every step through a volatile float, so nothing can be
// reordered or contracted, with the constants spelled as their bit patterns.
float volatile_gelu(float x) {
  // Half of x times 1 + tanh(u), where u comes from x and its cube. Each assignment rounds to
  // float once, and the grouping is part of the result: x * x comes first, then the factor x, then
  // the constant. Regrouping may change the last bit.
  volatile float h = x * 0.5f;
  volatile float xx = x * x;
  volatile float c = x * xx;
  c = c * std::bit_cast<float>(0x3D372713u);
  volatile float u = x + c;
  u = u * std::bit_cast<float>(0x3F4C422Au);
  volatile float t = std::tanh(static_cast<float>(u));
  volatile float t1 = t + 1.0f;
  return t1 * h;
}

TEST(DiagnosticReferenceOperators, FixedFloatOrdersMatchScalarTwinsBitForBit) {
  // Rows of 37 are no multiple of any vector width of 2, 4, 8 or 16, so a loop working in such
  // blocks also has a remainder to handle, and it must give the same bits.
  const HostTensor x = random_tensor({5, 37}, 11, 3.0f);
  const HostTensor g = dx::gelu(x);
  for (std::size_t i = 0; i < x.values.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(g.values[i]), std::bit_cast<std::uint32_t>(volatile_gelu(x.values[i])));
  }

  const HostTensor scale = random_tensor({37}, 12);
  const HostTensor bias = random_tensor({37}, 13);
  const HostTensor n = dx::layer_norm(x, scale, bias);
  for (std::size_t row = 0; row < 5; ++row) {
    // Starting from -0 leaves the first addend unchanged even when it is -0, whereas +0 would turn
    // a sum of negative zeros into +0.
    volatile float sum = -0.0f;
    for (std::size_t j = 0; j < 37; ++j) sum = sum + x.values[row * 37 + j];
    volatile float mean = sum / 37.0f;
    volatile float ss = -0.0f;
    for (std::size_t j = 0; j < 37; ++j) {
      // The deviation from the rounded mean is squared and added as two steps; a fused
      // multiply-add would round once and could differ in the last bit.
      volatile float d = x.values[row * 37 + j] - mean;
      volatile float d2 = d * d;
      ss = ss + d2;
    }
    volatile float var = ss / 37.0f;
    volatile float root = std::sqrt(static_cast<float>(var + std::bit_cast<float>(0x358637BDu)));
    // The row is multiplied by a rounded reciprocal. Dividing each element by the root would save
    // one rounding and so need not give the same bits.
    volatile float inv = 1.0f / root;
    for (std::size_t j = 0; j < 37; ++j) {
      volatile float centred = x.values[row * 37 + j] - mean;
      volatile float normal = centred * inv;
      // Scale is applied before bias, each with its own rounding, so this pair must not be
      // contracted either.
      volatile float scaled = normal * scale.values[j];
      volatile float y = scaled + bias.values[j];
      ASSERT_EQ(std::bit_cast<std::uint32_t>(n.values[row * 37 + j]), std::bit_cast<std::uint32_t>(static_cast<float>(y)));
    }
  }

  // Attention: the products are the library's, the softmax between them the twin's.
  for (bool causal : {false, true}) {
    // With five queries and four keys the causal rows see 1, 2, 3, 4 and 4 keys, so both the
    // growing mask and its limit occur.
    const std::uint32_t lq = 5, lk = 4, d = 6, dv = 3;
    const HostTensor q = random_tensor({2, lq, d}, 14);
    const HostTensor k = random_tensor({2, lk, d}, 15);
    const HostTensor v = random_tensor({2, lk, dv}, 16);
    const HostTensor out = *dx::flash_attention(attention(causal), q, k, v);
    // The scale is one rounded float by which every score is multiplied; dividing by sqrt(6)
    // instead could round differently.
    volatile float s = 1.0f / std::sqrt(static_cast<float>(d));
    for (std::uint32_t b = 0; b < 2; ++b) {
      std::vector<float> scores(lq * lk);
      // Queries times transposed keys gives one row of scores per query and one column per key.
      // Each batch is a contiguous block: batch 1 starts at element 30 of q and element 24 of k.
      ASSERT_TRUE(dx::host_sgemm(std::span(q.values).subspan(b * lq * d, lq * d),
                                 std::span(k.values).subspan(b * lk * d, lk * d), scores, lq, lk, d, d, d, false, true)
                      .has_value());
      for (std::uint32_t r = 0; r < lq; ++r) {
        const std::uint32_t visible = causal ? std::min(r + 1, lk) : lk;
        // At least one key is visible in every row, so this start value is always replaced by a
        // real score before it is subtracted.
        volatile float mx = -std::numeric_limits<float>::infinity();
        for (std::uint32_t j = 0; j < visible; ++j) {
          volatile float e = scores[r * lk + j] * s;
          scores[r * lk + j] = e;
          if (e > mx) mx = e;
        }
        volatile float sum = -0.0f;
        for (std::uint32_t j = 0; j < visible; ++j) {
          // With the maximum subtracted, the largest exponent is 0 and its term is 1, so large
          // scores cannot overflow and the sum is at least 1.
          volatile float e = std::exp(static_cast<float>(scores[r * lk + j] - mx));
          scores[r * lk + j] = e;
          sum = sum + e;
        }
        // Division needs the finished sum, hence a second pass. Hidden keys get a weight of
        // exactly 0 here; until now their entries still hold unscaled scores, which the product
        // below must not see.
        for (std::uint32_t j = 0; j < lk; ++j) scores[r * lk + j] = j < visible ? scores[r * lk + j] / sum : 0.0f;
      }
      std::vector<float> expected(lq * dv);
      // Weights [5, 4] times values [4, 3] give the [5, 3] output of one batch, through the same
      // product routine as the scores.
      ASSERT_TRUE(dx::host_sgemm(scores, std::span(v.values).subspan(b * lk * dv, lk * dv), expected, lq, dv, lk, lk,
                                 dv, false, false)
                      .has_value());
      for (std::uint32_t i = 0; i < lq * dv; ++i) {
        // Batch b starts at b * 15 in the library's output, while the expected block holds a
        // single batch and is indexed from 0.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out.values[b * lq * dv + i]), std::bit_cast<std::uint32_t>(expected[i]))
            << "causal " << causal << " batch " << b << " element " << i;
      }
    }
  }
}

}  // namespace
