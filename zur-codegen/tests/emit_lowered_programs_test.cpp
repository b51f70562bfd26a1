// Emission of programs that tile lowering made, walked by the independent
// code checker: a small placed program whose tile 0 runs every kind of work
// (exchanges with a shared, setup-patched row and a repeat-patched row,
// copies in all three call forms, a kernel run, a repeat with a pointer and
// a relocated base, a checkpoint), plain tiles that only exchange and
// skeleton tiles beyond the program, each with idle and with active host
// phases, one and several invocations, with and without samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zur-codegen/emit/emit.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/tests/emit_code_checker.hpp"
#include "zur-codegen/tests/emit_test_support.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/low_graph_test_support.hpp"
#include "zur-codegen/tests/tile_phase_fixture.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/parallel.hpp"

namespace emit_lowered_test {

namespace lg = zur_codegen::low::graph;
namespace low = zur_codegen::low;
using namespace zur_codegen;
using zur_codegen::tile::CheckpointStep;
using zur_codegen::tile::ComputeStep;
using zur_codegen::tile::RepeatStep;
using zur_codegen::tile::TileProgram;
using zur_codegen::tile::TileStep;
using emit::EmitOptions;
using exchange::ExchangeRowPatch;
using exchange::PhysicalExchangePhase;
using host::HostPhaseCall;
using host::HostProgram;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kExchangeBase = 0x5C000;
constexpr std::uint32_t kCodeBase = 0x5F000;
constexpr std::uint16_t kScheduledTiles = 4;
constexpr std::uint16_t kExecutionTiles = 6;
constexpr std::uint32_t kReturn = 0x43A00000;

low::TileWork exchange_item(std::uint32_t phase) {
  return low::TileWork{low::TileWork::Exchange{lg::ExchangePhaseId{phase}}};
}
low::TileWork copy_item(std::uint32_t copy) { return low::TileWork{low::TileWork::Copy{lg::LocalCopyId{copy}}}; }

// Phases 0, 2 and 3 run at the top level of every tile, phase 1 in the
// body of tile 0's repeat over three blocks.
struct LoweredFixture {
  LoweredFixture() : builder(kScheduledTiles) {
    const auto f16 = exchange_fixture::row_major(exchange_fixture::F16);
    builder.shard(0, 2, 8, f16, 0x63000);  // 0: GELU input
    builder.shard(0, 2, 8, f16, 0x63100);  // 1: GELU output
    builder.bytes(0, 0x100, 0x64000);      // 2: block 0
    builder.bytes(0, 0x100, 0x64100);      // 3: block 1
    builder.bytes(0, 64, 0x60000);         // 4: copy source
    builder.bytes(0, 64, 0x61000);         // 5: copy destination
    builder.bytes(0, 0x100, 0x64200);      // 6: block 2
    builder.bytes(0, 0x100, 0x64000);      // 7: the body's block
    for (int p = 0; p < 4; ++p) builder.phase({});
    builder.repeat(0, {{7, {2, 3, 6}}}, {1});
    auto& copies = builder.graph().copies;
    copies = {low_test::local_copy(4, 5, 48), low_test::local_copy(7, 5, 16), low_test::local_copy(4, 5, 2),
              low_test::local_copy(4, 5, 2), low_test::local_copy(4, 5, 2)};
    copies[0].source_offset = 8;
    copies[1].source_offset = 0x10;
    for (std::uint32_t k = 0; k < 3; ++k) {
      copies[2 + k].source_offset = 2 * k;
      copies[2 + k].destination_offset = 0x20 + 2 * k;
    }
    builder.graph().kernel_runs = {low_test::gelu_run(0, 1)};
    EXPECT_EQ(lg::check_tile_graph(builder.graph()), std::vector<std::string>{});
    program = builder.program();
    program.tiles[0].work = {exchange_item(0),
                             copy_item(0),
                             low::TileWork{low::TileWork::Kernel{0}},
                             low::TileWork{low::TileWork::Repeat{0}},
                             low::TileWork{low::TileWork::Checkpoint{1, graph::OperationId{7}}},
                             exchange_item(2),
                             copy_item(2),
                             copy_item(3),
                             copy_item(4),
                             exchange_item(3)};
    program.repeat_runs[0].body.work = {exchange_item(1), copy_item(1)};

    // Rows as the exchange encoder makes them: timed words, no Sync 3 of
    // their own (tile lowering never sets `leading_sync`).
    const Words plain{0x20000001, kReturn};
    phases = {tile_test::uniform_phase(0, plain, kExecutionTiles), tile_test::uniform_phase(1, plain, kExecutionTiles),
              tile_test::uniform_phase(2, plain, kExecutionTiles), tile_test::uniform_phase(3, plain, kExecutionTiles)};
    // Tile 0 sends in phase 1 with patched words and a base that follows
    // the repeat's block, and in phases 2 and 3 from rows that differ only
    // in their address word.
    phases[1].rows[0] = {0x78000008, 0x20000000, kReturn};
    phases[1].row_patches[0] = {ExchangeRowPatch{0, {0x78000008, 0x78000108, 0x78000208}},
                                ExchangeRowPatch{1, {0x20000000, 0x20000001, 0x20000005}}};
    phases[1].outgoing_bases[0] = std::pair{lg::BlockValueId{7}, 0x20u};
    phases[2].rows[0] = {0x78000010, kReturn};
    phases[3].rows[0] = {0x78000020, kReturn};
    for (std::uint16_t t = 1; t < kExecutionTiles; ++t) {
      phases[3].rows[t] = {kReturn};
      phases[3].active_tiles[t] = false;
    }
    auto created = tile::TileProgramLowering::create(program, builder.placement(), phases, plan, kExchangeBase,
                                                     kExecutionTiles, true);
    EXPECT_TRUE(created) << created.error().message();
    lowering.emplace(std::move(*created));
  }

  exchange_fixture::ProgramBuilder builder;
  low::LowProgram program;
  std::vector<PhysicalExchangePhase> phases;
  kernel::build::KernelBuildPlan plan;
  std::optional<tile::TileProgramLowering> lowering;
};

const LoweredFixture& fixture() {
  static const LoweredFixture built;
  return built;
}

// The runtime routines, and every symbol the programs call at addresses of
// their own.
std::map<std::string, std::uint32_t> symbols_for(const std::vector<TileProgram>& programs) {
  auto symbols = emit_test::routine_symbols();
  std::uint32_t next = 0x4E000;
  const auto add = [&](const std::vector<TileStep>& steps, auto& self) -> void {
    for (const TileStep& step : steps) {
      if (const auto* compute = std::get_if<ComputeStep>(&step.value)) {
        if (symbols.emplace(compute->symbol, next).second) next += 0x100;
      } else if (const auto* repeat = std::get_if<RepeatStep>(&step.value)) {
        self(repeat->body, self);
      }
    }
  };
  for (const TileProgram& program : programs) add(program.steps, add);
  return symbols;
}

// Every non-checkpoint step sampled at its own pair of addresses, as cycle
// profiling marks them.
void sample_every_step(std::vector<TileStep>& steps, std::uint32_t& next) {
  for (TileStep& step : steps) {
    if (std::holds_alternative<CheckpointStep>(step.value)) continue;
    step.start_sample = next;
    step.end_sample = next + 4;
    next += 8;
    if (auto* repeat = std::get_if<RepeatStep>(&step.value)) sample_every_step(repeat->body, next);
  }
}

HostProgram idle_host() {
  const HostPhaseCall idle{std::nullopt, 0x5E000, false};
  return HostProgram{{idle}, {idle}, {idle, idle}};
}

HostProgram active_host() {
  const HostPhaseCall idle{std::nullopt, 0x5E000, false};
  return HostProgram{{HostPhaseCall{0x70000, 0x5E010, true}, idle},
                     {HostPhaseCall{0x7000C, 0x5E020, true}, HostPhaseCall{0x70018, 0x5E020, true}, idle},
                     {idle, HostPhaseCall{0x70024, 0x5E030, true}}};
}

std::vector<TileProgram> lowered_programs() {
  std::vector<TileProgram> programs;
  for (std::uint16_t t = 0; t < kExecutionTiles; ++t) {
    auto program = fixture().lowering->lower_tile(t);
    EXPECT_TRUE(program) << t << ": " << program.error().message();
    programs.push_back(std::move(*program));
  }
  return programs;
}

TEST(EmitLoweredPrograms, TheCheckerAcceptsEveryTilesCode) {
  std::vector<TileProgram> programs = lowered_programs();
  // Tile 0 holds every call form: table copies, register copies, a kernel.
  std::set<std::string> symbols_of_tile0;
  for (const TileStep& step : programs[0].steps) {
    if (const auto* compute = std::get_if<ComputeStep>(&step.value)) symbols_of_tile0.insert(compute->symbol);
  }
  EXPECT_TRUE(symbols_of_tile0.contains("static_copy_u16"));
  EXPECT_TRUE(symbols_of_tile0.contains("copy_u64"));
  const auto symbols = symbols_for(programs);

  struct Variant {
    const char* name;
    HostProgram host;
    EmitOptions options;
    bool sampled;
  };
  const Variant variants[] = {
      {"idle host, once", idle_host(), EmitOptions{std::nullopt, std::nullopt, kCodeBase, 1}, false},
      {"active host, three invocations, profiled", active_host(), EmitOptions{0x58004, 0x58008, kCodeBase, 3}, true},
      {"idle host, twice, sampled steps", idle_host(), EmitOptions{std::nullopt, std::nullopt, kCodeBase, 2}, true},
  };
  for (const Variant& v : variants) {
    for (std::uint16_t t = 0; t < kExecutionTiles; ++t) {
      TileProgram program = programs[t];
      std::uint32_t next_sample = 0x58100;
      if (v.sampled) sample_every_step(program.steps, next_sample);
      const auto generated = emit::emit(program, symbols, v.host, v.options);
      ASSERT_TRUE(generated) << v.name << ", tile " << t << ": " << generated.error().message();

      const auto layout = tile::layout_exchange_rows(fixture().phases, t, kScheduledTiles, kExchangeBase, false);
      ASSERT_TRUE(layout);
      if (t == 0) {
        // The copy table (one per copy when every step is sampled), the
        // patch table list and the arithmetic list; the row phases 2 and 3
        // share is rewritten by a setup patch.
        EXPECT_EQ(generated->inline_data.size(), v.sampled ? 5u : 3u) << v.name;
        EXPECT_TRUE(layout->placed.at(lg::ExchangePhaseId{3}).setup.has_value());
      }
      const auto problems =
          emit_checker::check_generated_code(*generated, kCodeBase, symbols, emit_checker::layout_rows(*layout));
      EXPECT_TRUE(problems.empty()) << v.name << ", tile " << t << ": " << zur_common::debug_string(problems);
    }
  }
}

TEST(EmitLoweredPrograms, EmittingOnThePoolGivesTheSameCode) {
  const std::vector<TileProgram> programs = lowered_programs();
  const auto symbols = symbols_for(programs);
  const HostProgram host = active_host();
  const EmitOptions options{0x58004, 0x58008, kCodeBase, 2};
  auto pooled = zur_common::parallel_map(std::size_t{kExecutionTiles} * 8, [&](std::size_t k) {
    return emit::emit(programs[k % kExecutionTiles], symbols, host, options);
  });
  ASSERT_TRUE(pooled) << pooled.error().message();
  for (std::size_t k = 0; k < pooled->size(); ++k) {
    const auto alone = emit::emit(programs[k % kExecutionTiles], symbols, host, options);
    ASSERT_TRUE(alone);
    EXPECT_EQ((*pooled)[k], *alone) << k;
  }
}

// The checker itself finds each kind of fault in tile 0's code.
TEST(EmitLoweredPrograms, TheCheckerFindsBrokenCode) {
  const std::vector<TileProgram> programs = lowered_programs();
  const auto symbols = symbols_for(programs);
  const auto good = emit::emit(programs[0], symbols, active_host(), EmitOptions{0x58004, 0x58008, kCodeBase, 2});
  ASSERT_TRUE(good) << good.error().message();
  const auto layout = tile::layout_exchange_rows(fixture().phases, 0, kScheduledTiles, kExchangeBase, false);
  ASSERT_TRUE(layout);
  const auto rows = emit_checker::layout_rows(*layout);
  ASSERT_TRUE(emit_checker::check_generated_code(*good, kCodeBase, symbols, rows).empty());

  const Words words = emit_checker::code_words(*good);
  const auto first_index = [&](auto predicate) {
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (predicate(words[k])) return k;
    }
    ADD_FAILURE() << "no such word";
    return std::size_t{0};
  };
  const std::size_t brz = first_index([](std::uint32_t w) { return (w & 0xFFF80000) == 0x13000000; });
  const std::size_t call = first_index([](std::uint32_t w) { return (w & 0xFFF80000) == 0x18A00000; });
  const std::size_t barrier = first_index([](std::uint32_t w) { return (w & 0xFFF80000) == 0x18700000; });

  struct Fault {
    const char* name;
    std::function<void(emit::GeneratedProgram&, Words&)> apply;
  };
  const Fault faults[] = {
      {"an unknown word", [](auto&, Words& w) { w[0] = 0x7F000000; }},
      {"a brz into nowhere", [&](auto&, Words& w) { w[brz] = 0x13000000 | (0x5E000 >> 2); }},
      {"a call of no symbol", [&](auto&, Words& w) { w[call] = 0x18A00000 | (0x4F004 >> 2); }},
      {"the barrier in the wrong form", [&](auto&, Words& w) { w[barrier] = 0x18A00000 | (w[barrier] & 0x7FFFF); }},
      {"a lost inline range", [](emit::GeneratedProgram& g, Words&) { g.inline_data.erase(g.inline_data.begin()); }},
      {"a lost row", [](emit::GeneratedProgram& g, Words&) { g.rows.pop_back(); }},
      {"no final jump", [](auto&, Words& w) { w.insert(w.begin(), 0x41801000); w.pop_back(); }},
  };
  for (const Fault& f : faults) {
    emit::GeneratedProgram broken = *good;
    Words changed = words;
    f.apply(broken, changed);
    broken.code.clear();
    for (const std::uint32_t w : changed) {
      for (int shift = 0; shift < 32; shift += 8) broken.code.push_back(static_cast<std::uint8_t>(w >> shift));
    }
    EXPECT_FALSE(emit_checker::check_generated_code(broken, kCodeBase, symbols, rows).empty()) << f.name;
  }
}

}  // namespace emit_lowered_test
