// Tile execution on one tile, without a device: every instruction family on
// fixed registers and memory, and the decoder's classification of the words
// the generated code, the debug protocol and the stress programs use.
#include "zur-sim/device/tile_execution.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zur_sim::device {
namespace {

using zur_driver::TileException;

// The literal words below that name an address, such as 0x1905C010 for 0x5C010, assume this base,
// so moving it means changing them too.
constexpr std::uint32_t kBase = 0x5C000;

// One program, the registers it starts with and the tile state expected after it. The defaulted
// fields describe a program that raises nothing and can still run, so such a case ends at its
// cycle count.
struct FamilyCase {
  std::string name;
  std::vector<std::uint32_t> words;
  std::map<std::uint8_t, std::uint32_t> registers;  // before
  // An upper bound: the loop also ends as soon as the tile cannot run.
  int steps;
  std::map<std::uint8_t, std::uint32_t> expect_registers;
  // For a refused instruction this is its own address, since a fault leaves the program counter on
  // the word that raised it.
  std::uint32_t expect_pc;
  // A data instruction that faults adds nothing, while a call or branch has its cycle counted
  // before its target is checked, so a refused one still costs 1.
  std::uint64_t expect_cycles;
  std::map<std::uint32_t, std::uint32_t> expect_memory{};
  TileException expect_exception = TileException::None;
  TileRun expect_run = TileRun::Runnable;
};

// Builds a tile that `step_tile` can run at once: context 0 in state 1 and the run state Runnable,
// both of which `tile_can_run` asks for.
Tile tile_with(const FamilyCase& c) {
  Tile tile;
  for (std::size_t i = 0; i < c.words.size(); ++i) tile.memory.store32(kBase + 4 * static_cast<std::uint32_t>(i), c.words[i]);
  // Memory the loads read.
  tile.memory.store32(0x60000, 0x11111111);
  // Read with r11 = 0x60000 and a word offset of 1. If the 0x10 put in r15 counted as an index,
  // the load would hit the untouched word at 0x60014 and give 0.
  tile.memory.store32(0x60004, 0x22222222);
  tile.memory.store32(0x60010, 0x33333333);
  TileContext& s = tile.supervisor();
  s.state = 1;
  s.program_counter = kBase;
  // Written straight into the array, because `write_register` would drop the nonzero r15 that some
  // cases need to show that it reads as zero.
  for (auto [r, v] : c.registers) s.m[r] = v;
  tile.run = TileRun::Runnable;
  return tile;
}

TEST(TileExecution, EveryInstructionFamilyOnFixedRegistersAndMemory) {
  const std::uint32_t ret = 0x43A00000;
  // Worked values: 0x100000 is built as 0x100, shifted left by 12, plus 0. The immediate 0xFFFF
  // adds -1, so 10 becomes 9. The indexed store goes to 0x60100 + 0x10 + 2 * 4 = 0x60118. A return
  // to 0 passes the branch's check, which tests only alignment and the upper limit, and faults one
  // step later at the fetch, hence 2 steps but 1 cycle.
  const std::vector<FamilyCase> cases{
      {"setzi r15 one word reads zero", {0x19FFFFFF}, {{15, 0x77}}, 1, {{15, 0}}, kBase + 4, 1},
      {"setzi r3 0x100000 in three words", {0x19300100, 0x4233A00C, 0x22330000}, {}, 3, {{3, 0x100000}}, kBase + 12, 3},
      {"setzi r15 0x100000 in three words reads zero", {0x19F00100, 0x42FFA00C, 0x22FF0000}, {}, 3, {{15, 0}}, kBase + 12, 3},
      {"add a negative immediate", {0x2233FFFF}, {{3, 10}}, 1, {{3, 9}}, kBase + 4, 1},
      {"add into another register", {0x22347FFF}, {{4, 1}}, 1, {{3, 0x8000}, {4, 1}}, kBase + 4, 1},
      {"shift left by 12", {0x4210A00C}, {{0, 5}}, 1, {{1, 0x5000}}, kBase + 4, 1},
      {"ld32 with base, index and word offset", {0x012B1001}, {{2, 0x60000}, {1, 0xC}}, 1, {{11, 0x33333333}}, kBase + 4, 1},
      {"ld32 of a frame slot, r15 the zero index", {0x01B2F001}, {{11, 0x60000}, {15, 0x10}}, 1, {{2, 0x22222222}}, kBase + 4, 1},
      {"debug load through r1", {0x01F01000}, {{1, 0x60004}}, 1, {{0, 0x22222222}}, kBase + 4, 1},
      {"st32 with base, data, index and offset", {0x4F10F001}, {{0, 0xCAFE}, {1, 0x60100}}, 1, {}, kBase + 4, 1,
       {{0x60104, 0xCAFE}}},
      {"st32 with an index register", {0x4F125002}, {{2, 0xBEEF}, {1, 0x60100}, {5, 0x10}}, 1, {}, kBase + 4, 1,
       {{0x60118, 0xBEEF}}},
      {"call through r10 and return", {0x18A00000 | (kBase + 8) >> 2, 0, ret}, {}, 2, {{10, kBase + 4}}, kBase + 4, 2},
      {"call through r9 and return", {0x18900000 | (kBase + 8) >> 2, 0, 0x43900000}, {}, 2, {{9, kBase + 4}}, kBase + 4, 2},
      {"call through r7 and return", {0x18700000 | (kBase + 8) >> 2, 0, 0x43700000}, {}, 2, {{7, kBase + 4}}, kBase + 4, 2},
      {"brz on r0 taken", {0x13000000 | (kBase + 12) >> 2}, {{0, 0}}, 1, {}, kBase + 12, 1},
      {"brz on r0 not taken", {0x13000000 | (kBase + 12) >> 2}, {{0, 1}}, 1, {}, kBase + 4, 1},
      {"brz on r2 taken", {0x13200000 | (kBase + 16) >> 2}, {{0, 7}, {2, 0}}, 1, {}, kBase + 16, 1},
      {"brz on r2 not taken", {0x13200000 | (kBase + 16) >> 2}, {{0, 0}, {2, 7}}, 1, {}, kBase + 4, 1},
      {"jump through r0", {0x1905C010, 0x43000000}, {}, 2, {{0, 0x5C010}}, 0x5C010, 2},
      {"put and get an exchange CSR", {0x438080A2, 0x410500A2}, {{8, 0x1234}}, 2, {{5, 0x1234}}, kBase + 8, 2},
      {"put r0 to the debug data word and get it back", {0x430080A2, 0x43008070, 0x41060070}, {{0, 77}}, 3, {{6, 77}},
       kBase + 12, 3},
      {"get the program counter and the status", {0x41000000, 0x41010001}, {}, 2, {{0, kBase}, {1, 0}}, kBase + 8, 2},
      {"delay of five cycles", {0x40A00004}, {}, 1, {}, kBase + 4, 5},
      {"a send outside an exchange phase", {0x78000000 | 3u << 21}, {}, 1, {}, kBase, 0, {},
       TileException::InvalidExchangeConfiguration, TileRun::Stopped},
      {"a receive control outside an exchange phase", {0x64000000}, {}, 1, {}, kBase, 0, {},
       TileException::InvalidExchangeConfiguration, TileRun::Stopped},
      {"sync 1 waits at a barrier", {0x41800001}, {}, 1, {}, kBase + 4, 1, {}, TileException::None, TileRun::Barrier},
      {"sync 0 synchronises nothing", {0x41800000}, {}, 1, {}, kBase + 4, 1},
      {"idle marker lets the next sync wait at the barrier behind", {0x40C00001, 0x41800001}, {}, 2, {}, kBase + 8, 2,
       {}, TileException::None, TileRun::Barrier},
      {"checkpoint 1 stops before executing", {0x41801001}, {}, 1, {}, kBase, 0, {}, TileException::PatchedBreak1,
       TileRun::Stopped},
      {"unknown word", {0x00000000}, {}, 1, {}, kBase, 0, {}, TileException::InvalidInstruction, TileRun::Stopped},
      {"shift word with a wrong middle field", {0x4210B00C}, {}, 1, {}, kBase, 0, {}, TileException::InvalidInstruction,
       TileRun::Stopped},
      {"call target at 0x200000", {0x18A80000}, {}, 1, {}, kBase, 1, {}, TileException::InvalidProgramCounter,
       TileRun::Stopped},
      {"return to an unaligned address", {ret}, {{10, 0x5C002}}, 1, {}, kBase, 1, {},
       TileException::InvalidProgramCounter, TileRun::Stopped},
      {"return to 0 faults at the fetch", {ret}, {{10, 0}}, 2, {}, 0, 1, {}, TileException::InvalidProgramCounter,
       TileRun::Stopped},
      {"load outside tile memory", {0x012B1000}, {{2, 0xE8000}}, 1, {}, kBase, 0, {},
       TileException::InvalidMemoryAddress, TileRun::Stopped},
      {"unaligned store", {0x4F10F000}, {{1, 0x60002}}, 1, {}, kBase, 0, {}, TileException::InvalidMemoryAddress,
       TileRun::Stopped},
      {"get of an unknown CSR", {0x41000042}, {}, 1, {}, kBase, 0, {}, TileException::InvalidInstruction,
       TileRun::Stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tile tile = tile_with(c);
    for (int i = 0; i < c.steps && tile_can_run(tile); ++i) step_tile(tile, 9, ExecutionSettings{});
    const TileContext& s = tile.supervisor();
    // Read through `read_register`, since the array may still hold what was put in r15: 0x77 in
    // the first case, which has to read as 0.
    for (auto [r, v] : c.expect_registers) EXPECT_EQ(read_register(s, r), v) << "r" << int(r);
    EXPECT_EQ(s.program_counter, c.expect_pc);
    EXPECT_EQ(tile.cycles, c.expect_cycles);
    for (auto [address, v] : c.expect_memory) EXPECT_EQ(tile.memory.load32(address), v);
    EXPECT_EQ(zur_driver::tile_exception_of_status(s.status), c.expect_exception);
    EXPECT_EQ(tile.run, c.expect_run);
    // A tile waiting at a barrier keeps state 1; only a stop changes it to 2.
    EXPECT_EQ(s.state, c.expect_run == TileRun::Stopped ? 2u : 1u);
    // A checkpoint stops the tile and sets the exception but records no fault, so it is left out
    // here.
    bool faulted = c.expect_run == TileRun::Stopped && c.expect_exception != TileException::PatchedBreak1;
    ASSERT_EQ(tile.new_faults.size(), faulted ? 1u : 0u);
    if (faulted) {
      // The reason is copied from the fault itself, so the comparison covers the tile, the
      // exception and the address but not the wording.
      EXPECT_EQ(tile.new_faults[0], (TileFault{9, c.expect_exception, c.expect_pc, tile.new_faults[0].reason}));
    }
  }
}

// Tests the edges of the encodings as well as their insides: 0x41801001 is a checkpoint but
// 0x41801002 is invalid, and 0x40A7FFFF is a delay but 0x40A80000 is invalid. A decoder mask that
// becomes too wide shows up in the last rows.
TEST(TileExecution, DecoderClassifiesEveryWordInUseByFamily) {
  const std::vector<std::pair<std::uint32_t, Family>> words{
      // Debug instructions.
      {0x43008070, Family::PutCsr},     {0x43F08070, Family::PutCsr},   {0x41000070, Family::GetCsr},
      {0x41010070, Family::GetCsr},     {0x41000000, Family::GetCsr},   {0x41000001, Family::GetCsr},
      {0x01F01000, Family::Load32},     {0x4F10F000, Family::Store32},
      // The checkpoint resume word and the stress programs' own words.
      {0x19E00000, Family::Setzi},      {0x430080A2, Family::PutCsr},   {0x410000A2, Family::GetCsr},
      {0x19170000, Family::Setzi},      {0x4F10F001, Family::Store32},
      // Templates of the generated code.
      {0x22BBFFF8, Family::AddImmediate}, {0x2200FFFF, Family::AddImmediate}, {0x01B0F000, Family::Load32},
      {0x4FB0F000, Family::Store32},    {0x18A7FFFF, Family::Call},     {0x13200000, Family::BranchZero},
      {0x43000000, Family::BranchRegister}, {0x43A00000, Family::BranchRegister}, {0x438080A6, Family::PutCsr},
      {0x43F080A7, Family::PutCsr},     {0x40C00000, Family::IdleMarker}, {0x41800003, Family::Sync},
      {0x41801000, Family::Checkpoint}, {0x41801001, Family::Checkpoint}, {0x40A7FFFF, Family::Delay},
      // Plan words.
      {0x64000000, Family::PlanWord},   {0x60000000, Family::PlanWord}, {0x70100000, Family::PlanWord},
      {0x70000000, Family::PlanWord},   {0x7FFFFFFF, Family::PlanWord}, {0xFFFFFFFF, Family::PlanWord},
      {0xD5C0DE01, Family::NativeEntry},
      // Neighbours of members that are not.
      {0x41801002, Family::Invalid},    {0x40A80000, Family::Invalid},  {0x43018070, Family::Invalid},
      {0x41808000, Family::Invalid},    {0xD5C0DE02, Family::Invalid},  {0x00000000, Family::Invalid},
  };
  for (auto [word, family] : words) EXPECT_EQ(decode(word).family, family) << std::hex << word;
  // Plan-word cycles as the exchange encoder counts them.
  EXPECT_EQ(decode(0x70000000 | 0x3Fu << 21 | 0x3Fu << 14).value, 4096u);
  // The field holds one less than the cycles: a full 12-bit field is 4095 and counts 4096.
  EXPECT_EQ(decode(0x64000000 | 0xFFFu << 14).value, 4096u);
  EXPECT_EQ(decode(0x60000000 | 0x7Fu << 19).value, 128u);
}

// An endless loop of two words: set r0 to kBase, branch through r0. With a limit of 1001, an odd
// number, the last instruction run is the first word, so the tile parks on the branch at kBase + 4
// with 1001 cycles, one for each instruction.
TEST(TileExecution, RunawayTileIsParkedStillRunning) {
  Tile tile;
  tile.memory.store32(kBase, 0x1905C000);
  tile.memory.store32(kBase + 4, 0x43000000);
  tile.supervisor().state = 1;
  tile.supervisor().program_counter = kBase;
  tile.run = TileRun::Runnable;
  run_tile(tile, 0, ExecutionSettings{false, 1001});
  EXPECT_EQ(tile.run, TileRun::Parked);
  EXPECT_TRUE(tile.newly_parked);
  // Parking leaves the context's state alone, so the tile still shows as running.
  EXPECT_EQ(tile.supervisor().state, 1u);
  EXPECT_EQ(tile.supervisor().program_counter, kBase + 4);
  EXPECT_EQ(tile.cycles, 1001u);
}

}  // namespace
}  // namespace zur_sim::device
