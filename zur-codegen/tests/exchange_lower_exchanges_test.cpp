// The exchange lowering entry on small placed programs: every phase lowered
// for every tile with its snapshot problem, the same result for any thread
// count and either diagnostics switch, recipes put back into the build's
// cache also when a phase fails, entries of other phases left alone, and
// the phases' events nested under the caller's log span.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-common/log.hpp"

namespace exchange_lower_exchanges_test {

namespace {

using namespace zur_codegen::exchange;
using exchange_fixture::ProgramBuilder;
using zur_codegen::exchange::reuse::ExchangeScheduleCache;
using zur_codegen::exchange::reuse::RecipeMap;
using zur_codegen::exchange::reuse::ScheduleRecipe;
using PhaseId = zur_codegen::low::graph::ExchangePhaseId;

// The tile count of this file's programs, and so the length expected of each per-tile vector in a
// lowered phase.
constexpr std::uint16_t kEntryTiles = 4;

// Runs `f` inside a TBB arena of `threads` slots, so parallel work started by `f` is held to that
// concurrency; with 1 it runs on the calling thread alone. `execute` waits for `f` and hands back
// its result, so lambdas may capture locals by reference.
template <class F>
auto lowered_in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

// A recipe with empty lists, told apart by its address: shared pointers compare by pointer, so a
// test can see whether the cache still holds this very object or has replaced it.
std::shared_ptr<const ScheduleRecipe> dummy_recipe(std::uint64_t fingerprint) {
  return std::make_shared<const ScheduleRecipe>(ScheduleRecipe{{}, {}, {}, fingerprint});
}

// Four tiles, three phases: a unicast; a pairable multicast beside an odd
// transfer; a send from an argument the repeat on tile 0 iterates over three
// blocks, beside a fixed send and a send back to tile 0. With
// `unplaced_last`, phase 2's fixed source is not placed.
ProgramBuilder three_phases(bool unplaced_last = false) {
  ProgramBuilder b(kEntryTiles);
  const auto u = b.bytes(1, 64, 0x60000);
  const auto u_sink = b.bytes(3, 64, 0x70000);
  b.phase({ProgramBuilder::exchange(b.whole(u), {b.whole(u_sink)})});

  // 800 bytes are 200 words, an even count that can travel as 64-bit pairs; 12 bytes are 3 words
  // and cannot. The phase therefore needs a width chosen per transfer.
  const auto wide = b.bytes(0, 800, 0x62000);
  const auto odd = b.bytes(1, 12, 0x62000);
  const auto wide3 = b.bytes(3, 800, 0x62000);
  const auto wide2 = b.bytes(2, 800, 0x62400);
  const auto odd_sink = b.bytes(2, 12, 0x72000);
  b.phase({ProgramBuilder::exchange(b.whole(wide), {b.whole(wide3), b.whole(wide2)}),
           ProgramBuilder::exchange(b.whole(odd), {b.whole(odd_sink)})});

  // The argument shares its address with the first block, and the blocks lie 0x40 bytes apart.
  // Sending bytes 0 to 32 of the argument thus reads 0x61000, 0x61040 and 0x61080 in the three
  // iterations.
  const auto argument = b.bytes(0, 64, 0x61000);
  const auto b0 = b.bytes(0, 64, 0x61000);
  const auto b1 = b.bytes(0, 64, 0x61040);
  const auto b2 = b.bytes(0, 64, 0x61080);
  const auto fixed = b.bytes(0, 32, 0x60000);
  const auto back = b.bytes(1, 48, 0x64000);
  const auto d1 = b.bytes(1, 32, 0x74000);
  const auto d2 = b.bytes(2, 32, 0x74000);
  const auto d0 = b.bytes(0, 48, 0x74000);
  // The order matters to the tests: the iterated send is listed first, so they look for it as
  // transfer 0 of phase 2.
  const auto repeated = b.phase({ProgramBuilder::exchange(b.byte_range(argument, 0, 32), {b.whole(d1)}),
                                 ProgramBuilder::exchange(b.whole(fixed), {b.whole(d2)}),
                                 ProgramBuilder::exchange(b.whole(back), {b.whole(d0)})});
  b.repeat(0, {{argument, {b0, b1, b2}}}, {repeated});
  // Only phase 2 uses this shard, so phases 0 and 1 can still be lowered when it has no place.
  if (unplaced_last) b.unplace(fixed);
  return b;
}

// Lowers the builder's whole program against `cache`, which is changed in place: what a call
// leaves there is what the next call with the same cache starts from.
std::expected<LoweredExchanges, ExchangeLoweringError> lower(const ProgramBuilder& b, ExchangeScheduleCache& cache,
                                                             bool diagnostics = false) {
  const auto program = b.program();
  return lower_exchanges_cached(program, b.placement(), schedule_test::topology_of(program.graph->tile_count),
                                diagnostics, cache);
}

TEST(LowerExchangesCached, AProgramWithoutPhasesLowersToNothing) {
  // Neither phase exists in the empty program, so both entries and the cache's stream word count
  // must come through untouched.
  const RecipeMap held = {{PhaseId{0}, dummy_recipe(1)}, {PhaseId{5}, dummy_recipe(2)}};
  ExchangeScheduleCache cache(16, held);
  const auto lowered = lower(ProgramBuilder(kEntryTiles), cache);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  EXPECT_TRUE(lowered->phases.empty());
  EXPECT_EQ(lowered->snapshot, (ExchangeScheduleSnapshot{3, kEntryTiles, {}, {}, {}}));
  EXPECT_EQ(cache.recipes(), held);
  EXPECT_EQ(cache.stream_words(), 16u);
}

TEST(LowerExchangesCached, EveryPhaseForEveryTileWhateverTheThreadsAndDiagnostics) {
  const ProgramBuilder b = three_phases();
  ExchangeScheduleCache cache;
  // The single-threaded run without diagnostics is the reference that the runs further down are
  // compared with.
  const auto lowered = lowered_in_arena(1, [&] { return lower(b, cache); });
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();

  ASSERT_EQ(lowered->phases.size(), 3u);
  ASSERT_EQ(lowered->snapshot.phases.size(), 3u);
  EXPECT_EQ(lowered->snapshot.schema_version, 3u);
  EXPECT_EQ(lowered->snapshot.tile_count, kEntryTiles);
  EXPECT_TRUE(lowered->snapshot.phase_labels.empty());
  EXPECT_TRUE(lowered->snapshot.phase_traffic.empty());
  // One transfer per exchange: the multicast of phase 1 counts once although it has two
  // destinations, which with the odd transfer makes 2.
  const std::vector<std::size_t> transfers = {1, 2, 3};
  for (std::uint32_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    const PhysicalExchangePhase& phase = lowered->phases[p];
    EXPECT_EQ(phase.phase, PhaseId{p});
    EXPECT_EQ(lowered->snapshot.phases[p].phase, p);
    EXPECT_EQ(lowered->snapshot.phases[p].transfers.size(), transfers[p]);
    // Idle tiles have entries too: phase 0 involves just tiles 1 and 3, yet each of these vectors
    // must hold four.
    const std::size_t sizes[] = {phase.active_tiles.size(),  phase.rows.size(),       phase.receive_bases.size(),
                                 phase.tile_cycles.size(),   phase.activities.size(), phase.row_patches.size(),
                                 phase.outgoing_bases.size()};
    for (const std::size_t size : sizes) EXPECT_EQ(size, kEntryTiles);
    EXPECT_NE(cache.recipe(PhaseId{p}), nullptr);
  }
  // The paired multicast was chosen, and the repeated send varies by iteration.
  EXPECT_EQ(lowered->snapshot.phases[1].transfers[0].width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(lowered->snapshot.phases[2].transfers[0].source_addresses,
            (std::vector<std::uint32_t>{0x61000, 0x61040, 0x61080}));
  // Tile 0 runs the repeat and its send address changes with the iteration, so its row cannot stay
  // the same throughout and must carry patches.
  EXPECT_FALSE(lowered->phases[2].row_patches[0].empty());

  for (const int threads : {1, 8}) {
    for (const bool diagnostics : {false, true}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, diagnostics " << diagnostics);
      // A new cache for each combination makes each run schedule from nothing; sharing one would
      // replay the stored recipes and hide a dependence on threads or diagnostics.
      ExchangeScheduleCache fresh;
      EXPECT_EQ(lowered_in_arena(threads, [&] { return lower(b, fresh, diagnostics); }), lowered);
    }
  }
}

TEST(LowerExchangesCached, AFailingPhaseKeepsEveryRecipe) {
  // Phase 0's stored recipe no longer fits and is replaced; phase 1 has none
  // yet; phase 2 fails before selecting; phase 9 is not in the program.
  const auto stale = dummy_recipe(0);
  const auto failing = dummy_recipe(2);
  const auto foreign = dummy_recipe(9);
  // The outcome must not depend on whether the phases run one after another or side by side with
  // the failing one.
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    ExchangeScheduleCache cache(0, {{PhaseId{0}, stale}, {PhaseId{2}, failing}, {PhaseId{9}, foreign}});
    const auto lowered = lowered_in_arena(threads, [&] { return lower(three_phases(true), cache); });
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error(), ExchangeLoweringError::unplaced_shard());

    const RecipeMap after = cache.recipes();
    // Phases 0, 2 and 9 were there before and phase 1 is added, which makes four.
    EXPECT_EQ(after.size(), 4u);
    ASSERT_NE(cache.recipe(PhaseId{0}), nullptr);
    // A pointer comparison: the stored object itself must have been replaced. The widths below,
    // one per transfer of the phase, show that the new recipe comes from a real selection, since
    // the dummy has none.
    EXPECT_NE(cache.recipe(PhaseId{0}), stale);
    EXPECT_EQ(cache.recipe(PhaseId{0})->widths.size(), 1u);
    ASSERT_NE(cache.recipe(PhaseId{1}), nullptr);
    EXPECT_EQ(cache.recipe(PhaseId{1})->widths.size(), 2u);
    EXPECT_EQ(cache.recipe(PhaseId{2}), failing);
    EXPECT_EQ(cache.recipe(PhaseId{9}), foreign);
  }
}

TEST(LowerExchangesCached, ASecondLoweringReplaysEveryPhaseUnderTheCallersSpan) {
  // Every phase repeats a destination key, so each reports itself at INFO.
  ProgramBuilder b(kEntryTiles);
  // Two sources send 32 bytes each to the same sink address, which gives the repeated key. For
  // phase 4 the sources are on tiles 1 and 3 and the sink on tile 2; `p % 3` and `(p + 1) % 3`
  // always differ, so no tile sends to itself. The 0x100 step keeps the phases' shards apart.
  for (std::uint16_t p = 0; p < 6; ++p) {
    const auto a = b.bytes(static_cast<std::uint16_t>(p % 3), 32, 0x60000 + 0x100 * p);
    const auto c = b.bytes(3, 32, 0x60000 + 0x100 * p);
    const auto sink = b.bytes(static_cast<std::uint16_t>((p + 1) % 3), 32, 0x70000 + 0x100 * p);
    b.phase({ProgramBuilder::exchange(b.whole(a), {b.whole(sink)}),
             ProgramBuilder::exchange(b.whole(c), {b.whole(sink)})});
  }
  ExchangeScheduleCache cache;
  std::optional<std::expected<LoweredExchanges, ExchangeLoweringError>> first;
  std::optional<std::expected<LoweredExchanges, ExchangeLoweringError>> second;
  // The repair order events are switched off; the reuse events still pass, as their target lies
  // under `zur_codegen::exchange`.
  const auto events = schedule_test::events_of("off,zur_codegen::exchange=info,zur_codegen::exchange::order=off", [&] {
    // The span is opened on the calling thread, while phases may be lowered on the arena's other
    // threads. Their events carry the prefix checked below only if the span is handed on to those
    // threads.
    zur_common::log::ScopedSpan span("zur_codegen.package.phase",
                                     {zur_common::log::field("phase", std::string("lower_exchanges"))});
    first = lowered_in_arena(8, [&] { return lower(b, cache); });
    // Uses the cache the first lowering filled, so each phase finds a recipe to replay.
    second = lowered_in_arena(8, [&] { return lower(b, cache); });
  });
  ASSERT_TRUE(first && first->has_value()) << first->error().message();
  ASSERT_TRUE(second && second->has_value()) << second->error().message();
  EXPECT_EQ(**second, **first);

  const std::string span = "INFO zur_codegen.package.phase{phase=\"lower_exchanges\"}: ";
  std::vector<std::size_t> prepared(6, 0);
  std::vector<std::size_t> reused(6, 0);
  for (const std::string& line : events) {
    EXPECT_TRUE(line.starts_with(span)) << line;
    for (std::size_t p = 0; p < 6; ++p) {
      // The leading space keeps this from matching the span's own `phase` field, which follows a
      // brace.
      const std::string phase = " phase=" + std::to_string(p);
      if (line.find("zur_codegen::exchange: prepared large physical exchange phase" + phase + " ") !=
          std::string::npos) {
        ++prepared[p];
      }
      // Matched at the end of the line because the phase number is the last field of this event.
      if (line.ends_with("zur_codegen::exchange::reuse: reused exchange optimization after validating relocated rows" +
                         phase)) {
        ++reused[p];
      }
    }
  }
  // Preparation runs in both lowerings, hence 2 for each phase; replay needs a stored recipe and
  // so happens just in the second, hence 1.
  EXPECT_EQ(prepared, std::vector<std::size_t>(6, 2));
  EXPECT_EQ(reused, std::vector<std::size_t>(6, 1));
}

}  // namespace

}  // namespace exchange_lower_exchanges_test
