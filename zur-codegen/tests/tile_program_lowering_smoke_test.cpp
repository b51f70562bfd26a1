// The back end's chain on the placed gemm-smoke and mlp-smoke programs: the
// exchanges lowered on the topology of the Z600 tile order, the kernels
// collected and planned, then every one of the device's 1,472 tiles lowered
// into its tile program with the exchange tables from 0x5C000. Each
// scheduled tile gets one step per work item, repeat bodies included; every
// call names a symbol the linked runtime and kernels define; every row lies
// inside the tables; tiles beyond the program run tile 0's skeleton; and
// the pool lowers the same programs as one thread.
//
// gemm-smoke at 1,472 tiles runs with its output-transpose phase 1 emptied, which
// the exchange scheduler cannot take in a unit test's time.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tests/kernel_toolchain_support.hpp"
#include "zur-codegen/tests/tile_program_chain.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/parallel.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-elf/link.hpp"

namespace tile_program_lowering_smoke_test {

namespace {

using namespace zur_codegen;
using zur_codegen::tile::CheckpointStep;
using zur_codegen::tile::ComputeStep;
using zur_codegen::tile::ExchangeStep;
using zur_codegen::tile::RepeatStep;
using zur_codegen::tile::TileProgram;
using zur_codegen::tile::TileStep;
namespace lg = low::graph;

constexpr std::uint32_t kTableBase = 0x5C000;
constexpr std::uint16_t kExecutionTiles = 1472;
constexpr std::uint32_t kReturnWord = 0x43A00000;

struct ChainCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
  // A phase whose exchanges are dropped.
  std::optional<std::uint32_t> emptied;
};

void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

// What is wrong with `steps` as the lowering of `work`: one step per item,
// of the item's kind, repeat bodies item by item.
void expect_step_per_item(const low::LowProgram& program, std::span<const low::TileWork> work,
                          const std::vector<TileStep>& steps, const std::string& where) {
  ASSERT_EQ(steps.size(), work.size()) << where;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const auto& item = work[i].value;
    const auto& step = steps[i].value;
    const std::string at = where + " item " + std::to_string(i);
    if (std::holds_alternative<low::TileWork::Exchange>(item)) {
      EXPECT_TRUE(std::holds_alternative<ExchangeStep>(step)) << at;
    } else if (std::holds_alternative<low::TileWork::Copy>(item) ||
               std::holds_alternative<low::TileWork::Kernel>(item)) {
      EXPECT_TRUE(std::holds_alternative<ComputeStep>(step)) << at;
    } else if (std::holds_alternative<low::TileWork::Checkpoint>(item)) {
      EXPECT_TRUE(std::holds_alternative<CheckpointStep>(step)) << at;
    } else {
      const auto* repeat = std::get_if<RepeatStep>(&step);
      ASSERT_NE(repeat, nullptr) << at;
      const low::RepeatRun& run = program.repeat_runs.at(std::get<low::TileWork::Repeat>(item).run);
      EXPECT_EQ(repeat->count, run.count) << at;
      expect_step_per_item(program, run.body.work, repeat->body, at + " body");
    }
  }
}

// Calls `visit` on every step, repeat bodies included.
template <class F>
void for_each_step(const std::vector<TileStep>& steps, F&& visit) {
  for (const TileStep& step : steps) {
    visit(step);
    if (const auto* repeat = std::get_if<RepeatStep>(&step.value)) for_each_step(repeat->body, visit);
  }
}

// Tile 0's program as a tile without work of its own runs it: its exchange
// steps on the shared Return row at `row`, its repeats without pointers,
// its checkpoints, nothing else.
std::vector<TileStep> skeleton_of(const std::vector<TileStep>& steps, std::uint32_t row) {
  std::vector<TileStep> skeleton;
  for (const TileStep& step : steps) {
    if (std::holds_alternative<ExchangeStep>(step.value)) {
      ExchangeStep shared;
      shared.words = {kReturnWord};
      shared.address = row;
      skeleton.push_back(TileStep{shared, std::nullopt, std::nullopt});
    } else if (const auto* repeat = std::get_if<RepeatStep>(&step.value)) {
      skeleton.push_back(TileStep{RepeatStep{{}, skeleton_of(repeat->body, row), repeat->count}, std::nullopt,
                                  std::nullopt});
    } else if (std::holds_alternative<CheckpointStep>(step.value)) {
      skeleton.push_back(TileStep{step.value, std::nullopt, std::nullopt});
    }
  }
  return skeleton;
}

std::optional<std::uint32_t> first_row_address(const std::vector<TileStep>& steps) {
  std::optional<std::uint32_t> found;
  for_each_step(steps, [&](const TileStep& step) {
    const auto* exchange = std::get_if<ExchangeStep>(&step.value);
    if (exchange != nullptr && !found) found = exchange->address;
  });
  return found;
}

class TileProgramLoweringSmoke : public ::testing::TestWithParam<ChainCase> {
 protected:
  zur_common::testing::ScratchDir scratch_;
  zur_common::testing::EnvOverride cache_{"ZUR_KERNEL_CACHE", (scratch_.path() / "cache").native()};
};

TEST_P(TileProgramLoweringSmoke, EveryTileLowersFromTheRealExchangesAndKernels) {
  const ChainCase& c = GetParam();
  const tile_chain::ProgramChain& chain = tile_chain::chain(c.workload, c.tiles, c.emptied, kTableBase);
  const low::LowProgram& program = chain.placed->program;
  ASSERT_EQ(program.graph->tile_count, c.tiles);
  const kernel::build::KernelBuildPlan* plan = &chain.kernel_plan;
  const tile::TileProgramLowering* lowering = &*chain.lowering;
  ASSERT_EQ(lowering->execution_tiles(), kExecutionTiles);
  ASSERT_LE(lowering->exchange_end(), 0x80000u);

  std::vector<TileProgram> sequential;
  for (std::uint16_t t = 0; t < kExecutionTiles; ++t) {
    auto lowered = lowering->lower_tile(t);
    ASSERT_TRUE(lowered.has_value()) << "tile " << t << ": " << lowered.error().message();
    sequential.push_back(std::move(*lowered));
  }
  const auto pooled = zur_common::parallel_map(std::size_t{kExecutionTiles}, [&](std::size_t t) {
    return lowering->lower_tile(static_cast<std::uint16_t>(t));
  });
  ASSERT_TRUE(pooled.has_value()) << pooled.error().message();
  EXPECT_TRUE(*pooled == sequential) << "the pool lowered other programs";

  const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk());
  const auto image =
      zur_elf::link(kernel_toolchain::compile_plan(toolchain, *plan), kernel_toolchain::runtime_link_options(*plan));
  ASSERT_TRUE(image.has_value()) << image.error().message();

  std::size_t calls = 0;
  for (std::uint16_t t = 0; t < kExecutionTiles; ++t) {
    const TileProgram& tile = sequential[t];
    ASSERT_EQ(tile.tile, t);
    if (t < c.tiles) expect_step_per_item(program, program.tiles[t].work, tile.steps, "tile " + std::to_string(t));
    for_each_step(tile.steps, [&](const TileStep& step) {
      if (const auto* call = std::get_if<ComputeStep>(&step.value)) {
        ++calls;
        EXPECT_TRUE(image->symbols.contains(call->symbol)) << "tile " << t << " calls " << call->symbol;
      } else if (const auto* exchange = std::get_if<ExchangeStep>(&step.value)) {
        EXPECT_GE(exchange->address, kTableBase) << "tile " << t;
        EXPECT_LE(exchange->address + 4 * exchange->words.size(), lowering->exchange_end()) << "tile " << t;
      }
    });
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(calls, 0u);

  if (c.tiles < kExecutionTiles) {
    const auto row = first_row_address(sequential[c.tiles].steps);
    ASSERT_TRUE(row.has_value());
    const std::vector<TileStep> skeleton = skeleton_of(sequential[0].steps, *row);
    for (std::uint16_t t = c.tiles; t < kExecutionTiles; ++t) {
      ASSERT_EQ(sequential[t].steps, skeleton) << "tile " << t << ": " << zur_common::debug_string(sequential[t]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Smoke, TileProgramLoweringSmoke,
                         ::testing::Values(ChainCase{"gemm64", exchange_smoke::Workload::Gemm, 64, std::nullopt},
                                           ChainCase{"mlp64", exchange_smoke::Workload::Mlp, 64, std::nullopt},
                                           ChainCase{"gemm1472", exchange_smoke::Workload::Gemm, 1472, 1},
                                           ChainCase{"mlp1472", exchange_smoke::Workload::Mlp, 1472, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace tile_program_lowering_smoke_test
