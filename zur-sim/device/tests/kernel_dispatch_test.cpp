// The kernel dispatch reads everything from tile memory: entry names, build
// descriptors and their define texts, and the registers a worker wrapper
// lists. A GEMM entry whose own, dispatch or worker descriptor was corrupted
// after loading no longer agrees with the others, and the tile stops.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zur-sim/device/natives/kernels/build_descriptor.hpp"
#include "zur-sim/device/natives/kernels/kernel_arguments.hpp"
#include "zur-sim/device/tests/kernel_gemm_fixture.hpp"

namespace zur_sim::device::testing {
namespace {

using zur_codegen::mid::op::GemmKernelMode;
using zur_driver::TileException;
namespace kernels = natives::kernels;

TEST(KernelDispatch, DefinesAreReadWholeAndTheLastOneHolds) {
  const kernels::BuildDescriptor d{"gemm_f16_amp.S",
                                   {"-DGEMM_OUTPUT_GROUP_SHIFT=2", "-O2", "-DGEMM_OUTPUT_GROUP=16", "-DGEMM_SINGLE_ROWS",
                                    "-DGEMM_SMALL_ROWS=16x", "-DGEMM_OUTPUT_GROUP=64"}};
  EXPECT_EQ(d.define("GEMM_OUTPUT_GROUP"), "64");
  EXPECT_EQ(d.define_u32("GEMM_OUTPUT_GROUP_SHIFT"), 2u);
  EXPECT_EQ(d.define("GEMM_SINGLE_ROWS"), "1");
  EXPECT_EQ(d.define_u32("GEMM_SMALL_ROWS"), std::nullopt);
  EXPECT_FALSE(d.defines("GEMM_OUTPUT"));
  EXPECT_FALSE(d.defines("O2"));
  EXPECT_EQ(d.source_stem(), "gemm_f16_amp");
}

TEST(KernelDispatch, WorkerRegisterLists) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> registers;
  };
  const std::vector<Case> cases{
      {"$m3,$m4,$m2,$m5,$m6,$m7", std::vector<std::uint8_t>{3, 4, 2, 5, 6, 7}},
      {"$m3,$m2,$m4", std::vector<std::uint8_t>{3, 2, 4}},
      {"$m9", std::vector<std::uint8_t>{9}},
      {"", std::nullopt},
      {"$m1", std::nullopt},
      {"$m10", std::nullopt},
      {"$m3,,$m4", std::nullopt},
      {"$m3,$m4,", std::nullopt},
      {"m3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kernels::parse_worker_registers(c.text), c.registers) << c.text;
}

TEST(KernelDispatch, WorkletArgumentsFollowTheListedRegisters) {
  TileContext context;
  for (std::uint8_t r = 2; r <= 9; ++r) context.m[r] = 100 + r;
  const std::vector<std::uint8_t> signature{3, 4, 2, 5, 6, 7};
  const auto as_built = kernels::worker_call(context, std::vector<std::uint8_t>{3, 4, 2, 5, 6, 7}, signature, 2, 3);
  EXPECT_EQ(as_built.output, 102u);
  EXPECT_EQ(as_built.pointers, (std::vector<std::uint32_t>{103, 104}));
  EXPECT_EQ(as_built.scalars, (std::vector<std::uint32_t>{105, 106, 107}));
  // A wrapper listing the output first hands the worklet r2 as its first input.
  const auto reordered = kernels::worker_call(context, std::vector<std::uint8_t>{2, 3, 4, 5, 6, 7}, signature, 2, 3);
  EXPECT_EQ(reordered.output, 104u);
  EXPECT_EQ(reordered.pointers, (std::vector<std::uint32_t>{102, 103}));
}

// The address of `text` among the build descriptor texts of the entry `symbol`.
std::uint32_t descriptor_text(const KernelTile& tile, std::uint32_t entry, const std::string& text) {
  std::uint32_t at = *tile.tile->memory.load32(entry + 8);
  while (true) {
    auto found = kernels::read_native_text(tile.tile->memory, at, 4096);
    if (!found || found->empty()) fail_fixture("descriptor text " + text + " not found");
    if (*found == text) return at;
    at += static_cast<std::uint32_t>(found->size()) + 1;
  }
}

TEST(KernelDispatch, CorruptedDefineOfAGemmEntryOrItsRoutinesStopsTheTile) {
  enum class Holder { Entry, Dispatch, Worker };
  struct Case {
    std::string name;
    Element multiply;
    bool interleaved;
    std::uint32_t group;
    Holder holder;
    std::string text, corrupted;
    // Where the tile stops, behind the entry: a dispatch routine that no longer
    // reads as one leaves the entry's call of it reaching another routine.
    std::uint32_t stop = 0;
  };
  const std::vector<Case> cases{
      {"worker output group", Element::F16, false, 16, Holder::Worker, "-DGEMM_OUTPUT_GROUP=16", "-DGEMM_OUTPUT_GROUP=32"},
      {"entry output group", Element::F16, false, 16, Holder::Entry, "-DGEMM_OUTPUT_GROUP=16", "-DGEMM_OUTPUT_GROUP=64"},
      {"dispatch interleaving", Element::F16, true, 0, Holder::Dispatch, "-DGEMM_INTERLEAVED_WEIGHTS=1",
       "-DGEMM_INTERLEAVED_WEIGHTZ=1"},
      {"entry interleaving", Element::F16, true, 0, Holder::Entry, "-DGEMM_INTERLEAVED_WEIGHTS=1",
       "-DGEMM_INTERLEAVED_WEIGHTS=2"},
      {"worker FP8", Element::F8, false, 0, Holder::Worker, "-DGEMM_NATIVE_FP8=1", "-DGEMM_NATIVE_FP8=0"},
      {"dispatch FP8", Element::F8, false, 0, Holder::Dispatch, "-DGEMM_NATIVE_FP8=1", "-DGEMM_NATIVE_FP7=1"},
      {"dispatch symbol", Element::F16, false, 0, Holder::Dispatch, "-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_ONCE=1",
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = kernel_plan(gemm_inventory(c.multiply, c.interleaved, 64, 32, c.group, {{16, GemmKernelMode::Initialize}}));
    const std::string kernel = gemm_symbol(plan, 16, GemmKernelMode::Initialize);
    KernelTile tile(link_kernels(plan.compilations));
    const std::uint32_t entry = tile.symbol(kernel);
    std::uint32_t holder = entry;
    if (c.holder != Holder::Entry) {
      const std::uint32_t call = *tile.tile->memory.load32(entry + (c.holder == Holder::Dispatch ? 12 : 16));
      holder = (call & 0xFFFFF) << 2;
    }
    ASSERT_EQ(c.text.size(), c.corrupted.size());
    const std::uint32_t at = descriptor_text(tile, holder, c.text);
    tile.put(at, std::vector<std::uint8_t>(c.corrupted.begin(), c.corrupted.end()));

    const std::uint32_t right = c.interleaved ? 0x80000 : 0x70000;
    std::vector<std::uint32_t> registers{0x60000, 0x68000, right};
    if (c.multiply == Element::F8) registers.push_back(0);
    tile.call(kernel, registers);
    ASSERT_EQ(tile.faults().size(), 1u);
    EXPECT_EQ(tile.faults()[0].exception, TileException::InvalidInstruction);
    EXPECT_EQ(tile.faults()[0].program_counter, entry + c.stop);
  }
}

// A kernel call stands for the words of its entry and of every routine the
// entry reaches: its dispatch and worker routines, a wrapper's worklet and the
// worker support. Any other word stops the tile at that word, with the
// exception executing it raises, before the kernel computes anything.
TEST(KernelDispatch, EveryWordAKernelCallStandsForIsChecked) {
  enum class Kernels { GemmF16, GemmF32, Wrapper };
  // One step from a routine to the one it reaches: through the call word at
  // `offset`, or through the data word there that holds an entry's address.
  struct Step {
    std::uint32_t offset;
    bool call;
  };
  struct Case {
    std::string name;
    Kernels kernels;
    std::vector<Step> path;  // from the kernel's entry to the routine holding the word
    std::uint32_t offset;    // of the word in that routine
    std::uint32_t mask;
    TileException exception;
  };
  const std::vector<Case> cases{
      {"F16 entry's return", Kernels::GemmF16, {}, 20, 0xFFFFFFFF, TileException::InvalidInstruction},
      {"F16 dispatch's return", Kernels::GemmF16, {{12, true}}, 12, 0xFFFFFFFF, TileException::InvalidInstruction},
      {"F16 worker's call beyond the target range", Kernels::GemmF16, {{16, true}}, 12, 0x80000,
       TileException::InvalidProgramCounter},
      {"F16 entry's call of another routine", Kernels::GemmF16, {}, 12, 0x4, TileException::InvalidInstruction},
      {"F16 worker output's return", Kernels::GemmF16, {{16, true}, {16, true}}, 12, 0xFFFF,
       TileException::InvalidInstruction},
      {"F32 entry's return", Kernels::GemmF32, {}, 12, 0xFFFFFFFF, TileException::InvalidInstruction},
      {"wrapper's frame setzi into another register", Kernels::Wrapper, {}, 12, 0x00F00000,
       TileException::InvalidInstruction},
      {"wrapper's worklet word elsewhere", Kernels::Wrapper, {}, 16, 0x4, TileException::InvalidInstruction},
      {"worklet's return", Kernels::Wrapper, {{16, false}}, 12, 0xFFFFFFFF, TileException::InvalidInstruction},
      {"worker join's return", Kernels::Wrapper, {{20, true}, {16, true}}, 12, 0xFFFFFFFF,
       TileException::InvalidInstruction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zur_codegen::kernel::build::KernelBuildPlan plan;
    std::string kernel = "layer_norm_f16";
    std::vector<std::uint32_t> registers{0x60000, 0x68000, 0x70000};
    if (c.kernels == Kernels::Wrapper) {
      zur_codegen::kernel::specialization::KernelInventory inventory;
      inventory.symbols = {kernel};
      plan = kernel_plan(inventory);
    } else {
      const Element multiply = c.kernels == Kernels::GemmF16 ? Element::F16 : Element::F32;
      plan = kernel_plan(gemm_inventory(multiply, false, 64, 32, 0, {{16, GemmKernelMode::Initialize}}));
      kernel = gemm_symbol(plan, 16, GemmKernelMode::Initialize);
    }
    KernelTile tile(link_kernels(plan.compilations));
    const std::uint32_t entry = tile.symbol(kernel);
    std::uint32_t holder = entry;
    for (const Step& step : c.path) {
      const std::uint32_t word = *tile.tile->memory.load32(holder + step.offset);
      holder = step.call ? (word & 0xFFFFF) << 2 : word;
    }
    const std::uint32_t at = holder + c.offset;
    ASSERT_TRUE(tile.tile->memory.store32(at, *tile.tile->memory.load32(at) ^ c.mask));
    const auto output_before = tile.get(0x60000, 64);

    tile.call(kernel, registers);
    ASSERT_EQ(tile.faults().size(), 1u);
    EXPECT_EQ(tile.faults()[0].exception, c.exception) << tile.faults()[0].reason;
    EXPECT_EQ(tile.faults()[0].program_counter, at) << tile.faults()[0].reason;
    EXPECT_EQ(tile.get(0x60000, 64), output_before);
  }
}

}  // namespace
}  // namespace zur_sim::device::testing
