// The staged reduction: an accumulator plus staged partial vectors, summed
// in binary32 in order and rounded once, checked against an independent sum
// of the same F16 inputs; also in place over the accumulator.
#include "zur-sim/device/natives/kernels/reduce_sum.hpp"

#include <gtest/gtest.h>

#include "zur-sim/device/tests/kernel_test_data.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

using testing::random_halves;

TEST(KernelReduceTest, SumsTheAccumulatorAndEveryStagedPartial) {
  struct Case {
    std::uint32_t count;
    std::uint32_t partials;
  };
  for (const Case c : {Case{8, 2}, Case{64, 3}, Case{1024, 5}}) {
    const auto accumulator = random_halves(c.count, 61 + c.count);
    const auto staging = random_halves(std::size_t{c.count} * (c.partials - 1), 62 + c.count);
    std::vector<std::uint16_t> out(c.count);
    ASSERT_TRUE(reduce_sum_f16(accumulator, staging, out, c.count, c.partials).has_value());
    for (std::uint32_t i = 0; i < c.count; ++i) {
      float sum = f32_from_f16(accumulator[i]);
      for (std::uint32_t k = 0; k + 1 < c.partials; ++k) sum += f32_from_f16(staging[std::size_t{k} * c.count + i]);
      ASSERT_EQ(out[i], f16_from_f32(sum)) << c.partials << " partials, element " << i;
    }
    // In place over the accumulator gives the same.
    auto in_place = accumulator;
    ASSERT_TRUE(reduce_sum_f16(in_place, staging, in_place, c.count, c.partials).has_value());
    EXPECT_EQ(in_place, out);
  }
}

TEST(KernelReduceTest, RoundsOnceAfterTheWholeSum) {
  // 2048 + 1 + 1: rounding after each addition would stay at 2048 (F16 spacing
  // 2 there, ties to even); one rounding of 2050 keeps it.
  const std::vector<std::uint16_t> accumulator{f16_from_f32(2048.0f)};
  const std::vector<std::uint16_t> staging{f16_from_f32(1.0f), f16_from_f32(1.0f)};
  std::vector<std::uint16_t> out(1);
  ASSERT_TRUE(reduce_sum_f16(accumulator, staging, out, 1, 3).has_value());
  EXPECT_EQ(f32_from_f16(out[0]), 2050.0f);
  EXPECT_FALSE(reduce_sum_f16(accumulator, staging, out, 1, 4).has_value());
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
