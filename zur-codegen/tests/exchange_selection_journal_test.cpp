// The journal of a lowering's recipe lookups against real lowerings of a
// small placed program: where it says a lowering from another map of
// recipes chooses the same, that lowering builds the same phases and leaves
// the map the rebase predicts; where a fitting recipe differs, it says no.
// A lowering made ahead and rebased onto another map through its journal
// equals the lowering from that map, lowering again only the phases it must.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/exchange/rebase_lowered_exchanges.hpp"
#include "zur-codegen/exchange/reuse/selection_journal.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_selection_journal_test {

namespace {

using namespace zur_codegen::exchange;
using exchange_fixture::ProgramBuilder;
using reuse::ExchangeScheduleCache;
using reuse::RecipeMap;
using reuse::ScheduleRecipe;
using reuse::SelectionJournal;
using PhaseId = zur_codegen::low::graph::ExchangePhaseId;

// Sizes both the program and the topology handed to the lowering; three_phases places bytes on
// tiles 0 to 3, so it cannot be smaller.
constexpr std::uint16_t kTiles = 4;

// Three phases of one, two and three transfers on four tiles.
ProgramBuilder three_phases() {
  // The cases below name these phases as PhaseId 0 to 2 and expect three recipes and three
  // lookups, so adding or reordering a phase changes their expected lists and counts.
  ProgramBuilder b(kTiles);
  const auto u = b.bytes(1, 64, 0x60000);
  const auto u_sink = b.bytes(3, 64, 0x70000);
  b.phase({ProgramBuilder::exchange(b.whole(u), {b.whole(u_sink)})});
  const auto wide = b.bytes(0, 800, 0x62000);
  const auto odd = b.bytes(1, 12, 0x62000);
  // Tile 2 receives from both senders of this phase: 800 bytes at 0x62400 end at 0x62720, well
  // below the 12 bytes at 0x72000.
  b.phase({ProgramBuilder::exchange(b.whole(wide), {b.whole(b.bytes(3, 800, 0x62000)), b.whole(b.bytes(2, 800, 0x62400))}),
           ProgramBuilder::exchange(b.whole(odd), {b.whole(b.bytes(2, 12, 0x72000))})});
  // Tile 0 takes part in all three transfers, sending two and receiving one, so they compete for
  // the same endpoint.
  b.phase({ProgramBuilder::exchange(b.whole(b.bytes(0, 32, 0x61000)), {b.whole(b.bytes(1, 32, 0x74000))}),
           ProgramBuilder::exchange(b.whole(b.bytes(0, 32, 0x60000)), {b.whole(b.bytes(2, 32, 0x74000))}),
           ProgramBuilder::exchange(b.whole(b.bytes(1, 48, 0x64000)), {b.whole(b.bytes(0, 48, 0x74000))})});
  return b;
}

const ProgramBuilder& builder() {
  // Built once on first use, so the program and the placement passed to each lowering come from
  // the same builder.
  static const ProgramBuilder b = three_phases();
  return b;
}

const zur_codegen::low::LowProgram& program() {
  static const auto made = builder().program();
  return made;
}

// Eight threads, so that the phases run on split caches.
template <class F>
auto on_eight_threads(F&& f) {
  // Work started inside execute sees this arena's concurrency of 8 instead of the machine's core
  // count.
  tbb::task_arena arena(8);
  return arena.execute(std::forward<F>(f));
}

// The cache is taken by reference because the tests read the recipes and the journal back after
// the lowering.
std::expected<LoweredExchanges, ExchangeLoweringError> lower(ExchangeScheduleCache& cache) {
  return on_eight_threads([&] {
    return lower_exchanges_cached(program(), builder().placement(), schedule_test::topology_of(kTiles), false, cache);
  });
}

// Holds nothing but a fingerprint. The cases count on no phase of the program having that
// fingerprint, so a lookup finds the recipe unfit and the phase is optimised; different numbers
// keep two stale recipes distinguishable.
std::shared_ptr<const ScheduleRecipe> stale(std::uint64_t fingerprint) {
  return std::make_shared<const ScheduleRecipe>(ScheduleRecipe{{}, {}, {}, fingerprint});
}

// Recipes by content: equal lowerings make equal recipes at other addresses.
std::map<PhaseId, ScheduleRecipe> contents(const RecipeMap& recipes) {
  // Comparing two RecipeMaps directly compares the shared pointers, which differ between separate
  // lowerings, hence the copies of the pointed-to recipes. No entry may be null.
  std::map<PhaseId, ScheduleRecipe> out;
  for (const auto& [phase, recipe] : recipes) out.emplace(phase, *recipe);
  return out;
}

// The map is taken by value, so the caller's map keeps its own recipe for the phase.
RecipeMap with(RecipeMap recipes, PhaseId phase, std::shared_ptr<const ScheduleRecipe> recipe) {
  recipes[phase] = std::move(recipe);
  return recipes;
}

TEST(SelectionJournal, ALoweringFromAnotherMapChoosesTheSameExactlyWhereTheJournalSaysSo) {
  ExchangeScheduleCache fresh;
  ASSERT_TRUE(lower(fresh).has_value());
  const RecipeMap made = fresh.recipes();
  ASSERT_EQ(made.size(), 3u);

  struct Case {
    std::string name;
    RecipeMap start;
    RecipeMap other;
    bool agree;
  };
  // What counts is whether each phase is replayed or optimised. Stale recipes leave a phase
  // optimised from either map, so differing ones still agree. In the fourth case phase 1 is
  // optimised from the start but would be replayed from the other map; in the fifth it is the
  // reverse.
  const std::vector<Case> cases = {
      {"another phase held besides", {}, {{PhaseId{9}, stale(9)}}, true},
      {"stale recipes that differ", {{PhaseId{0}, stale(1)}}, {{PhaseId{0}, stale(2)}, {PhaseId{1}, stale(3)}}, true},
      {"the same fitting recipes", made, made, true},
      {"a fitting recipe only in the other", {}, {{PhaseId{1}, made.at(PhaseId{1})}}, false},
      {"the start's fitting recipe replaced", made, with(made, PhaseId{1}, stale(4)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeScheduleCache from_start(0, c.start);
    const auto journal = std::make_shared<SelectionJournal>();
    // Attached before the lowering, since the lookups are recorded while it runs.
    from_start.keep_journal(journal);
    const auto started = lower(from_start);
    ASSERT_TRUE(started.has_value());
    // One lookup per phase, through the copies and split caches of the lowering.
    EXPECT_EQ(journal->lookups().size(), 3u);
    // Takes the map the cache began with; from_start.recipes() by now also holds what the lowering
    // stored.
    EXPECT_EQ(reuse::lookups_agree(*journal, c.start, c.other), c.agree);
    if (!c.agree) continue;

    ExchangeScheduleCache from_other(0, c.other);
    const auto instead = lower(from_other);
    ASSERT_TRUE(instead.has_value());
    EXPECT_EQ(*instead, *started);
    // In the first case the finished map has recipes for phases 0 to 2 and the other map adds
    // phase 9, so both sides must hold four entries.
    EXPECT_EQ(contents(reuse::rebase_recipes(from_start.recipes(), c.start, c.other)), contents(from_other.recipes()));
  }
}

// A recipe that fits the phase but whose replay encodes into other rows.
std::shared_ptr<const ScheduleRecipe> unreplayable(const ScheduleRecipe& recipe) {
  // The fingerprint stays as it was, so the recipe is still taken as fitting; only the lowest bit
  // of the first row's first word changes.
  ScheduleRecipe changed = recipe;
  changed.rows.at(0).at(0) ^= 1;
  return std::make_shared<const ScheduleRecipe>(std::move(changed));
}

// A journal's lookups as (phase, recipe found, fingerprint, transfers,
// replayed), by phase.
using Lookup = std::tuple<const ScheduleRecipe*, std::uint64_t, std::size_t, bool>;
// Keyed by phase so that the order in which the threads made their lookups does not matter.
// Recipes are compared by address, which works because both journals compared come from caches
// started with the same map.
std::map<PhaseId, Lookup> looked_up(const SelectionJournal& journal) {
  std::map<PhaseId, Lookup> out;
  for (const auto& lookup : journal.lookups()) {
    out.emplace(lookup.phase, Lookup{lookup.found.get(), lookup.fingerprint, lookup.transfers, lookup.replayed});
  }
  return out;
}

TEST(SelectionJournal, ALoweringAheadRebasedOntoAnotherMapIsTheLoweringFromIt) {
  ExchangeScheduleCache fresh;
  ASSERT_TRUE(lower(fresh).has_value());
  const RecipeMap made = fresh.recipes();
  const auto p0 = PhaseId{0};
  const auto p1 = PhaseId{1};
  const auto bad1 = unreplayable(*made.at(p1));

  struct Case {
    std::string name;
    RecipeMap start;
    RecipeMap other;
    // Compared as a vector, so the phases must be listed in the order the rebase reports them,
    // here ascending.
    std::vector<PhaseId> lowered_again;
    // Replays taken while rebasing: each phase lowered again replays once at most.
    std::size_t replays;
  };
  // A phase is lowered again when it was replayed from a recipe the other map lacks, or when the
  // other map's recipe does replay. In the third case all three phases are optimised again, hence
  // no replays; in the fourth the stale recipe does not fit and bad1 fails its replay, so the
  // phases optimised ahead stand.
  const std::vector<Case> cases = {
      {"the same recipes", made, made, {}, 0},
      {"recipes made since: their replays are lowered", {}, made, {p0, p1, PhaseId{2}}, 3},
      {"replayed recipes dropped since", made, {}, {p0, p1, PhaseId{2}}, 0},
      {"optimised afresh, and the other map's recipes do not replay", {}, {{p0, stale(1)}, {p1, bad1}}, {}, 0},
      {"optimised afresh, and the other map's recipe replays", {{p1, bad1}}, {{p1, made.at(p1)}}, {p1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeScheduleCache from_start(0, c.start);
    const auto journal = std::make_shared<SelectionJournal>();
    from_start.keep_journal(journal);
    // Not const, because the rebase below consumes it; it must not be read after that.
    auto ahead = lower(from_start);
    ASSERT_TRUE(ahead.has_value());

    ExchangeScheduleCache now(0, c.other);
    const auto recorded = std::make_shared<SelectionJournal>();
    now.keep_journal(recorded);
    // Filled inside the callback, as events_of itself returns the logged lines.
    std::optional<std::expected<RebasedExchanges, ExchangeLoweringError>> rebased;
    const auto events = schedule_test::events_of("off,zur_codegen::exchange::reuse=info", [&] {
      rebased = on_eight_threads([&] {
        return rebase_lowered_exchanges(program(), builder().placement(), schedule_test::topology_of(kTiles),
                                        std::move(*ahead), *journal, now);
      });
    });
    ASSERT_TRUE(rebased->has_value());
    EXPECT_EQ((*rebased)->lowered_again, c.lowered_again);
    EXPECT_EQ(std::ranges::count_if(events,
                                    [](const std::string& line) {
                                      return line.find("reused exchange optimization after validating relocated "
                                                       "rows") != std::string::npos;
                                    }),
              static_cast<std::ptrdiff_t>(c.replays));
    // `now` is only read.
    EXPECT_EQ(now.recipes(), c.other);

    ExchangeScheduleCache from_other(0, c.other);
    const auto direct = std::make_shared<SelectionJournal>();
    from_other.keep_journal(direct);
    const auto instead = lower(from_other);
    ASSERT_TRUE(instead.has_value());
    EXPECT_EQ((*rebased)->exchanges, *instead);
    // Beyond equal phases, the rebase must leave the journal a direct lowering would have, so that
    // its result can be judged against a further map in the same way.
    EXPECT_EQ(looked_up(*recorded), looked_up(*direct));
  }
}

TEST(SelectionJournal, RebasingKeepsWhatTheLoweringMadeAndTheOtherMapElsewhere) {
  const auto kept = stale(1);
  const auto made = stale(2);
  const auto replaced = stale(3);
  const auto others = stale(4);
  const auto only_other = stale(5);
  const RecipeMap start = {{PhaseId{0}, kept}, {PhaseId{1}, replaced}};
  const RecipeMap finished = {{PhaseId{0}, kept}, {PhaseId{1}, made}, {PhaseId{2}, made}};
  const RecipeMap other = {{PhaseId{0}, others}, {PhaseId{1}, others}, {PhaseId{3}, only_other}};
  // An entry the lowering changed or added wins, and elsewhere the other map does. Phase 0 is the
  // same in start and finished, so it takes others; phase 1 went from replaced to made and keeps
  // made although the other map has an entry; phase 2 is new, and phase 3 exists only in the other
  // map.
  const RecipeMap expected = {{PhaseId{0}, others}, {PhaseId{1}, made}, {PhaseId{2}, made}, {PhaseId{3}, only_other}};
  EXPECT_EQ(reuse::rebase_recipes(finished, start, other), expected);
}

}  // namespace

}  // namespace exchange_selection_journal_test
