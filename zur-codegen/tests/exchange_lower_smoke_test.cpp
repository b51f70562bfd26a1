// The exchange lowering entry on the placed gemm-smoke and mlp-smoke
// programs: every phase lowers, identically on one thread and on eight, with
// diagnostics on and off, and again from the stored recipes; the lowered
// schedules keep the independent checker's rules; the snapshot round-trips
// byte for byte and, at 64 tiles, replays into the same phases; capture
// labels and summarises every phase.
//
// gemm-smoke at 1,472 tiles runs with its second phase emptied: that phase
// exchanges between every pair of tiles of four 368-tile groups (540,224
// logical exchanges, one 128-word transfer each), and lowering it the many
// times this test does is beyond a unit test's time.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/capture_exchange_schedule.hpp"
#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/replay/schedule_exchange_problem_with_priority.hpp"
#include "zur-codegen/exchange/snapshot_reader.hpp"
#include "zur-codegen/exchange/snapshot_writer.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"

namespace exchange_lower_smoke_test {

namespace {

using namespace zur_codegen::exchange;
using zur_codegen::exchange::reuse::ExchangeScheduleCache;
namespace lg = zur_codegen::low::graph;

// One smoke program at one tile count. `name` also becomes the suffix of the test's name.
struct LowerSmokeCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
  // A phase whose exchanges are dropped, with their count.
  std::optional<std::pair<std::uint32_t, std::size_t>> emptied;
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the parameter's bytes.
void PrintTo(const LowerSmokeCase& c, std::ostream* out) { *out << c.name; }

// Bounds the concurrency of `f` by running it in an arena of its own, and returns its result once
// it is done.
template <class F>
auto smoke_in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

// Collects the written snapshot in memory. The writer may hand over its output in several pieces,
// which are appended in order; the sink itself never reports an error.
std::string snapshot_bytes(const ExchangeScheduleSnapshot& snapshot) {
  std::string out;
  const auto done = write_snapshot(snapshot, [&](std::string_view bytes) -> std::expected<void, SnapshotIoError> {
    out += bytes;
    return {};
  });
  EXPECT_TRUE(done.has_value());
  return out;
}

// Feeds `text` to the reader through a pull callback that fills as much of the buffer as is left
// and returns the count. With 10 bytes and a buffer of 4 the calls return 4, 4, 2 and then 0,
// which marks the end.
std::expected<ExchangeScheduleSnapshot, SnapshotReadError> snapshot_from(const std::string& text) {
  std::size_t at = 0;
  return read_snapshot([&](std::span<char> buffer) -> std::expected<std::size_t, SnapshotIoError> {
    const std::size_t n = std::min(buffer.size(), text.size() - at);
    std::copy_n(text.data() + at, n, buffer.data());
    at += n;
    return n;
  });
}

// The case's program, with its emptied phase if any.
const exchange_smoke::PlacedProgram& program_for(const LowerSmokeCase& c) {
  if (!c.emptied) return exchange_smoke::placed(c.workload, c.tiles);
  const auto& whole = *exchange_smoke::placed(c.workload, c.tiles).program.graph;
  // Checks that the phase about to be emptied is still the one meant. For 1,472 tiles in groups of
  // 368, each tile sends to 367 others, and 1,472 times 367 is 540,224.
  EXPECT_EQ(whole.exchange_phases.at(c.emptied->first).exchanges.size(), c.emptied->second);
  return exchange_smoke::placed_emptied(c.workload, c.tiles, c.emptied->first);
}

class ExchangeLowerSmoke : public ::testing::TestWithParam<LowerSmokeCase> {};

TEST_P(ExchangeLowerSmoke, EveryPhaseLowersReproduciblyAndKeepsTheRules) {
  const LowerSmokeCase& c = GetParam();
  const exchange_smoke::PlacedProgram& placed = program_for(c);
  const lg::TileGraph& graph = *placed.program.graph;
  const zur_exchange::Topology topology = schedule_test::topology_of(c.tiles);
  // Program, placement and topology are fixed here, so runs can differ only in diagnostics, cache
  // and thread count.
  const auto lower = [&](bool diagnostics, ExchangeScheduleCache& cache) {
    return lower_exchanges_cached(placed.program, placed.placement, topology, diagnostics, cache);
  };

  // Filled by the first lowering and needed twice later: for the replay and for the checker. The
  // first lowering must therefore come before both.
  ExchangeScheduleCache cache;
  // Starts out as an error, so the assertion below fails unless the lambda really stored a result.
  std::expected<LoweredExchanges, ExchangeLoweringError> lowered = std::unexpected(ExchangeLoweringError::overflow());
  schedule_test::events_of("off", [&] { lowered = smoke_in_arena(8, [&] { return lower(false, cache); }); });
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  ASSERT_EQ(lowered->phases.size(), graph.exchange_phases.size());
  ASSERT_FALSE(lowered->phases.empty());
  const std::string bytes = snapshot_bytes(lowered->snapshot);

  {
    SCOPED_TRACE("one thread, diagnostics on");
    // An empty cache, so that this run optimises each phase again; with `cache` it would only show
    // that replay works.
    ExchangeScheduleCache fresh;
    std::expected<LoweredExchanges, ExchangeLoweringError> again = std::unexpected(ExchangeLoweringError::overflow());
    // Lets through nothing but the diagnostics target, so the number of events can be compared
    // directly with the number of phases.
    const auto events = schedule_test::events_of("off,zur_codegen::exchange::diagnostic=info", [&] {
      again = smoke_in_arena(1, [&] { return lower(true, fresh); });
    });
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(events.size(), graph.exchange_phases.size()) << "one diagnostics event per phase";
    EXPECT_TRUE(*again == *lowered);
    // Equal bytes are asked for besides equal values, since the written form must be reproducible
    // as well.
    EXPECT_EQ(snapshot_bytes(again->snapshot), bytes);
  }

  {
    SCOPED_TRACE("replayed from the recipes");
    std::optional<std::expected<LoweredExchanges, ExchangeLoweringError>> replayed;
    // The same cache as in the first run. Equal results alone would not show that recipes were
    // used, so the reuse events are collected too.
    const auto events = schedule_test::events_of("off,zur_codegen::exchange::reuse=info",
                                                 [&] { replayed = smoke_in_arena(8, [&] { return lower(false, cache); }); });
    ASSERT_TRUE(replayed->has_value()) << replayed->error().message();
    EXPECT_TRUE(**replayed == *lowered);
    std::vector<std::string> expected;
    for (const lg::ExchangePhase& phase : graph.exchange_phases) {
      expected.push_back(
          "INFO zur_codegen::exchange::reuse: reused exchange optimization after validating relocated rows phase=" +
          std::to_string(phase.id.index));
    }
    // Phases lowered in parallel log in no fixed order, so both lists are sorted first. Their
    // equality then means one reuse event per phase and no other event from that target.
    std::vector<std::string> sorted = events;
    std::ranges::sort(sorted);
    std::ranges::sort(expected);
    EXPECT_EQ(sorted, expected);
  }

  // The checker on every phase's schedule: the stored recipe replayed on a
  // copy of the cache gives the lowered phase's very schedule.
  const auto inputs = repeat_inputs(placed.program.repeat_runs);
  ASSERT_TRUE(inputs.has_value());
  std::size_t transfers = 0;
  for (std::size_t p = 0; p < graph.exchange_phases.size(); ++p) {
    SCOPED_TRACE(::testing::Message() << "phase " << p);
    const lg::ExchangePhase& phase = graph.exchange_phases[p];
    // The checker needs the transfers, which are prepared again here and then moved into the
    // selection.
    auto prepared = prepare_phase(placed.program, placed.placement, phase, *inputs);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    // Selecting may change the cache it is called on, so each phase works on a copy and `cache`
    // stays as the lowerings left it.
    ExchangeScheduleCache copy = cache;
    const auto scheduled = copy.select(phase.id, topology, std::move(*prepared), c.tiles);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
    // These three comparisons tie the checker's verdict to the lowering: the schedule was
    // replayed, not optimised anew, and its activities and horizon are those of the lowered phase.
    // Without them the checker could be judging a different schedule.
    EXPECT_EQ(scheduled->selected_kind, kReusedSchedule);
    EXPECT_EQ(scheduled->schedule.activities, lowered->phases[p].activities);
    EXPECT_EQ(scheduled->schedule.horizon, lowered->phases[p].horizon);
    const auto faults = schedule_check::check_schedule(scheduled->transfers, scheduled->schedule);
    // The message is built only when the expectation fails, so `front()` is not reached on an
    // empty list.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    transfers += scheduled->transfers.size();
  }
  // Guards against a pass in which the checker had no transfers to look at.
  EXPECT_GT(transfers, 0u);

  const auto read = snapshot_from(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Reading must restore the same value, and writing that value again must give the same bytes;
  // the second check would also catch a difference that the comparison of values overlooks.
  EXPECT_TRUE(*read == lowered->snapshot);
  EXPECT_EQ(snapshot_bytes(*read), bytes);

  if (c.tiles == 64) {
    // Without structured repeats the replay schedules the same list the
    // same way as the lowering did.
    for (std::size_t p = 0; p < read->phases.size(); ++p) {
      SCOPED_TRACE(::testing::Message() << "replayed phase " << p);
      // Works from the snapshot that was read back, not from the one in memory, so it also shows
      // that the written form holds all that scheduling needs.
      const auto run = replay::schedule_exchange_problem_with_priority(read->tile_count, read->phases[p], 0, 0);
      ASSERT_TRUE(run.has_value()) << run.error().message();
      EXPECT_TRUE(run->physical == lowered->phases[p]);
    }
  }

  // Capture is given just the program and its placement, no cache and no topology, so it relies on
  // nothing the runs above left behind.
  const auto captured = capture_exchange_schedule(placed.program, placed.placement);
  ASSERT_TRUE(captured.has_value()) << captured.error().message();
  EXPECT_EQ(captured->phases.size(), graph.exchange_phases.size());
  ASSERT_EQ(captured->phase_labels.size(), graph.exchange_phases.size());
  ASSERT_EQ(captured->phase_traffic.size(), graph.exchange_phases.size());
  // Both maps are keyed by the phase's index. Together with the size checks above, finding each
  // index means there are no extra entries.
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    EXPECT_TRUE(captured->phase_labels.contains(phase.id.index));
    EXPECT_TRUE(captured->phase_traffic.contains(phase.id.index));
  }
}

// The last argument names each test after its case. GoogleTest requires such names to be unique
// and free of spaces and punctuation, which a new case must respect. Only gemm1472 has a phase
// emptied, the one with index 1.
INSTANTIATE_TEST_SUITE_P(Smoke, ExchangeLowerSmoke,
                         ::testing::Values(LowerSmokeCase{"gemm64", exchange_smoke::Workload::Gemm, 64, std::nullopt},
                                           LowerSmokeCase{"mlp64", exchange_smoke::Workload::Mlp, 64, std::nullopt},
                                           LowerSmokeCase{"gemm1472", exchange_smoke::Workload::Gemm, 1472,
                                                          std::pair<std::uint32_t, std::size_t>{1, 540224}},
                                           LowerSmokeCase{"mlp1472", exchange_smoke::Workload::Mlp, 1472, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace exchange_lower_smoke_test
