// A GEMM handed memory that breaks its contract stops the tile at its entry
// with the device's exception and leaves its output alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zur-sim/device/tests/kernel_gemm_fixture.hpp"

namespace zur_sim::device::testing {
namespace {

using zur_codegen::mid::op::GemmKernelMode;
using zur_driver::TileException;

TEST(KernelContract, GemmOperandsBreakingTheContractStopTheTile) {
  struct Case {
    std::string name;
    bool interleaved;
    std::uint32_t output, left, right;
    TileException exception;
  };
  const std::vector<Case> cases{
      {"left operand 16 bytes off its alignment", false, 0x60000, 0x68010, 0x70000, TileException::InvalidMemoryAddress},
      {"output 8 bytes off its alignment", false, 0x60008, 0x68000, 0x70000, TileException::InvalidMemoryAddress},
      {"output in the memory element of the left operand", false, 0x60000, 0x62000, 0x70000, TileException::MemoryConflict},
      {"output reaching into the left operand's element", false, 0x63E00, 0x64000, 0x70000, TileException::MemoryConflict},
      {"interleaved weights below interleaved memory", true, 0x60000, 0x68000, 0x7C000, TileException::InvalidMemoryAddress},
      {"weights leaving tile memory", false, 0x60000, 0x68000, 0xE7E00, TileException::InvalidMemoryAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = kernel_plan(gemm_inventory(Element::F16, c.interleaved, 64, 64, 0, {{16, GemmKernelMode::Initialize}}));
    const std::string kernel = gemm_symbol(plan, 16, GemmKernelMode::Initialize);
    KernelTile tile(link_kernels(plan.compilations));
    std::vector<std::uint8_t> ones(0x800, 0x3C);
    tile.put(c.left, ones);
    tile.put(c.right, std::vector<std::uint8_t>(0x200, 0x3C));
    tile.call(kernel, {c.output, c.left, c.right});
    ASSERT_EQ(tile.faults().size(), 1u);
    EXPECT_EQ(tile.faults()[0].exception, c.exception) << tile.faults()[0].reason;
    EXPECT_EQ(tile.faults()[0].program_counter, tile.symbol(kernel));
    EXPECT_EQ(tile.tile->supervisor().state, 2u);
    EXPECT_EQ(tile.get(c.output, 16), std::vector<std::uint8_t>(16, 0));
  }
}

}  // namespace
}  // namespace zur_sim::device::testing
