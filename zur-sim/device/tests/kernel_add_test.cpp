// The broadcast addition against the host reference's broadcast add, with
// operands of the output's shape and of its trailing extents.
#include "zur-sim/device/natives/kernels/add.hpp"

#include <gtest/gtest.h>

#include "quorvel/diagnostic/broadcast.hpp"
#include "zur-sim/device/tests/kernel_test_data.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

using testing::host_tensor;
using testing::random_halves;

// Adds random F16 operands with the kernel and compares each output with the host reference. The
// kernel gets only flat spans, so the shapes serve to size the data and drive the reference.
// Repeating trailing extents amounts to an index modulo the operand's length: with left {1, 8},
// output element 13 reads left element 13 % 8 = 5.
TEST(KernelAddTest, BroadcastsByModuloLikeTheReference) {
  struct Case {
    std::vector<std::uint32_t> output;
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> right;
  };
  const Case cases[] = {
      {{4, 8}, {4, 8}, {4, 8}},
      {{4, 8}, {1, 8}, {4, 8}},
      {{2, 3, 16}, {2, 3, 16}, {16}},
      {{2, 3, 16}, {1, 3, 16}, {2, 3, 16}},
      {{5, 32}, {32}, {5, 32}},
  };
  std::uint32_t seed = 70;
  for (const Case& c : cases) {
    const auto count = [](const std::vector<std::uint32_t>& shape) {
      std::size_t n = 1;
      for (auto d : shape) n *= d;
      return n;
    };
    // Separate seeds keep the two operands different.
    const auto a = random_halves(count(c.left), ++seed);
    const auto b = random_halves(count(c.right), ++seed);
    std::vector<std::uint16_t> y(count(c.output));
    ASSERT_TRUE(add_f16(a, b, y).has_value());
    const auto expected = quorvel::diagnostic::add(host_tensor(c.left, a), host_tensor(c.right, b));
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->shape, c.output);
    // The reference sums are rounded to F16 first, so the match is exact, with no tolerance.
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], f16_from_f32(expected->values[i])) << i;
  }
  std::vector<std::uint16_t> y(4);
  // An empty operand has no element to repeat and must be refused.
  EXPECT_FALSE(add_f16(random_halves(4, 1), {}, y).has_value());
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
