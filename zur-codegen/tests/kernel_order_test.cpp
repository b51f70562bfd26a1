// The total orders the kernel build iterates in: precisions, block-major
// orders, and kernel specialisations with their conversion targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include "kernel_test_support.hpp"
#include "zur-codegen/kernel/specialization/kernel_specialization.hpp"
#include "zur-common/debug.hpp"

namespace kernel_order_test {

namespace {

using namespace kernel_test;
using zur_codegen::kernel::specialization::KernelSpecialization;
using zur_codegen::kernel::specialization::RearrangeTarget;
using zur_codegen::kernel::specialization::UnpackSource;
using zur_common::debug_string;

// Every pair compares as its positions in `ascending` do.
template <class T>
void expect_ascending(const std::vector<T>& ascending) {
  // The loops visit ordered pairs, so two elements are compared both ways round and an element is
  // also compared with itself. An order that puts a before b and also b before a fails here.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // For i = 1 and j = 3 the positions give less, the swapped pair gives greater, and the
      // diagonal gives equal.
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j)
          << debug_string(ascending[i]) << " against " << debug_string(ascending[j]);
      // Equality has its own check because C++ lets a type define == and <=> separately, and the
      // two could disagree.
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
}

TEST(KernelOrders, PrecisionsOrderByVariantThenSignedScale) {
  // Read as an unsigned byte, -128 would be 0x80 and land after 127, so its place at the front
  // shows that scales compare as signed numbers.
  expect_ascending(std::vector<layout::Precision>{f8(-128), f8(-2), f8(0), f8(1), f8(127), f16(), f32()});
}

TEST(KernelOrders, BlockMajorOrdersOrderByVariantThenRowThenColumnBlock) {
  // matrix(16, 64) before matrix(32, 16) shows the row block deciding ahead of the column block,
  // and matrix(65535, 1) before transposed(0, 0) shows the variant outranking both. As a signed
  // 16-bit number 65535 would be -1 and come first.
  expect_ascending(std::vector<layout::BlockMajorOrder>{matrix(0, 0), matrix(16, 64), matrix(32, 16), matrix(32, 32),
                                                        matrix(65535, 1), transposed(0, 0), transposed(16, 16),
                                                        transposed(16, 32), transposed(64, 16)});
}

// Sorting shuffled specialisations gives the order the compilations follow:
// variants in declaration order, then fields in declaration order.
TEST(KernelOrders, SpecialisationsSortByVariantThenFields) {
  using K = KernelSpecialization;
  using op::GemmKernelMode;
  using op::GemmWeightLoad;
  const auto gemm = [](layout::Precision p, GemmWeightLoad w, std::uint32_t k, std::uint32_t c, GemmKernelMode m,
                       std::uint32_t rows, std::uint32_t group) { return K{K::Gemm{p, w, k, c, m, rows, group}}; };
  const auto shape = [](std::uint32_t batch, std::uint32_t q, std::uint32_t head, std::uint32_t bits) {
    // The scale comes in as a bit pattern so that the list holds exact floats: 0x3E000000 is 0.125
    // and 0x3F800000 is 1.
    return K{K::FlashAttention{{batch, q, 64, head, 64, std::bit_cast<float>(bits)}}};
  };
  const RearrangeTarget left{RearrangeTarget::AmpLeft{}};
  const RearrangeTarget right{RearrangeTarget::AmpTransposedRight{}};
  const auto packed = [](std::uint16_t r, std::uint16_t c) { return RearrangeTarget{RearrangeTarget::BlockMajor{r, c}}; };
  const UnpackSource output{UnpackSource::AmpOutput{}};
  const UnpackSource transposed_left{UnpackSource::AmpTransposedLeft{}};
  const auto blocks = [](layout::BlockMajorOrder o) { return UnpackSource{UnpackSource::BlockMajor{o}}; };

  // Several neighbours have a later field falling where an earlier one rises, which pins the field
  // that decides. The second GEMM has inner block 32 against 64 but follows because its weights
  // are Interleaved, and packed(64, 16) with 10 rows follows packed(32, 16) with 32 because the
  // target is compared before the rows.
  const std::vector<K> ascending = {
      gemm(f8(0), GemmWeightLoad::Standard, 64, 64, GemmKernelMode::Initialize, 16, 0),
      gemm(f8(0), GemmWeightLoad::Interleaved, 32, 64, GemmKernelMode::Initialize, 16, 0),
      gemm(f16(), GemmWeightLoad::Standard, 32, 128, GemmKernelMode::Accumulate, 64, 0),
      gemm(f16(), GemmWeightLoad::Standard, 64, 16, GemmKernelMode::Initialize, 64, 0),
      gemm(f16(), GemmWeightLoad::Standard, 64, 64, GemmKernelMode::Initialize, 48, 16),
      gemm(f16(), GemmWeightLoad::Standard, 64, 64, GemmKernelMode::Accumulate, 16, 0),
      gemm(f16(), GemmWeightLoad::Standard, 64, 64, GemmKernelMode::Accumulate, 16, 32),
      gemm(f32(), GemmWeightLoad::Standard, 16, 16, GemmKernelMode::Initialize, 16, 0),
      shape(1, 128, 64, 0x3E000000),
      shape(2, 64, 64, 0x3E000000),
      shape(2, 64, 72, 0x3E000000),
      shape(2, 64, 72, 0x3F800000),
      K{K::AttentionSoftmax{64, 100, 128}},
      K{K::AttentionSoftmax{64, 128, 128}},
      K{K::AttentionSoftmax{72, 64, 64}},
      K{K::AttentionMerge{64, 64, 128, f8(3)}},
      K{K::AttentionMerge{64, 64, 128, f16()}},
      K{K::AttentionMerge{64, 64, 128, f32()}},
      K{K::AttentionMerge{64, 64, 256, f16()}},
      K{K::Rearrange{left, 64, 64, 64, 64}},
      K{K::Rearrange{right, 0, 64, 16, 16}},
      K{K::Rearrange{right, 64, 64, 16, 16}},
      K{K::Rearrange{packed(32, 16), 32, 32, 16, 16}},
      K{K::Rearrange{packed(64, 16), 10, 64, 16, 16}},
      K{K::Unpack{output, 64, 64, 16, 16}},
      K{K::Unpack{transposed_left, 16, 64, 16, 16}},
      K{K::Unpack{transposed_left, 64, 64, 16, 16}},
      K{K::Unpack{blocks(matrix(64, 16)), 64, 64, 16, 16}},
      K{K::Unpack{blocks(transposed(16, 16)), 64, 64, 16, 16}},
  };
  expect_ascending(ascending);

  std::vector<K> shuffled = ascending;
  // The fixed seed repeats the same shuffles from run to run with the same standard library.
  std::mt19937 random(7);
  for (int round = 0; round < 5; ++round) {
    std::ranges::shuffle(shuffled, random);
    std::ranges::sort(shuffled);
    // The elements are distinct, so there is just one sorted sequence and the result does not hang
    // on the sort being stable.
    EXPECT_EQ(shuffled, ascending);
  }
}

}  // namespace

}  // namespace kernel_order_test
