/*
 * Checks how a placed program, its exchange phases and a kernel plan become one list of steps per
 * tile. `Fixture` holds a small program that a test may edit; `program()` then puts the work lists
 * into a fresh `LowProgram`. `TileProgramLowering::create` lays out the exchange tables from a
 * base address and refuses those that do not fit, and `lower_tile` turns one tile's work into
 * steps. The context borrows its inputs, so the program, phases and plan have to outlive it. The
 * tests cover the full step list, tiles beyond the schedule, the address limits, the failures and
 * the optional data conflict check.
 */
#include "zur-codegen/tile/tile_program_lowering.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/kernel/materialize_kernel_run.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/low_graph_test_support.hpp"
#include "zur-codegen/tests/tile_phase_fixture.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::tile {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// `TileLoweringError`. Failed comparisons of errors then print the debug form instead of raw
// bytes.
void PrintTo(const TileLoweringError& error, std::ostream* out) { *out << zur_common::debug_string(error); }
}  // namespace zur_codegen::tile

// Named, so that its helpers stay apart from the neighbouring tile tests.
namespace program_lowering_test {

namespace lg = zur_codegen::low::graph;
namespace low = zur_codegen::low;
using exchange_fixture::ProgramBuilder;
using zur_codegen::tile::CheckpointStep;
using zur_codegen::tile::ComputeStep;
using zur_codegen::tile::ExchangePatch;
using zur_codegen::tile::ExchangeStep;
using zur_codegen::tile::RepeatStep;
using zur_codegen::tile::TileAddress;
using zur_codegen::tile::TileProgram;
using zur_codegen::tile::TileStep;
using zur_codegen::exchange::ExchangeActivity;
using zur_codegen::exchange::ExchangeActivityKind;
using zur_codegen::exchange::ExchangeRowPatch;
using zur_codegen::exchange::PhysicalExchangePhase;
using zur_codegen::tile::TileLoweringError;
using zur_codegen::tile::TileProgramLowering;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kBase = 0x5C000;
constexpr std::uint32_t kReturn = 0x43A00000;
// No address field.
const Words kPlainRow{0x41800003, kReturn};
// One send address field, in word 1.
const Words kSendRow{0x41800003, 0x78000008, kReturn};


TileStep step(auto value) { return TileStep{std::move(value), std::nullopt, std::nullopt}; }

// A placed program on `tiles` tiles whose tile 0 runs every kind of work:
//   exchange phase 0, copy 0 (48 bytes from shard 4 + 8 into shard 5), the
//   GELU run 0 (shard 0 into shard 1), repeat 0 over blocks 2, 3, 6 (0x100
//   bytes apart from 0x64000, body shard 7) whose body takes part in phase 1
//   and copies 16 bytes from shard 7 + 0x10 into shard 5 (copy 1), and a
//   checkpoint of operation 7 with parity 1.
// Every other tile only takes part in phase 0. Phase 1's row on tile 0 is
// patched per iteration (word 1 evenly, word 0 from a table) and its base
// follows shard 7 at offset 0x20.
struct Fixture {
  explicit Fixture(std::uint16_t tiles = 2) : builder(tiles) {
    const auto f16 = exchange_fixture::row_major(exchange_fixture::F16);
    // Shard ids follow the order of these calls, and the copies, the repeat and the GELU run below
    // name shards by number. A new shard therefore belongs at the end, or those numbers shift.
    builder.shard(0, 2, 8, f16, 0x63000);  // 0: GELU input
    builder.shard(0, 2, 8, f16, 0x63100);  // 1: GELU output
    builder.bytes(0, 0x100, 0x64000);      // 2: block 0
    builder.bytes(0, 0x100, 0x64100);      // 3: block 1
    builder.bytes(0, 64, 0x60000);         // 4: copy source
    builder.bytes(0, 64, 0x61000);         // 5: copy destination
    builder.bytes(0, 0x100, 0x64200);      // 6: block 2
    builder.bytes(0, 0x100, 0x64000);      // 7: the body's block
    builder.phase({});
    builder.phase({});
    // On tile 0 the body's shard 7 stands for blocks 2, 3 and 6 in turn, at 0x64000, 0x64100 and
    // 0x64200. Their even spacing is what allows the repeat to be written as a first address and a
    // stride.
    builder.repeat(0, {{7, {2, 3, 6}}}, {1});
    builder.graph().copies = {low_test::local_copy(4, 5, 48), low_test::local_copy(7, 5, 16)};
    builder.graph().copies[0].source_offset = 8;
    builder.graph().copies[1].source_offset = 0x10;
    builder.graph().kernel_runs = {low_test::gelu_run(0, 1)};
    top = {exchange_work(0), low::TileWork{low::TileWork::Copy{lg::LocalCopyId{0}}},
           low::TileWork{low::TileWork::Kernel{0}}, low::TileWork{low::TileWork::Repeat{0}},
           low::TileWork{low::TileWork::Checkpoint{1, zur_codegen::graph::OperationId{7}}}};
    body = {exchange_work(1), low::TileWork{low::TileWork::Copy{lg::LocalCopyId{1}}}};

    phases = {tile_test::uniform_phase(0, kPlainRow, tiles), tile_test::uniform_phase(1, kPlainRow, tiles)};
    PhysicalExchangePhase& repeated = phases[1];
    repeated.rows[0] = kSendRow;
    // Word 1 grows by 0x100 per iteration, so a first value and a step describe it. The values 1,
    // 2, 4 for word 0 have no constant step, so that patch needs a table with one word per
    // iteration.
    repeated.row_patches[0] = {ExchangeRowPatch{1, {0x78000008, 0x78000108, 0x78000208}},
                               ExchangeRowPatch{0, {1, 2, 4}}};
    // Since shard 7 is the iterated block, this base moves with it: 0x64020, 0x64120, then
    // 0x64220.
    repeated.outgoing_bases[0] = std::pair{lg::BlockValueId{7}, 0x20u};
  }

  static low::TileWork exchange_work(std::uint32_t phase) {
    return low::TileWork{low::TileWork::Exchange{lg::ExchangePhaseId{phase}}};
  }

  // The graph is checked before the work lists go in, so a test can put work into `top` or `body`
  // that the check does not see, such as an unknown phase. Edits to the graph itself must still
  // pass it. The expectation is non-fatal because GoogleTest's fatal assertions need a function
  // returning void.
  low::LowProgram program() {
    EXPECT_EQ(lg::check_tile_graph(builder.graph()), std::vector<std::string>{});
    low::LowProgram program = builder.program();
    program.tiles[0].work = top;
    program.repeat_runs[0].body.work = body;
    return program;
  }

  ProgramBuilder builder;
  // Work of tile 0 and of the repeat's body. `program()` copies both in on each call, so edits
  // count up to that call and not after it.
  std::vector<low::TileWork> top;
  std::vector<low::TileWork> body;
  std::vector<PhysicalExchangePhase> phases;
  zur_codegen::kernel::build::KernelBuildPlan plan;
};

// Lowers `tile` of the fixture, created with these settings.
std::expected<TileProgram, TileLoweringError> lower(Fixture& f, std::uint16_t tile, std::uint16_t execution_tiles = 2,
                                                    bool check_data_conflicts = false) {
  // The lowering borrows this local program, so both stay in this scope and just the finished tile
  // program leaves it. Each call builds everything anew from the fixture, which is why edits
  // between two calls take effect. Errors from `create` and from `lower_tile` come back alike.
  const low::LowProgram program = f.program();
  auto lowering = TileProgramLowering::create(program, f.builder.placement(), f.phases, f.plan, kBase,
                                              execution_tiles, check_data_conflicts);
  if (!lowering) return std::unexpected(lowering.error());
  return lowering->lower_tile(tile);
}

TEST(TileProgramLowering, EveryWorkItemBecomesOneStep) {
  Fixture f;
  const auto lowered = lower(f, 0);
  ASSERT_TRUE(lowered) << lowered.error().message();

  // Phase 0's row at the base, then phase 1's row with its word-0 table.
  ExchangeStep first;
  first.words = kPlainRow;
  first.address = kBase;
  first.active = true;
  first.base_value = 0x100;
  ExchangeStep repeated;
  repeated.words = kSendRow;
  // Phase 0's row fills two words, 8 bytes, so this row starts at offset 8. Its own three words
  // end at 8 + 12 = 0x14, where the table for word 0 follows.
  repeated.address = kBase + 8;
  repeated.patches = {ExchangePatch{1, ExchangePatch::Arithmetic{0x78000008, 0x100}},
                      ExchangePatch{0, ExchangePatch::Table{{1, 2, 4}, kBase + 0x14}}};
  repeated.active = true;
  repeated.base_value = 0x101;
  repeated.relocated_base = TileAddress::relative(0, 0x20);

  // The expected GELU step comes from the same function and inputs rather than from a written-out
  // symbol, so this test checks that the step is passed on unchanged, not what the kernel's
  // arguments are.
  const auto kernel = zur_codegen::kernel::materialize_kernel_run(
      f.builder.graph().kernel_runs[0], f.builder.graph().values, f.builder.placement().addresses, f.plan, {});
  ASSERT_TRUE(kernel) << kernel.error().message();
  ASSERT_FALSE(std::get<ComputeStep>(kernel->value).symbol.empty());

  // Shard 7 is iterated input 0 of the repeat, so body addresses on it are relative to the current
  // block, while shard 5 does not move and stays absolute. Copy 0 reads from 0x60000 + 8 =
  // 0x60008. The repeat holds its first block address, the stride 0x100 and the count 3.
  const TileProgram expected{
      {step(first),
       step(ComputeStep{"copy_u64", {TileAddress::absolute(0x60008)}, {1, 0}, TileAddress::absolute(0x61000)}),
       *kernel,
       step(RepeatStep{{{0x64000, 0x100}},
                       {step(repeated), step(ComputeStep{"static_copy_u32",
                                                         {TileAddress::relative(0, 0x10)},
                                                         {4},
                                                         TileAddress::absolute(0x61000)})},
                       3}),
       step(CheckpointStep{7, 1})},
      0};
  // The text comparison gives a readable difference on failure; the next line is the check on the
  // values themselves.
  EXPECT_EQ(zur_common::debug_string(*lowered), zur_common::debug_string(expected));
  EXPECT_EQ(*lowered, expected);

  // Tile 1 takes part in phase 0 only; its row there changes per iteration
  // of some repeat, but outside a repeat the row runs unpatched.
  f.phases[0].row_patches[1] = {ExchangeRowPatch{0, {1, 2}}};
  const auto other = lower(f, 1);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(other->steps.size(), 1u);
  EXPECT_EQ(other->tile, 1);
  // Tile tables share one base, so tile 1's row has the same address as tile 0's first row.
  EXPECT_EQ(std::get<ExchangeStep>(other->steps[0].value).address, kBase);
  EXPECT_TRUE(std::get<ExchangeStep>(other->steps[0].value).patches.empty());
}

TEST(TileProgramLowering, TilesBeyondTheScheduledOnesRunTileZerosSkeleton) {
  Fixture f(64);
  const low::LowProgram program = f.program();
  const auto lowering =
      TileProgramLowering::create(program, f.builder.placement(), f.phases, f.plan, kBase, 128, false);
  ASSERT_TRUE(lowering) << lowering.error().message();
  // Tile 0's table is the largest: two rows and one three-word table.
  EXPECT_EQ(lowering->exchange_end(), kBase + 0x20);

  // One Return word at the start of the table serves the exchange outside the repeat and the one
  // inside it. The repeat keeps its count of 3 but has no block addresses, and the copies and the
  // GELU run drop out.
  ExchangeStep shared;
  shared.words = {kReturn};
  shared.address = kBase;
  const TileProgram skeleton{
      {step(shared), step(RepeatStep{{}, {step(shared)}, 3}), step(CheckpointStep{7, 1})}, 0};
  for (std::uint16_t tile = 64; tile < 128; ++tile) {
    const auto lowered = lowering->lower_tile(tile);
    ASSERT_TRUE(lowered) << tile << ": " << lowered.error().message();
    TileProgram expected = skeleton;
    expected.tile = tile;
    ASSERT_EQ(*lowered, expected) << tile << ": " << zur_common::debug_string(*lowered);
  }
  EXPECT_TRUE(lowering->lower_tile(63));

  struct Case {
    std::uint16_t tile;
    const char* message;
  };
  // The count in the message is the tile number plus one, so tile 128 gives 129. For tile 0xFFFF
  // it stays at 65535, as 65536 does not fit in 16 bits.
  for (const Case& c : {Case{128, "execution has 128 tiles, fewer than the 129 scheduled tiles"},
                        Case{0xFFFF, "execution has 128 tiles, fewer than the 65535 scheduled tiles"}}) {
    const auto missing = lowering->lower_tile(c.tile);
    ASSERT_FALSE(missing) << c.tile;
    EXPECT_EQ(missing.error().message(), c.message);
  }
}

TEST(TileProgramLowering, CreateRefusals) {
  struct Case {
    const char* name;
    std::uint32_t base;
    std::uint16_t execution_tiles;
    std::function<void(Fixture&)> change;
    const char* message;
  };
  // The largest table, tile 0's, takes 0x20 bytes; 0x7FFE0 + 0x20 = 0x80000.
  const Case cases[] = {
      {"fewer execution tiles than scheduled", kBase, 1, {}, "execution has 1 tiles, fewer than the 2 scheduled tiles"},
      {"a table one 8-byte step past the end", 0x7FFE8, 2, {},
       "exchange rows occupy 0x7ffe8..0x80008, beyond executable tile SRAM at 0x80000"},
      // The table starts at the aligned base, so it ends where that base puts it.
      {"an unaligned base one byte past", 0x7FFE1, 2, {},
       "exchange rows occupy 0x7ffe1..0x80008, beyond executable tile SRAM at 0x80000"},
      {"a base that cannot be aligned", 0xFFFFFFF9, 2, {}, "tile-program address arithmetic overflowed"},
      {"an end past 32 bits", 0xFFFFFFE8, 2, {}, "tile-program address arithmetic overflowed"},
      {"a phase without a row for tile 1", kBase, 2, [](Fixture& f) { f.phases[0].rows.resize(1); },
       "exchange phase has no row for tile 1"},
  };
  // The base is rounded up to 8 bytes before the size is added: 0x7FFE1 becomes 0x7FFE8, and
  // 0x7FFE8 + 0x20 = 0x80008, while the message still shows the base as given. 0xFFFFFFF9 has no
  // higher multiple of 8 within 32 bits. 0xFFFFFFE8 is aligned already, but adding 0x20 passes 32
  // bits.
  for (const Case& c : cases) {
    Fixture f;
    // Rows that vary just the base or the tile count leave `change` empty, and calling an empty
    // `std::function` throws.
    if (c.change) c.change(f);
    const low::LowProgram program = f.program();
    const auto lowering =
        TileProgramLowering::create(program, f.builder.placement(), f.phases, f.plan, c.base, c.execution_tiles, false);
    ASSERT_FALSE(lowering) << c.name;
    EXPECT_EQ(lowering.error().message(), c.message) << c.name;
  }

  // Exactly at the end of executable SRAM.
  Fixture f;
  const low::LowProgram program = f.program();
  // The limit is exclusive: 0x7FFE0 + 0x20 = 0x80000 is accepted, whereas a base 8 bytes higher is
  // refused above.
  const auto at_end = TileProgramLowering::create(program, f.builder.placement(), f.phases, f.plan, 0x7FFE0, 2, false);
  ASSERT_TRUE(at_end) << at_end.error().message();
  EXPECT_EQ(at_end->exchange_end(), 0x80000u);
  const auto lowered = at_end->lower_tile(0);
  ASSERT_TRUE(lowered) << lowered.error().message();
  EXPECT_EQ(std::get<ExchangeStep>(lowered->steps[0].value).address, 0x7FFE0u);
}

TEST(TileProgramLowering, UnalignedBaseCountsTheAlignmentOfItsTable) {
  // One 4-byte Return row per tile. From 0x7FFF9 the row is aligned to
  // 0x80000, outside executable SRAM, although base + size is 0x7FFFD.
  ProgramBuilder builder(1);
  builder.phase({});
  const low::LowProgram program = builder.program();
  const std::vector<PhysicalExchangePhase> phases{tile_test::uniform_phase(0, {kReturn}, 1)};
  const zur_codegen::kernel::build::KernelBuildPlan plan;
  const auto refused = TileProgramLowering::create(program, builder.placement(), phases, plan, 0x7FFF9, 1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exchange rows occupy 0x7fff9..0x80004, beyond executable tile SRAM at 0x80000");
  // 0x7FFF1 rounds up to 0x7FFF8, and the 4-byte row ends at 0x7FFFC, below the limit.
  const auto fits = TileProgramLowering::create(program, builder.placement(), phases, plan, 0x7FFF1, 1, false);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->exchange_end(), 0x7FFFCu);
}

TEST(TileProgramLowering, LowerTileFailures) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    const char* message;
  };
  // The fixture has phases 0 and 1 only, so 9 names none of them.
  const auto unknown_phase = Fixture::exchange_work(9);
  const Case cases[] = {
      {"a 3-byte local copy",
       [](Fixture& f) {
         // With the offset set to 0 as well, both addresses stay aligned and the count of 3 is the
         // one thing left to refuse.
         f.builder.graph().copies[0].bytes = 3;
         f.builder.graph().copies[0].source_offset = 0;
       },
       "tile 0 local copy BlockValueId(4)+0 -> BlockValueId(5)+0 has invalid addresses or byte count 3"},
      {"an unplaced copy destination", [](Fixture& f) { f.builder.unplace(5); },
       "tile 0 local copy BlockValueId(4)+8 -> BlockValueId(5)+0 has invalid addresses or byte count 48"},
      {"a copy offset past 32 bits", [](Fixture& f) { f.builder.graph().copies[0].source_offset = 0xFFFFFFF8; },
       "tile 0 local copy BlockValueId(4)+4294967288 -> BlockValueId(5)+0 has invalid addresses or byte count 48"},
      {"an unplaced kernel output", [](Fixture& f) { f.builder.unplace(1); },
       "shard 1 has no assigned address (kernel Gelu, operation Some(OperationId(3)), value Some(MidValueId(9)), "
       "tile 0)"},
      {"blocks not evenly spaced", [](Fixture& f) { f.builder.place(6, 0x64300); },
       "repeat iterated input has no placed first block"},
      {"a repeat inside a repeat", [](Fixture& f) { f.body.push_back(low::TileWork{low::TileWork::Repeat{0}}); },
       "nested finalized repeats are not yet supported"},
      {"a phase the phases lack", [&](Fixture& f) { f.top.push_back(unknown_phase); },
       "tile schedule refers to an unknown exchange phase"},
      {"a patch table shorter than the count", [](Fixture& f) { f.phases[1].row_patches[0][1].values = {1, 2}; },
       "repeat iterated input has no placed first block"},
      {"a relocated base outside a repeat",
       [](Fixture& f) { f.phases[0].outgoing_bases[0] = std::pair{lg::BlockValueId{7}, 0u}; },
       "repeat iterated input has no placed first block"},
      {"a relocated base on a shard the repeat does not iterate",
       [](Fixture& f) { f.phases[1].outgoing_bases[0] = std::pair{lg::BlockValueId{4}, 0u}; },
       "repeat iterated input has no placed first block"},
  };
  // The GELU run works for operation 3 and value 9.
  const auto gelu_for_value_9 = [](Fixture& f) {
    // The metadata is shared and const, so it is copied, changed and wrapped in a new pointer
    // instead of being edited in place.
    auto metadata = *f.builder.graph().kernel_runs[0].metadata;
    metadata.provenance = lg::WorkProvenance{zur_codegen::graph::OperationId{3}, zur_codegen::mid::MidValueId{9}};
    f.builder.graph().kernel_runs[0].metadata = std::make_shared<const lg::KernelRunMetadata>(std::move(metadata));
  };
  // Four of the cases end in the same message about the repeat's first block: uneven spacing, a
  // short patch table, and the two relocated bases. The message alone cannot tell them apart, so
  // the case name goes into the failure output.
  for (const Case& c : cases) {
    Fixture f;
    gelu_for_value_9(f);
    c.change(f);
    const auto lowered = lower(f, 0);
    // The streamed part is evaluated only when the assertion fails, which is when `lowered` holds
    // a program and may be dereferenced.
    ASSERT_FALSE(lowered) << c.name << ": " << zur_common::debug_string(*lowered);
    EXPECT_EQ(lowered.error().message(), c.message) << c.name;
  }
  // The wrapped kernel error is kept as it is, beside the run's site, whose
  // tile is the one being lowered (here the run is called on tile 1 too).
  Fixture f;
  gelu_for_value_9(f);
  f.builder.unplace(1);
  low::LowProgram program = f.program();
  // The fixture keeps work lists for tile 0 alone, so the extra run for tile 1 goes straight into
  // the finished program.
  program.tiles[1].work.push_back(low::TileWork{low::TileWork::Kernel{0}});
  const auto lowering = TileProgramLowering::create(program, f.builder.placement(), f.phases, f.plan, kBase, 2, false);
  ASSERT_TRUE(lowering) << lowering.error().message();
  for (const std::uint16_t tile : {0, 1}) {
    // Both tiles refer to the same kernel run, so the expected errors differ only in `.tile`.
    // Creation has already succeeded, which shows that an unplaced shard is found when a tile is
    // lowered.
    EXPECT_EQ(lowering->lower_tile(tile).error(),
              TileLoweringError::kernel_run(
                  zur_codegen::kernel::KernelMaterializationError::unplaced_shard(1),
                  zur_codegen::kernel::specialization::KernelRunSite{
                      .kernel = {zur_codegen::mid::op::TileKernelSpec::Gelu{}},
                      .provenance = {zur_codegen::graph::OperationId{3}, zur_codegen::mid::MidValueId{9}},
                      .tile = tile}));
  }
}

TEST(TileProgramLowering, DataConflictCheckRunsPerTileWhenAsked) {
  // Tile 1 receives into the element holding its row of phase 0.
  Fixture f;
  // The row takes 12 bytes from 0x5C000 and the 4 received words take 16 bytes from 0x5C100. No
  // byte overlaps; the refusal is for sharing an SRAM element.
  f.phases[0].rows[1] = kSendRow;
  f.phases[0].activities[1] = {ExchangeActivity{.transfer = 0,
                                                .start = 5,
                                                .ready = 9,
                                                .end = 9,
                                                .address = 0x5C100,
                                                .words = 4,
                                                .kind = ExchangeActivityKind::Receive}};
  // The same fixture passes with the check off, and passes for tile 0 with it on. So `create` does
  // not look for conflicts on other tiles, and tile 1's conflict appears only when tile 1 itself
  // is lowered.
  EXPECT_TRUE(lower(f, 1, 2, false));
  EXPECT_TRUE(lower(f, 0, 2, true));
  const auto refused = lower(f, 1, 2, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "tile 1 phase ExchangePhaseId(0) exchange row at 0x5c000 shares an SRAM element with transfer 0 Receive "
            "data at 0x5c100");
}

}  // namespace program_lowering_test
