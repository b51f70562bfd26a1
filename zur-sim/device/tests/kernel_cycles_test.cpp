// A kernel call advances the tile's counter by its kernel's closed form plus
// the instructions of the call itself.
#include <gtest/gtest.h>

#include <vector>

#include "zur-codegen/estimate/kernel/kernel_cost.hpp"
#include "zur-sim/device/cycle_costs.hpp"
#include "zur-sim/device/natives/kernels/kernel_cycles.hpp"
#include "zur-sim/device/tests/kernel_gemm_fixture.hpp"

namespace zur_sim::device::testing {
namespace {

using zur_codegen::mid::op::GemmKernelMode;
namespace kernels = natives::kernels;

// Three setzi words and the call word.
constexpr std::uint64_t kCallInstructions = 4;

TEST(KernelCycles, PackedF16GemmEntryAdvancesByItsClosedForm) {
  struct Case {
    bool interleaved;
    std::uint32_t right;
    std::uint64_t kernel_cycles;
  };
  for (const Case& c : {Case{false, 0x70000, 7670}, Case{true, 0x80000, 7158}}) {
    ASSERT_EQ(zur_codegen::estimate::kernel::f16_packed_gemm_cycles(16, 64, 64, c.interleaved), c.kernel_cycles);
    const auto plan = kernel_plan(gemm_inventory(Element::F16, c.interleaved, 64, 64, 16, {{16, GemmKernelMode::Initialize}}));
    KernelTile tile(link_kernels(plan.compilations));
    const std::uint64_t cycles = tile.call(gemm_symbol(plan, 16, GemmKernelMode::Initialize), {0x60000, 0x68000, c.right});
    ASSERT_TRUE(tile.returned());
    EXPECT_EQ(cycles, c.kernel_cycles + kCallInstructions) << "interleaved " << c.interleaved;
  }
}

TEST(KernelCycles, GemmFormsByMultiplyOutputAndWeights) {
  struct Case {
    kernels::GemmShape shape;
    bool interleaved;
    std::uint64_t cycles;
  };
  using kernels::ElementType;
  const std::vector<Case> cases{
      // ceil(16·64/4) + ceil(1063·4/4) = 1,319 per inner block of 16, four blocks, plus 294.
      {{ElementType::F16, 16, 64, 64, 0}, false, 5570},
      // Four by four blocks of 4·16 + 160.
      {{ElementType::F16, 16, 64, 64, 0}, true, 3878},
      // ceil(4·8·32/4) + ceil(2126·2/4) per block.
      {{ElementType::F32, 8, 64, 32, 0}, false, 5570},
      // An F8 multiply halves the inner blocks: two blocks of 128 + 532.
      {{ElementType::F8, 16, 64, 32, 0}, false, 1614},
      // F8 writes no packed output form: the unpacked rule holds for any group.
      {{ElementType::F8, 16, 64, 32, 16}, false, 1614},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernels::gemm_kernel_cycles(c.shape, c.interleaved), c.cycles)
        << static_cast<int>(c.shape.multiply) << " interleaved " << c.interleaved;
  }
  EXPECT_EQ(per_element_kernel_cycles(100), 1011u);
}

}  // namespace
}  // namespace zur_sim::device::testing
