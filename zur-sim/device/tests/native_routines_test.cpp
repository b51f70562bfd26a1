// The runtime routines run natively on one tile, each on its register
// contract: a native entry naming the routine, the argument registers, and the
// return register of its call form.
#include "zur-sim/device/native_routines.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zur-sim/device/tests/hand_package.hpp"

namespace zur_sim::device {
namespace {

using zur_driver::TileException;

constexpr std::uint32_t kEntry = 0x4D000;
constexpr std::uint32_t kName = 0x4D100;
constexpr std::uint32_t kCaller = 0x5C000;  // the call word; execution returns behind it

// A tile holding the runtime as the stand-in compiler and the linker build
// it; a name that is not one of its routines gets an entry of its own at kEntry.
struct RoutineTile {
  Tile tile;
  std::uint32_t entry = kEntry;

  explicit RoutineTile(const std::string& name, std::map<std::uint8_t, std::uint32_t> registers) {
    testing::load_runtime(tile.memory);
    if (auto routine = testing::linked_runtime().symbols.find(name); routine != testing::linked_runtime().symbols.end()) {
      entry = routine->second;
    } else {
      tile.memory.store32(kEntry, kNativeEntryMarker);
      tile.memory.store32(kEntry + 4, kName);
      std::vector<std::uint8_t> text(name.begin(), name.end());
      text.push_back(0);
      tile.memory.write(kName, text);
    }
    TileContext& s = tile.supervisor();
    s.state = 1;
    s.program_counter = entry;
    for (auto [r, v] : registers) s.m[r] = v;
    tile.run = TileRun::Runnable;
  }
  void words(std::uint32_t address, const std::vector<std::uint32_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) tile.memory.store32(address + 4 * static_cast<std::uint32_t>(i), values[i]);
  }
  std::uint32_t at(std::uint32_t address) const { return *tile.memory.load32(address); }
  std::uint32_t halfword(std::uint32_t address) const { return *tile.memory.load(address, 2); }
  void run(ExecutionSettings settings = {}) { step_tile(tile, 4, settings); }
  std::uint32_t pc() const { return tile.supervisor().program_counter; }
};

TEST(NativeRoutines, HalfwordCopyInRegisterAndTableForm) {
  // Register form: r2 destination, r3 source, r4 halfwords; the word behind the call is an instruction.
  RoutineTile reg("static_copy_u16", {{2, 0x60100}, {3, 0x60000}, {4, 3}, {10, kCaller + 4}});
  reg.words(0x60000, {0x22221111, 0x44443333});
  reg.words(kCaller + 4, {0x19000000});
  reg.run();
  EXPECT_EQ(reg.at(0x60100), 0x22221111u);
  EXPECT_EQ(reg.halfword(0x60104), 0x3333u);
  EXPECT_EQ(reg.halfword(0x60106), 0u);
  EXPECT_EQ(reg.pc(), kCaller + 4);
  EXPECT_EQ(reg.tile.cycles, 289u);

  // Table form: three single-halfword copies with r4 = 3, their pairs inline behind the call.
  RoutineTile table("static_copy_u16", {{4, 3}, {10, kCaller + 4}});
  table.words(0x60000, {0xBBBBAAAA, 0xDDDDCCCC});
  table.words(kCaller + 4, {0x60000, 0x60200, 0x60002, 0x60206, 0x60006, 0x60202});
  table.run();
  EXPECT_EQ(table.halfword(0x60200), 0xAAAAu);
  EXPECT_EQ(table.halfword(0x60206), 0xBBBBu);
  EXPECT_EQ(table.halfword(0x60202), 0xDDDDu);
  EXPECT_EQ(table.halfword(0x60204), 0u);
  EXPECT_EQ(table.pc(), kCaller + 4 + 24);
  EXPECT_EQ(table.tile.cycles, 3u * 289);
}

TEST(NativeRoutines, WordCopiesContiguousAndStrided) {
  struct Case {
    std::string routine;
    std::map<std::uint8_t, std::uint32_t> registers;
    std::vector<std::uint32_t> copied;  // destination word index -> source word index, as a list of sources
    std::uint64_t cycles;
  };
  // Source words hold their own index; the destination starts at 0x61000.
  const std::vector<Case> cases{
      {"copy_u64", {{4, 1}, {5, 0}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6 + 288},
      {"copy_u64", {{4, 0}, {5, 1}}, {0, 1}, 1 + 288},
      {"static_copy_u32", {{4, 3}}, {0, 1, 2}, 2 + 288},
      // Two rows of two words, source stride 16 bytes, destination stride 8.
      {"copy_strided_u32", {{4, 2}, {5, 2}, {6, 16}, {7, 8}}, {0, 1, 4, 5}, 6 * (6 * 1 + 5) + 288},
      {"copy_strided_u64", {{4, 1}, {5, 2}, {6, 16}, {7, 8}}, {0, 1, 4, 5}, 6 * (6 * 1 + 5) + 288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    auto registers = c.registers;
    registers[2] = 0x61000;
    registers[3] = 0x60000;
    registers[10] = kCaller + 4;
    RoutineTile t(c.routine, registers);
    for (std::uint32_t i = 0; i < 16; ++i) t.words(0x60000 + 4 * i, {i + 100});
    t.run();
    for (std::size_t i = 0; i < c.copied.size(); ++i) EXPECT_EQ(t.at(0x61000 + 4 * static_cast<std::uint32_t>(i)), c.copied[i] + 100);
    EXPECT_EQ(t.at(0x61000 + 4 * static_cast<std::uint32_t>(c.copied.size())), 0u);
    EXPECT_EQ(t.tile.cycles, c.cycles);
    EXPECT_EQ(t.pc(), kCaller + 4);
  }
}

TEST(NativeRoutines, RepeatPatchesFollowTheIteration) {
  // Three iterations: r4 (remaining) runs 3, 2, 1 with r5 = 3, so the iteration is 0, 1, 2.
  for (std::uint32_t remaining = 3; remaining >= 1; --remaining) {
    const std::uint32_t iteration = 3 - remaining;
    RoutineTile tables("static_patch_repeat_tables", {{2, 0x60000}, {3, 2}, {4, remaining}, {5, 3}, {9, kCaller + 4}});
    tables.words(0x60000, {0x62000, 0x60100, 0x62008, 0x60200});
    tables.words(0x60100, {10, 11, 12});
    tables.words(0x60200, {20, 21, 22});
    tables.run();
    EXPECT_EQ(tables.at(0x62000), 10 + iteration);
    EXPECT_EQ(tables.at(0x62008), 20 + iteration);
    EXPECT_EQ(tables.tile.cycles, 24u);
    EXPECT_EQ(tables.pc(), kCaller + 4);

    RoutineTile arithmetic("static_patch_repeat_arithmetic",
                           {{2, 0x60000}, {3, 1}, {4, remaining}, {5, 3}, {9, kCaller + 4}});
    arithmetic.words(0x60000, {0x62004, 0x1000, 0x40});
    arithmetic.run();
    EXPECT_EQ(arithmetic.at(0x62004), 0x1000 + 0x40 * iteration);
    EXPECT_EQ(arithmetic.tile.cycles, 22u);
  }
}

TEST(NativeRoutines, RowSetupPatchWritesEveryValueAtItsOffset) {
  RoutineTile t("tarnwick_static_patch_row", {{2, 0x62000}, {3, 0x60000}, {4, 0x60100}, {5, 2}, {9, kCaller + 4}});
  t.words(0x60000, {8, 0});
  t.words(0x60100, {0x7F000001, 0x7F000002});
  t.run();
  EXPECT_EQ(t.at(0x62000), 0x7F000002u);
  EXPECT_EQ(t.at(0x62008), 0x7F000001u);
  EXPECT_EQ(t.tile.cycles, 24u);
  EXPECT_EQ(t.pc(), kCaller + 4);
}

TEST(NativeRoutines, SamplesDelaysFillsAndBarrierReturn) {
  RoutineTile sample("tarnwick_static_sample_cycle", {{2, 0x60000}, {10, kCaller + 4}});
  sample.tile.cycles = 0x1'0000'0005;
  sample.run();
  EXPECT_EQ(sample.at(0x60000), 5u);
  EXPECT_EQ(sample.tile.cycles, 0x1'0000'0005u + 12);

  RoutineTile delay("static_worker_delay", {{2, 0x60000}, {3, 0x60000}, {4, 7}, {10, kCaller + 4}});
  delay.run();
  EXPECT_EQ(delay.tile.cycles, 42u);
  EXPECT_EQ(delay.pc(), kCaller + 4);

  RoutineTile fill("fill_zero_u64", {{2, 0x60008}, {3, 1}, {4, 1}, {10, kCaller + 4}});
  for (std::uint32_t i = 0; i < 20; ++i) fill.words(0x60000 + 4 * i, {0xFFFFFFFF});
  fill.run();
  EXPECT_EQ(fill.at(0x60004), 0xFFFFFFFFu);
  for (std::uint32_t a = 0x60008; a < 0x60008 + 56; a += 4) EXPECT_EQ(fill.at(a), 0u) << std::hex << a;
  EXPECT_EQ(fill.at(0x60008 + 56), 0xFFFFFFFFu);
  EXPECT_EQ(fill.tile.cycles, 2u + 11);

  RoutineTile barrier("tarnwick_static_worker_barrier", {{7, kCaller + 4}, {10, 0x4C000}});
  barrier.run();
  EXPECT_EQ(barrier.pc(), kCaller + 4);
}

TEST(NativeRoutines, RepeatCallRunsTheProgramOncePerPhase) {
  RoutineTile t("tarnwick_static_repeat_call", {{2, 2}, {3, 0x5D000}, {9, kCaller + 4}});
  // The session barrier before the first host phase is the device's concern.
  t.tile.host.session_joined = true;
  // The program counts its runs in r5 and returns.
  t.words(0x5D000, {0x22550001, 0x43A00000});
  for (int i = 0; i < 20 && tile_can_run(t.tile) && t.pc() != kCaller + 4; ++i) t.run();
  EXPECT_EQ(t.pc(), kCaller + 4);
  EXPECT_EQ(t.tile.supervisor().m[5], 2u);
  EXPECT_EQ(t.tile.supervisor().m[2], 0u);
}

TEST(NativeRoutines, WordComparisonStopsTheTileOnADifference) {
  RoutineTile same("static_assert_equal_u32", {{2, 0x60000}, {3, 0x60000}, {4, 0x60100}, {5, 2}, {10, kCaller + 4}});
  same.words(0x60000, {1, 2});
  same.words(0x60100, {1, 2});
  same.run();
  EXPECT_EQ(same.pc(), kCaller + 4);
  EXPECT_TRUE(same.tile.new_faults.empty());

  RoutineTile differ("static_assert_equal_u32", {{2, 0x60000}, {3, 0x60000}, {4, 0x60100}, {5, 2}, {10, kCaller + 4}});
  differ.words(0x60000, {1, 2});
  differ.words(0x60100, {1, 3});
  differ.run();
  EXPECT_EQ(differ.tile.run, TileRun::Stopped);
  EXPECT_EQ(differ.tile.supervisor().state, 2u);
  EXPECT_EQ(zur_driver::tile_exception_of_status(differ.tile.supervisor().status), TileException::DataBreak);
  ASSERT_EQ(differ.tile.new_faults.size(), 1u);
  EXPECT_EQ(differ.tile.new_faults[0].program_counter, differ.entry);
}

TEST(NativeRoutines, EntriesThisDeviceDoesNotRunAndFaultyArguments) {
  struct Case {
    std::string routine;
    std::map<std::uint8_t, std::uint32_t> registers;
    TileException exception;
  };
  const std::vector<Case> cases{
      {"gemm_f16_init_small_rows_k64_c64_r16_r48", {}, TileException::InvalidInstruction},
      {"static_copy_u32", {{2, 0xE7FF8}, {3, 0x60000}, {4, 3}, {10, kCaller + 4}}, TileException::InvalidMemoryAddress},
      {"static_copy_u32", {{2, 0x60000}, {3, 0x60000}, {4, 1}, {10, 0x200000}}, TileException::InvalidProgramCounter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    RoutineTile t(c.routine, c.registers);
    t.run();
    EXPECT_EQ(t.tile.run, TileRun::Stopped);
    EXPECT_EQ(zur_driver::tile_exception_of_status(t.tile.supervisor().status), c.exception);
    EXPECT_EQ(t.pc(), t.entry);
  }
}

// A routine runs natively only as the words the stand-in compiler built it
// from, and those of the routines it calls: a changed instruction stops the
// tile at that word, in execution order, with the exception executing it
// raises; a relocated value (a symbol's immediate, a data word) may be anything.
TEST(NativeRoutines, RunOnlyAsTheWordsTheyAreBuiltFrom) {
  struct Case {
    std::string name;
    std::string routine;  // the routine run
    std::string holder;   // the routine whose word changes
    std::uint32_t offset;
    std::uint32_t mask;
    std::optional<TileException> exception;  // none: the routine runs
  };
  const std::vector<Case> cases{
      {"return word", "copy_strided_u64", "copy_strided_u64", 12, 0xFFFFFFFF, TileException::InvalidInstruction},
      {"loop branch elsewhere", "tarnwick_static_repeat_call", "tarnwick_static_repeat_call", 12, 0xFFFF,
       TileException::InvalidInstruction},
      {"call beyond the target range", "tarnwick_static_repeat_call", "tarnwick_static_repeat_call", 16, 0x80000,
       TileException::InvalidProgramCounter},
      {"jump to another label", "tarnwick_static_repeat_call", "tarnwick_static_repeat_call", 20, 0x10,
       TileException::InvalidInstruction},
      {"jump through another register", "tarnwick_static_complete", "tarnwick_static_complete", 20, 0x00100000,
       TileException::InvalidInstruction},
      {"setzi into another register", "tarnwick_static_start", "tarnwick_static_start", 12, 0x00400000,
       TileException::InvalidInstruction},
      {"called routine's return", "tarnwick_static_host_run", "tarnwick_static_worker_barrier", 16, 0xFFFFFFFF,
       TileException::InvalidInstruction},
      {"a call of another routine", "tarnwick_static_host_run", "tarnwick_static_host_run", 16, 0x4,
       TileException::InvalidInstruction},
      {"the routine run by name only", "static_assert_equal_u32", "static_assert_equal_u32", 16, 0x1,
       TileException::InvalidInstruction},
      {"a relocated immediate", "tarnwick_static_start", "tarnwick_static_start", 12, 0x00004, std::nullopt},
      {"a relocated data word", "tarnwick_static_worker_barrier", "tarnwick_static_worker_barrier", 12, 0xFFFFFFFF,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutineTile t(c.routine, {{7, kCaller + 4}, {10, kCaller + 4}});
    const std::uint32_t at = testing::symbol(c.holder) + c.offset;
    t.words(at, {t.at(at) ^ c.mask});
    t.run();
    if (!c.exception) {
      EXPECT_TRUE(t.tile.new_faults.empty()) << t.tile.new_faults[0].reason;
      continue;
    }
    ASSERT_EQ(t.tile.new_faults.size(), 1u);
    EXPECT_EQ(t.tile.new_faults[0].exception, *c.exception) << t.tile.new_faults[0].reason;
    EXPECT_EQ(t.tile.new_faults[0].program_counter, at);
    EXPECT_EQ(t.pc(), at);
    EXPECT_EQ(zur_driver::tile_exception_of_status(t.tile.supervisor().status), *c.exception);
  }
}

}  // namespace
}  // namespace zur_sim::device
