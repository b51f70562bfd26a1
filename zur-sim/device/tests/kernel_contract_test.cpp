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

// Links kernels into a simulated tile, calls them by symbol and checks what reaches tile memory.
// The first test passes a GEMM bad operand addresses and expects one fault at the kernel's entry,
// with the output untouched. The second edits a compile definition in the kernel plan before
// linking, and shows that swapped worker arguments raise no fault but do change the result and the
// input. Every case links and loads its own KernelTile, so damage from one run cannot reach the
// next.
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
    // Nonzero operands matter: a kernel that ran in spite of the fault would leave nonzero
    // products where the check below expects zeros.
    std::vector<std::uint8_t> ones(0x800, 0x3C);
    tile.put(c.left, ones);
    // Only the first 0x200 bytes of the weights are written, so even the case at 0xE7E00 can be
    // set up; the store ends at 0xE8000.
    tile.put(c.right, std::vector<std::uint8_t>(0x200, 0x3C));
    tile.call(kernel, {c.output, c.left, c.right});
    ASSERT_EQ(tile.faults().size(), 1u);
    EXPECT_EQ(tile.faults()[0].exception, c.exception) << tile.faults()[0].reason;
    // The program counter is still the kernel's first instruction, so the operands were rejected
    // before any work.
    EXPECT_EQ(tile.faults()[0].program_counter, tile.symbol(kernel));
    EXPECT_EQ(tile.tile->supervisor().state, 2u);
    EXPECT_EQ(tile.get(c.output, 16), std::vector<std::uint8_t>(16, 0));
  }
}

// A wrapper compiled with the cast's registers in another order hands the
// worklet the output as its input and the input as its output: the result is
// wrong, and the input is overwritten.
TEST(KernelContract, WorkerWrapperWithReorderedArgumentsGivesDetectablyWrongResults) {
  specialization::KernelInventory inventory;
  inventory.symbols = {"cast_f32_f16"};
  auto plan = kernel_plan(inventory);
  bool reordered = false;
  for (auto& compilation : plan.compilations) {
    for (auto& define : compilation.defines) {
      if (define == "-DWORKER_ARGUMENTS=$m3,$m2,$m4") {
        define = "-DWORKER_ARGUMENTS=$m2,$m3,$m4";
        reordered = true;
      }
    }
  }
  // Guards the text match above: if the build spelled the definition differently, nothing would be
  // swapped and the second pass would test the normal kernel.
  ASSERT_TRUE(reordered);
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "reordered" : "as built");
    // The plan was edited in place, so the normal pass needs a newly made one.
    KernelTile tile(link_kernels(changed ? plan.compilations : kernel_plan(inventory).compilations));
    // Each value fits F16 exactly, so rounding cannot cause a mismatch.
    const std::vector<float> input{1.5f, -2.25f, 3.0f, 0.125f, -0.5f, 8.0f, 0.0f, 1.0f};
    tile.put(0x62000, std::span(reinterpret_cast<const std::uint8_t*>(input.data()), 32));
    tile.call("cast_f32_f16", {0x60000, 0x62000, 8});
    // Holds in both passes: the swapped call also returns normally, so only the memory comparison
    // reveals it.
    ASSERT_TRUE(tile.returned());
    std::vector<std::uint16_t> want;
    for (float v : input) want.push_back(f16_bits(v));
    const auto out = tile.get(0x60000, 16);
    std::vector<std::uint16_t> got(8);
    std::memcpy(got.data(), out.data(), 16);
    const bool input_kept = tile.get(0x62000, 32) == std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()),
                                                                             reinterpret_cast<const std::uint8_t*>(input.data()) + 32);
    // One check serves both passes: the results must match as built and must differ when
    // reordered.
    EXPECT_EQ(got == want, !changed);
    EXPECT_EQ(input_kept, !changed);
  }
}

}  // namespace
}  // namespace zur_sim::device::testing
