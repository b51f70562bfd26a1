// The flow that lowers one exchange phase: the progress events of large
// phases (from the 1,001st transfer, or from a destination key met twice),
// the repeat-safety comparison and the scheduler diagnostics that only the
// diagnostics switch turns on and that change nothing in the result, and
// the snapshot problem carrying the widths the reuse cache chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/lower_physical_phase.hpp"
#include "zur-codegen/exchange/optimize_pending_schedule.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_lower_physical_phase_test {

namespace {

using namespace zur_codegen::exchange;
using exchange_fixture::ProgramBuilder;
using zur_codegen::exchange::reuse::ExchangeScheduleCache;

// The flow's own events and the diagnostics; the repair orders' DEBUG
// events count the optimisations that ran.
constexpr const char* kFlowEvents =
    "off,zur_codegen::exchange=info,zur_codegen::exchange::reuse=off,zur_codegen::exchange::order=debug";
constexpr const char* kFlowPrefix = "INFO zur_codegen::exchange: ";
constexpr const char* kPreparedLarge = "prepared large physical exchange phase";
constexpr const char* kOptimized = "optimized physical exchange schedule";
constexpr const char* kFinishedLarge = "finished large physical exchange phase";
constexpr const char* kCompared = "compared repeat-safe exchange schedule with first-iteration-only baseline";
constexpr const char* kDiagnosticsPrefix = "INFO zur_codegen::exchange::diagnostic: exchange scheduler diagnostics ";
constexpr const char* kRepairFinished = "finished exchange repair ordering";

struct FlowRun {
  std::expected<LoweredPhase, ExchangeLoweringError> result = std::unexpected(ExchangeLoweringError::overflow());
  std::vector<std::string> events;
  ExchangeScheduleCache cache;
  // The phase's prepared transfers, before selection.
  std::vector<PendingTransfer> prepared;
};

// Lowers phase `phase` of the builder's program with a fresh cache.
FlowRun lower_phase(const ProgramBuilder& b, std::uint32_t phase, bool diagnostics) {
  const zur_codegen::low::LowProgram program = b.program();
  const auto topology = schedule_test::topology_of(program.graph->tile_count);
  const auto inputs = repeat_inputs(program.repeat_runs);
  EXPECT_TRUE(inputs.has_value());
  FlowRun run;
  const auto& exchange_phase = program.graph->exchange_phases.at(phase);
  auto prepared = prepare_phase(program, b.placement(), exchange_phase, *inputs);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
  run.prepared = std::move(*prepared);
  const PhaseLoweringInputs shared{program, b.placement(), topology, *inputs, diagnostics, {}, {}};
  run.events = schedule_test::events_of(
      kFlowEvents, [&] { run.result = lower_physical_phase(shared, exchange_phase, run.cache); });
  return run;
}

// The fields of the flow event `message`, or none when it was not logged.
std::optional<std::string> flow_event(const std::vector<std::string>& events, const std::string& message) {
  const std::string head = kFlowPrefix + message + " ";
  for (const std::string& line : events) {
    if (line.starts_with(head)) return line.substr(head.size());
  }
  return std::nullopt;
}

std::size_t count_containing(const std::vector<std::string>& events, const std::string& text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(events, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// `count` one-word transfers among `tiles` tiles, never to the sending tile,
// each landing in a word of its own: no destination key repeats and nothing
// coalesces. The destinations cycle through the other tiles so that every
// tile sends and receives about as often as every other.
ProgramBuilder spread_phase(std::size_t count, std::uint16_t tiles) {
  ProgramBuilder b(tiles);
  const std::uint32_t per_tile = static_cast<std::uint32_t>(count / tiles + 1);
  std::vector<std::uint32_t> sources;
  std::vector<std::uint32_t> sinks;
  for (std::uint16_t t = 0; t < tiles; ++t) {
    sources.push_back(b.bytes(t, 8 * per_tile, 0x60000));
    sinks.push_back(b.bytes(t, static_cast<std::uint32_t>(8 * count), 0x70000));
  }
  std::vector<zur_codegen::low::graph::LogicalExchange> exchanges;
  for (std::size_t k = 0; k < count; ++k) {
    const auto source = static_cast<std::uint16_t>(k % tiles);
    const auto round = static_cast<std::uint32_t>(k / tiles);
    const auto sink = static_cast<std::uint16_t>((source + 1 + round % (tiles - 1)) % tiles);
    const auto at = static_cast<std::uint32_t>(8 * k);
    exchanges.push_back(ProgramBuilder::exchange(b.byte_range(sources[source], 8 * round, 8 * round + 4),
                                                 {b.byte_range(sinks[sink], at, at + 4)}));
  }
  b.phase(std::move(exchanges));
  return b;
}

std::string field_text(const std::string& name, std::uint64_t value) {
  return name + "=" + std::to_string(value);
}

TEST(LowerPhysicalPhase, LargePhaseEventsFromTheThousandAndFirstTransfer) {
  for (const std::size_t count : {std::size_t{1000}, std::size_t{1001}}) {
    SCOPED_TRACE(count);
    const FlowRun run = lower_phase(spread_phase(count, 13), 0, false);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
    ASSERT_EQ(run.result->problem.transfers.size(), count);
    const PhysicalExchangePhase& lowered = run.result->phase;
    const auto prepared = flow_event(run.events, kPreparedLarge);
    const auto optimized = flow_event(run.events, kOptimized);
    const auto finished = flow_event(run.events, kFinishedLarge);
    if (count == 1000) {
      EXPECT_FALSE(prepared || optimized || finished);
      continue;
    }
    ASSERT_TRUE(prepared && optimized && finished);
    EXPECT_EQ(*prepared, "phase=0 transfers=1001 maximum_identical_destinations=1");

    // The selected horizon is the lowered phase's; the bound is the
    // endpoint work of the transfers; the gap is their difference.
    const std::uint32_t bound = endpoint_work_lower_bound(run.prepared, 13);
    ASSERT_GE(lowered.horizon, bound);
    const std::string expected_optimized_tail = field_text("selected_horizon", lowered.horizon) + " " +
                                                field_text("endpoint_lower_bound", bound) + " " +
                                                field_text("lower_bound_gap", lowered.horizon - bound) +
                                                " selected_kind=\"";
    EXPECT_TRUE(optimized->starts_with("phase=0 initial_horizon=")) << *optimized;
    EXPECT_NE(optimized->find(expected_optimized_tail), std::string::npos) << *optimized;
    EXPECT_NE(optimized->find(" neighborhood_improvements="), std::string::npos) << *optimized;

    // The longest row; among equal lengths the highest tile. The phase is
    // built so that several tiles share the longest length.
    std::size_t longest = 0;
    for (const auto& row : lowered.rows) longest = std::max(longest, row.size());
    std::vector<std::size_t> longest_tiles;
    for (std::size_t t = 0; t < lowered.rows.size(); ++t) {
      if (lowered.rows[t].size() == longest) longest_tiles.push_back(t);
    }
    ASSERT_GE(longest_tiles.size(), 2u) << "no tie between rows to settle";
    EXPECT_EQ(*finished, "phase=0 " + field_text("tile", longest_tiles.back()) + " " +
                             field_text("row_words", longest) + " " + field_text("horizon", lowered.horizon));

    // Preparation and optimisation are reported before finishing.
    std::vector<std::string> order;
    for (const std::string& line : run.events) {
      for (const char* message : {kPreparedLarge, kOptimized, kFinishedLarge}) {
        if (line.starts_with(std::string(kFlowPrefix) + message)) order.push_back(message);
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{kPreparedLarge, kOptimized, kFinishedLarge}));
  }
}

// Three transfers to tile 2; the first two land `words` words at the same
// address.
ProgramBuilder shared_destination_phase(std::uint32_t second_bytes) {
  ProgramBuilder b(3);
  const auto a = b.bytes(0, 64, 0x60000);
  const auto c = b.bytes(1, 64, 0x60000);
  const auto other = b.bytes(1, 64, 0x61000);
  const auto sink = b.bytes(2, 64, 0x70000);
  const auto far = b.bytes(2, 64, 0x71000);
  b.phase({ProgramBuilder::exchange(b.byte_range(a, 0, 32), {b.byte_range(sink, 0, 32)}),
           ProgramBuilder::exchange(b.byte_range(c, 0, second_bytes), {b.byte_range(sink, 0, second_bytes)}),
           ProgramBuilder::exchange(b.whole(other), {b.whole(far)})});
  return b;
}

TEST(LowerPhysicalPhase, ARepeatedDestinationKeyReportsASmallPhase) {
  struct Case {
    const char* name;
    std::uint32_t second_bytes;
    std::optional<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"same tile, address and words", 32, "phase=0 transfers=3 maximum_identical_destinations=2"},
      {"same tile and address, other words", 16, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FlowRun run = lower_phase(shared_destination_phase(c.second_bytes), 0, false);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
    ASSERT_EQ(run.result->problem.transfers.size(), 3u);
    EXPECT_EQ(flow_event(run.events, kPreparedLarge), c.reported);
    EXPECT_FALSE(flow_event(run.events, kOptimized));
    EXPECT_FALSE(flow_event(run.events, kFinishedLarge));
  }
}

// Tile 0 sends 128 words from an argument its repeat iterates (when
// `iterated`) over blocks in three memory elements, and a fixed shard; tile
// 1 sends 256 words into the third block's element on tile 0. Only the
// repeat-safe schedule has to keep that write apart from the send.
ProgramBuilder repeat_phase(bool iterated) {
  ProgramBuilder b(3);
  const auto argument = b.bytes(0, 512, 0x60000);
  const auto b0 = b.bytes(0, 512, 0x60000);
  const auto b1 = b.bytes(0, 512, 0x64000);
  const auto b2 = b.bytes(0, 512, 0x68000);
  const auto fixed = b.bytes(0, 32, 0x6C000);
  const auto back = b.bytes(1, 1024, 0x60000);
  const auto d1 = b.bytes(1, 512, 0x70000);
  const auto d2 = b.bytes(2, 32, 0x70000);
  const auto d0 = b.bytes(0, 1024, 0x68400);
  const auto phase = b.phase({ProgramBuilder::exchange(b.whole(argument), {b.whole(d1)}),
                              ProgramBuilder::exchange(b.whole(fixed), {b.whole(d2)}),
                              ProgramBuilder::exchange(b.whole(back), {b.whole(d0)})});
  if (iterated) b.repeat(0, {{argument, {b0, b1, b2}}}, {phase});
  return b;
}

TEST(LowerPhysicalPhase, RepeatSafetyIsComparedOnlyWithDiagnosticsAndIteratedSources) {
  for (const bool iterated : {true, false}) {
    SCOPED_TRACE(iterated ? "iterated source" : "single addresses");
    const ProgramBuilder b = repeat_phase(iterated);
    const FlowRun off = lower_phase(b, 0, false);
    const FlowRun on = lower_phase(b, 0, true);
    ASSERT_TRUE(off.result.has_value()) << off.result.error().message();
    ASSERT_TRUE(on.result.has_value()) << on.result.error().message();
    EXPECT_EQ(on.result->phase, off.result->phase);
    EXPECT_EQ(on.result->problem, off.result->problem);
    ASSERT_EQ(off.prepared[0].source_addresses.size(), iterated ? 3u : 1u);

    // Diagnostics off: neither the comparison nor the diagnostics.
    EXPECT_FALSE(flow_event(off.events, kCompared));
    EXPECT_EQ(count_containing(off.events, kDiagnosticsPrefix), 0u);
    // Diagnostics on: the diagnostics always, of every scheduled transfer.
    ASSERT_EQ(count_containing(on.events, kDiagnosticsPrefix), 1u);
    EXPECT_EQ(count_containing(on.events, std::string(kDiagnosticsPrefix) +
                                              "phase=0 provenance=WorkProvenance { operation: None, value: None, "
                                              "reason: OperatorInputs } scheduled_chunks=3 "),
              1u);

    const std::size_t optimisations_off = count_containing(off.events, kRepairFinished);
    const std::size_t optimisations_on = count_containing(on.events, kRepairFinished);
    ASSERT_GT(optimisations_off, 0u);
    const auto compared = flow_event(on.events, kCompared);
    if (!iterated) {
      EXPECT_FALSE(compared);
      EXPECT_EQ(optimisations_on, optimisations_off) << "a comparison schedule was built";
      continue;
    }
    EXPECT_GT(optimisations_on, optimisations_off) << "no comparison schedule was built";
    ASSERT_TRUE(compared);

    // The comparison schedules the selected list with every source cut to
    // its first iteration, with the real receive configuration.
    std::vector<PendingTransfer> first_only = off.prepared;
    first_only[0].source_addresses.resize(1);
    first_only[0].refresh_source_elements();
    const auto receive = receive_configuration(off.prepared, 3);
    ASSERT_TRUE(receive.has_value());
    const auto unsafe = optimize_pending_schedule(schedule_test::topology_of(3), first_only, *receive, 3, 0);
    ASSERT_TRUE(unsafe.has_value()) << unsafe.error().message();
    const std::uint32_t safe = on.result->phase.horizon;
    ASSERT_GT(safe, unsafe->schedule.horizon) << "repeat safety costs nothing here";
    const std::uint32_t cost = safe - unsafe->schedule.horizon;
    EXPECT_EQ(*compared, "phase=0 repeat_iterations=3 " + field_text("unsafe_horizon", unsafe->schedule.horizon) +
                             " " + field_text("repeat_safe_horizon", safe) + " " +
                             field_text("repeat_safety_cost", cost));
  }
}

TEST(LowerPhysicalPhase, TheProblemHoldsTheWidthsTheCacheChose) {
  // 200 words from tile 0 to tiles 3 and 2 move in half the cycles as
  // paired items; the 3-word transfer cannot pair.
  ProgramBuilder b(4);
  const auto source = b.bytes(0, 800, 0x60000);
  const auto odd = b.bytes(1, 12, 0x60000);
  const auto d3 = b.bytes(3, 800, 0x60000);
  const auto d2 = b.bytes(2, 800, 0x60100);
  const auto odd_sink = b.bytes(2, 12, 0x70000);
  b.phase({ProgramBuilder::exchange(b.whole(source), {b.whole(d3), b.whole(d2)}),
           ProgramBuilder::exchange(b.whole(odd), {b.whole(odd_sink)})});
  const FlowRun run = lower_phase(b, 0, false);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  const auto recipe = run.cache.recipe(zur_codegen::low::graph::ExchangePhaseId{0});
  ASSERT_NE(recipe, nullptr);
  ASSERT_EQ(recipe->widths, (std::vector<ExchangeItemWidth>{ExchangeItemWidth::Paired64, ExchangeItemWidth::Word32}));

  const ExchangeScheduleProblem& problem = run.result->problem;
  EXPECT_EQ(problem.phase, 0u);
  ASSERT_EQ(problem.transfers.size(), 2u);
  EXPECT_EQ(problem.transfers[0].width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(problem.transfers[1].width, ExchangeItemWidth::Word32);
  EXPECT_EQ(problem.transfers[0].words, 200u);
  EXPECT_EQ(problem.transfers[1].words, 3u);
  // The activities index the same list.
  for (const auto& tile : run.result->phase.activities) {
    for (const ExchangeActivity& a : tile) EXPECT_EQ(a.paired, a.transfer == 0);
  }
}

TEST(LowerPhysicalPhase, PreparationErrorsAreReturnedAndLeaveTheCache) {
  ProgramBuilder b(2);
  const auto source = b.bytes(0, 32, std::nullopt);
  const auto sink = b.bytes(1, 32, 0x70000);
  b.phase({ProgramBuilder::exchange(b.whole(source), {b.whole(sink)})});
  const zur_codegen::low::LowProgram program = b.program();
  const auto topology = schedule_test::topology_of(2);
  const RepeatInputs inputs;
  ExchangeScheduleCache cache(7);
  std::optional<std::expected<LoweredPhase, ExchangeLoweringError>> result;
  // Preparation logs the failing exchange itself.
  const auto events = schedule_test::events_of("off,zur_codegen::exchange=info", [&] {
    result = lower_physical_phase(PhaseLoweringInputs{program, b.placement(), topology, inputs, true, {}, {}},
                                  program.graph->exchange_phases[0], cache);
  });
  ASSERT_EQ(events.size(), 1u);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), ExchangeLoweringError::unplaced_shard());
  EXPECT_TRUE(cache.recipes().empty());
}

}  // namespace

}  // namespace exchange_lower_physical_phase_test
