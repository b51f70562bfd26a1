// Finishing a scheduled phase into rows, row patches and activities, on
// placed fixture programs with structured repeats and on the smoke programs.
// Every finished phase is held against `finishing_violations`, written from
// what a finished phase promises: one entry per tile in every list, the
// inactive row where the encoder gave none, rows changed only at send
// address words, and every send address word, in every iteration (its patch
// value or the row word), decoding to that iteration's source address
// (relative to the iteration base when the tile has an outgoing base) plus
// its step within the send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zur-codegen/exchange/finish_lowered_phase.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/relocated_send_word.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/debug.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/row_patching.hpp"

namespace exchange_finish_phase_test {

namespace {

using namespace zur_codegen::exchange;
using exchange_fixture::ProgramBuilder;
using zur_codegen::low::graph::BlockValueId;
using zur_codegen::low::graph::ExchangePhaseId;
using zur_exchange::ExchangeError;
using zur_exchange::Topology;
namespace encoding = zur_exchange::encoding;

using Rows = std::vector<std::optional<std::vector<std::uint32_t>>>;

// Turns the operand field back into a byte address by scaling it with the word's own unit. For
// example, operand 0x18401 in 4-byte units gives 0x61004, and 0xC201 in 8-byte units gives
// 0x61008.
std::uint32_t decoded_address(std::uint32_t word) {
  return encoding::source_operand(word) * encoding::source_unit(word);
}

// Address i of a list, or its first past the end: what a shorter send reads,
// and what the iteration base is, in the later iterations.
std::uint32_t at_or_first(const std::vector<std::uint32_t>& list, std::size_t i) {
  // With the list {A, A + 64}, index 1 gives A + 64 and index 2 gives A again. The list must hold
  // at least one address, because the fallback reads its front; the caller tests for an empty base
  // list before coming here.
  return i < list.size() ? list[i] : list.front();
}

// What is wrong with `finished`, given the rows the encoder made for the
// schedule (`encoded`), the scheduled transfers and the program's placement
// and repeat inputs.
std::vector<std::string> finishing_violations(const PhysicalExchangePhase& finished, const Rows& encoded,
                                              const std::vector<PendingTransfer>& transfers,
                                              const zur_codegen::place::Placement& placement,
                                              const RepeatInputs& inputs, std::uint16_t tiles) {
  std::vector<std::string> found;
  // Problems are collected as text instead of being asserted on the spot, so one comparison
  // against an empty vector shows every mismatch found in a phase, each with its tile.
  const auto fail = [&](std::uint16_t tile, const std::string& what) {
    found.push_back("tile " + std::to_string(tile) + ": " + what);
  };
  const std::size_t sizes[] = {finished.active_tiles.size(),  finished.rows.size(),       finished.receive_bases.size(),
                               finished.tile_cycles.size(),   finished.activities.size(), finished.row_patches.size(),
                               finished.outgoing_bases.size()};
  for (std::size_t size : sizes) {
    if (size != tiles) found.push_back("a per-tile list has " + std::to_string(size) + " entries");
  }
  // The loop below indexes every one of these lists by tile number, so a list of the wrong length
  // has to end the check here, before anything is read past its end.
  if (!found.empty()) return found;

  for (std::uint16_t t = 0; t < tiles; ++t) {
    const std::vector<std::uint32_t>& row = finished.rows[t];
    const std::vector<ExchangeRowPatch>& patches = finished.row_patches[t];
    // The encoder's optional row is the reference for activity: a tile counts as active exactly
    // when the encoder produced a row for it.
    if (finished.active_tiles[t] != encoded.at(t).has_value()) fail(t, "active flag differs from the encoder's row");
    if (!encoded[t]) {
      if (row != inactive_exchange_program()) fail(t, "inactive tile without the inactive row");
      // A paired sender's partner is busy without a row of its own.
      const bool only_partner = std::ranges::all_of(
          finished.activities[t], [](const ExchangeActivity& a) { return a.kind == ExchangeActivityKind::PartnerBusy; });
      if (!only_partner || !patches.empty() || finished.outgoing_bases[t]) {
        fail(t, "inactive tile with sends, receives, patches or a base");
      }
      continue;
    }
    // The encoder's row from before finishing. Its send groups, word positions and non-address
    // bits are what the finished row is measured against.
    const std::vector<std::uint32_t>& original = *encoded[t];
    // Everything after this compares the two rows word by word at equal indices, which means
    // nothing once their lengths differ.
    if (row.size() != original.size()) {
      fail(t, "row length changed");
      continue;
    }
    // Each group belongs to one send and lists pairs of a word index and the byte step that word
    // adds to the send's source address. The groups are read from the encoder's row, so a wrongly
    // rewritten finished row cannot distort the expectation.
    const auto groups = zur_exchange::sender_address_instruction_groups(original);
    if (!groups) {
      fail(t, "encoded row has no send groups");
      continue;
    }
    // Sends are matched to groups purely by position: the k-th Send activity of the tile must
    // describe the k-th group of its row. The order of the activities therefore matters, and so
    // does the order of `transfers`, since each activity refers to its transfer by index.
    std::vector<const PendingTransfer*> sends;
    for (const ExchangeActivity& a : finished.activities[t]) {
      if (a.kind == ExchangeActivityKind::Send) sends.push_back(&transfers.at(a.transfer));
    }
    // A different count would break the pairing by position, and the loop over the groups would
    // index past the end of `sends`.
    if (sends.size() != groups->size()) {
      fail(t, "sends and send groups differ in number");
      continue;
    }
    // One base address per iteration: the placed address of the block the repeat supplies in that
    // iteration, plus the base's fixed offset. The list stays empty when the tile has no outgoing
    // base, and addresses are then absolute.
    std::vector<std::uint32_t> bases;
    if (const auto& base = finished.outgoing_bases[t]) {
      for (BlockValueId block : inputs.at(base->first)) bases.push_back(placement.addresses.at(block) + base->second);
    }

    // Looks patches up by word index. The map points into `finished.row_patches`, and if a word is
    // patched twice the first patch is kept and the second reported.
    std::map<std::uint32_t, const ExchangeRowPatch*> patch_at;
    for (const ExchangeRowPatch& patch : patches) {
      if (!patch_at.emplace(patch.word, &patch).second) fail(t, "two patches of one word");
      const auto& v = patch.values;
      // The size test comes first so that `front()` is reached only when there are values. A patch
      // whose values all agree is rejected because the row word alone could serve every iteration.
      if (v.size() < 2 || std::ranges::all_of(v, [&](std::uint32_t x) { return x == v.front(); })) {
        fail(t, "patch without two different values");
      }
      // The row itself is the program of the first iteration, so value 0 must repeat it. The
      // emptiness test stands before `front()` because the check above reports an empty patch
      // without leaving the loop.
      if (patch.word >= row.size() || v.empty() || v.front() != row[patch.word]) {
        fail(t, "patch value 0 is not the row word");
      }
    }

    // Gathers the indices of all send address words of the tile, for the two closing checks on
    // words that must not be patched or rewritten.
    std::set<std::size_t> address_words;
    for (std::size_t k = 0; k < groups->size(); ++k) {
      const PendingTransfer& send = *sends[k];
      // The longer list decides. A send with three source addresses on a tile with two bases is
      // checked over three iterations, and a stationary send with one address is still checked
      // once per base, since its relative address changes as the base moves.
      const std::size_t iterations = std::max(send.source_addresses.size(), bases.size());
      for (const auto& [w, step] : (*groups)[k]) {
        address_words.insert(w);
        const auto patch = patch_at.find(static_cast<std::uint32_t>(w));
        const ExchangeRowPatch* p = patch == patch_at.end() ? nullptr : patch->second;
        // A patch has to cover exactly the iterations this send goes through. The value lookup
        // below still guards its index, so a patch that is too short is reported here and not read
        // out of range.
        if (p != nullptr && p->values.size() != iterations) fail(t, "patch of word " + std::to_string(w) + " has the wrong iteration count");
        const std::uint32_t x = row[w];
        // Bit 2 of the word selects the unit: set means 8-byte units and a shift of 3, clear means
        // 4-byte units and a shift of 2. A word ending in control 7 thus shifts by 3, one ending
        // in control 1 by 2.
        const std::uint32_t s = (x & 4) != 0 ? 3 : 2;
        for (std::size_t i = 0; i < iterations; ++i) {
          const std::uint32_t base = bases.empty() ? 0 : at_or_first(bases, i);
          // Without a base this is the absolute address. With one it is the distance from the
          // base: a source at 0x62200 against a base of 0x61000 gives 0x1200 for a word with step
          // 0.
          const std::uint32_t expected = at_or_first(send.source_addresses, i) - base + step;
          // An unpatched word runs unchanged in every iteration. If its address should have
          // varied, the row word fails to match in a later iteration, so a forgotten patch is
          // caught as well.
          const std::uint32_t value = p != nullptr && i < p->values.size() ? p->values[i] : x;
          // The mask 0xFFE00007 keeps everything except the 18 operand bits 3 to 20. The decoded
          // address catches remainders that the shift would drop; the second test demands that
          // only the operand differs from the row word, and the third that the remaining bits are
          // still those the encoder wrote.
          if (decoded_address(value) != expected || value != (x & 0xFFE00007u) + ((expected >> s) << 3) ||
              (value & 0xFFE00007u) != (original[w] & 0xFFE00007u)) {
            fail(t, "word " + std::to_string(w) + " in iteration " + std::to_string(i) + " does not carry " +
                        std::to_string(expected));
          }
        }
      }
    }
    for (const ExchangeRowPatch& patch : patches) {
      if (!address_words.contains(patch.word)) fail(t, "patch of a word that carries no send address");
    }
    // Without a base the finished row must equal the encoder's word for word, as its first
    // iteration already reads the right addresses. With a base, only send address words may
    // differ, and their contents were checked above.
    for (std::size_t w = 0; w < row.size(); ++w) {
      if (row[w] != original[w] && (bases.empty() || !address_words.contains(w))) {
        fail(t, "word " + std::to_string(w) + " rewritten");
      }
    }
  }
  return found;
}

// One phase scheduled greedily, with what the encoder makes of it, ready to
// be finished once.
struct Scheduled {
  // `encoded` is kept beside the schedule because finishing consumes the schedule, while the tests
  // still need the original rows afterwards. `schedule` stays empty when any step before it
  // failed.
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  std::optional<MaterializedSchedule> schedule;
  zur_exchange::PhasePrograms encoded;
};

// Runs the stages in order: receive configuration, greedy schedule, encoding. A stage that fails
// records a test failure and returns what exists so far, so a caller has to look at `schedule`
// before using it.
Scheduled schedule_transfers(const Topology& topology, std::vector<PendingTransfer> transfers, std::uint16_t tiles) {
  Scheduled s;
  s.transfers = std::move(transfers);
  auto receive = receive_configuration(s.transfers, tiles);
  EXPECT_TRUE(receive.has_value());
  // EXPECT_TRUE only records the failure and execution goes on, and the ASSERT macros cannot be
  // used in a function that returns a value. The explicit return keeps the empty result from being
  // dereferenced.
  if (!receive) return s;
  s.receive = *receive;
  const SchedulingProblem problem(s.transfers, tiles);
  auto schedule = materialize_greedy_schedule_with_priority(topology, problem, s.receive.receive_bases,
                                                            s.receive.receive_counts, 0);
  // The streamed message is evaluated only when the expectation fails, so `error()` is not called
  // on a successful result.
  EXPECT_TRUE(schedule.has_value()) << schedule.error().message();
  if (!schedule) return s;
  // The rows are encoded while the schedule is still held here; afterwards it is moved into the
  // result, and from there into the finishing call.
  auto encoded = schedule->builder.finish();
  EXPECT_TRUE(encoded.has_value());
  if (!encoded) return s;
  s.encoded = std::move(*encoded);
  s.schedule.emplace(std::move(*schedule));
  return s;
}

// A fixture program with one phase to finish, `tiles` tiles of the Z600.
struct FixturePhase {
  // The builder holds the program and its placement; `phase` is an index into the graph's exchange
  // phases, wrapped into an ExchangePhaseId when the phase is finished.
  ProgramBuilder builder;
  std::uint32_t phase = 0;
};

struct ScheduledFixture {
  // A copy separate from `scheduled.transfers`. Finishing reads this one, so a test can change it
  // after scheduling and make it disagree with the encoded rows.
  std::vector<PendingTransfer> transfers;
  RepeatInputs inputs;
  Scheduled scheduled;
};

// Prepares and schedules the phase; `adjust` changes the prepared
// transfers before scheduling.
ScheduledFixture schedule_fixture(const FixturePhase& f, const std::function<void(std::vector<PendingTransfer>&)>& adjust = {}) {
  const std::uint16_t tiles = f.builder.program().graph->tile_count;
  const zur_codegen::low::LowProgram program = f.builder.program();
  ScheduledFixture run;
  // Dereferenced without a check, so the fixture's repeat runs must be ones `repeat_inputs`
  // accepts.
  run.inputs = *repeat_inputs(program.repeat_runs);
  auto prepared = prepare_phase(program, f.builder.placement(), program.graph->exchange_phases.at(f.phase), run.inputs);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
  // Has to run before the copy below, so that the transfers handed to finishing and those handed
  // to the scheduler carry the same change. An empty function is false and leaves the transfers
  // alone.
  if (adjust) adjust(*prepared);
  run.transfers = *prepared;
  run.scheduled = schedule_transfers(schedule_test::topology_of(tiles), std::move(*prepared), tiles);
  return run;
}

// Moves the schedule out, so each ScheduledFixture can be finished once, and a horizon or activity
// list needed for comparison must be copied beforehand. The placement is a parameter of its own so
// that a test can finish with another one than the phase was prepared with.
std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish(ScheduledFixture& run, const FixturePhase& f,
                                                                   const zur_codegen::place::Placement& placement) {
  return finish_lowered_phase(ExchangePhaseId{f.phase}, f.builder.program().graph->tile_count, run.transfers,
                              run.scheduled.receive.receive_bases, std::move(*run.scheduled.schedule), placement,
                              run.inputs);
}

// The index of the row's SEND word reading `address`.
std::optional<std::size_t> send_word_reading(const std::vector<std::uint32_t>& row, std::uint32_t address) {
  // The address is compared as the word carries it. Tests with an outgoing base therefore search
  // the encoder's row, which has absolute addresses, and use the index found in the finished row,
  // whose length is the same.
  for (std::size_t w = 0; w < row.size(); ++w) {
    if (encoding::is_send(row[w]) && decoded_address(row[w]) == address) return w;
  }
  return std::nullopt;
}

TEST(ExchangeRelocatedSendWord, Table) {
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t address;
    std::optional<std::uint32_t> expected;  // none: the address error of `address`
  };
  // A SEND of 8 words with control 1 (4-byte units) or 7 (8-byte units),
  // whose operand field holds garbage that must be replaced.
  const std::uint32_t send4 = 0x78E00001u | (0x123u << 3);
  const std::uint32_t send8 = 0x78E00007u | (0x123u << 3);
  const std::uint32_t picp = 0xF8E00005u;  // an address-carrying SENDPICP, 8-byte units
  // The limits follow from the 18-bit operand. In 4-byte units 0xFFFFC is operand 0x3FFFF, the
  // largest that fits, while 0x100000 would need 0x40000. In 8-byte units the same operand reaches
  // 0x1FFFF8, but 0x61004 leaves a remainder of 4 and is refused.
  const Case cases[] = {
      {"word units", send4, 0x61004, 0x78E00001u | (0x18401u << 3)},
      {"largest word address", send4, 0xFFFFC, 0x78E00001u | (0x3FFFFu << 3)},
      {"past 18 word units", send4, 0x100000, std::nullopt},
      {"not a word multiple", send4, 0x61002, std::nullopt},
      {"double-word units", send8, 0x61008, 0x78E00007u | (0xC201u << 3)},
      {"largest double-word address", send8, 0x1FFFF8, 0x78E00007u | (0x3FFFFu << 3)},
      {"a word in double-word units", send8, 0x61004, std::nullopt},
      {"SENDPICP keeps its other bits", picp, 0x40, 0xF8E00005u | (8u << 3)},
      {"SENDPICP without a send carries no address", 0xF8E00000u, 0x40, std::nullopt},
      {"SENDOFF carries no address", encoding::send_off_word(1, 100), 0x40, std::nullopt},
      {"RETURN carries no address", encoding::kReturnWord, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto word = relocated_send_word(c.word, c.address);
    if (c.expected) {
      ASSERT_TRUE(word.has_value()) << c.name;
      EXPECT_EQ(*word, *c.expected) << c.name;
      EXPECT_EQ(decoded_address(*word), c.address) << c.name;
    } else {
      // The error must carry the requested address, not the word, both for addresses that do not
      // fit and for words that have no address field.
      EXPECT_EQ(word, std::unexpected(ExchangeError::address(c.address))) << c.name;
    }
  }
}

// Tile 0 sends two plain transfers; tile 3 takes no part.
FixturePhase unrepeated_phase() {
  FixturePhase f{ProgramBuilder(4)};
  ProgramBuilder& b = f.builder;
  const auto s = b.bytes(0, 96, 0x60000);
  const auto d1 = b.bytes(1, 64, 0x70000);
  const auto d2 = b.bytes(2, 32, 0x70000);
  // One 96-byte shard is cut in two, so the sends read from 0x60000 and 0x60040 and tile 0 has two
  // groups to keep apart.
  f.phase = b.phase({ProgramBuilder::exchange(b.byte_range(s, 0, 64), {b.whole(d1)}),
                     ProgramBuilder::exchange(b.byte_range(s, 64, 96), {b.whole(d2)})});
  return f;
}

TEST(ExchangeFinishPhase, UnrepeatedPhaseKeepsItsRows) {
  const FixturePhase f = unrepeated_phase();
  ScheduledFixture run = schedule_fixture(f);
  // Horizon and activities are copied now because `finish` moves the schedule away.
  const std::uint32_t horizon = run.scheduled.schedule->horizon;
  const auto activities = run.scheduled.schedule->activities;
  const auto finished = finish(run, f, f.builder.placement());
  ASSERT_TRUE(finished.has_value()) << finished.error().message();

  EXPECT_EQ(finished->phase, ExchangePhaseId{f.phase});
  EXPECT_EQ(finished->horizon, horizon);
  EXPECT_EQ(finished->receive_bases, run.scheduled.receive.receive_bases);
  EXPECT_EQ(finished->tile_cycles, run.scheduled.encoded.tile_horizons);
  EXPECT_EQ(finished->activities, activities);
  // With no repeat there is a single iteration: nothing varies, so sender and receivers alike keep
  // the encoder's rows, without patches or a base.
  for (std::uint16_t t = 0; t < 3; ++t) {
    EXPECT_TRUE(finished->active_tiles[t]);
    EXPECT_EQ(finished->rows[t], *run.scheduled.encoded.programs[t]) << t;
    EXPECT_TRUE(finished->row_patches[t].empty()) << t;
    EXPECT_FALSE(finished->outgoing_bases[t].has_value()) << t;
  }
  // The tile nothing involves.
  EXPECT_FALSE(finished->active_tiles[3]);
  EXPECT_EQ(finished->rows[3], std::vector<std::uint32_t>{0x43A00000});
  EXPECT_TRUE(finished->activities[3].empty());
  EXPECT_TRUE(finished->row_patches[3].empty());
  EXPECT_FALSE(finished->outgoing_bases[3].has_value());
  EXPECT_EQ(finishing_violations(*finished, run.scheduled.encoded.programs, run.transfers, f.builder.placement(),
                                 run.inputs, 4),
            std::vector<std::string>{});
}

// Tile 0 sends, from an argument its repeat iterates over blocks at A,
// A + 64 and A + 128, 32 bytes to tile 1, and from a shard below them 32
// bytes to tile 2: the stationary send reads lowest, so the tile gets no
// outgoing base.
constexpr std::uint32_t kA = 0x61000;
FixturePhase iterated_without_base() {
  FixturePhase f{ProgramBuilder(3)};
  ProgramBuilder& b = f.builder;
  // The argument shares its address with the first block, so the addresses encoded into the row
  // are already those of iteration 0.
  const auto argument = b.bytes(0, 64, kA);
  const auto b0 = b.bytes(0, 64, kA);
  const auto b1 = b.bytes(0, 64, kA + 64);
  const auto b2 = b.bytes(0, 64, kA + 128);
  // Lies 0x1000 below the argument's blocks. Measured from a base at 0x61000 its address would be
  // negative, which an unsigned operand cannot express.
  const auto low = b.bytes(0, 32, 0x60000);
  const auto d1 = b.bytes(1, 32, 0x70000);
  const auto d2 = b.bytes(2, 32, 0x70000);
  f.phase = b.phase({ProgramBuilder::exchange(b.byte_range(argument, 0, 32), {b.whole(d1)}),
                     ProgramBuilder::exchange(b.whole(low), {b.whole(d2)})});
  b.repeat(0, {{argument, {b0, b1, b2}}}, {f.phase});
  return f;
}

TEST(ExchangeFinishPhase, IteratedSendWithoutBaseIsPatched) {
  const FixturePhase f = iterated_without_base();
  ScheduledFixture run = schedule_fixture(f);
  // Establishes that preparation turned the repeat into one source address per iteration; the
  // patch values expected below are derived from this list.
  ASSERT_EQ(run.transfers[0].source_addresses, (std::vector<std::uint32_t>{kA, kA + 64, kA + 128}));
  const std::vector<std::uint32_t> encoded = *run.scheduled.encoded.programs[0];
  const auto finished = finish(run, f, f.builder.placement());
  ASSERT_TRUE(finished.has_value()) << finished.error().message();

  EXPECT_FALSE(finished->outgoing_bases[0].has_value());
  EXPECT_EQ(finished->rows[0], encoded);
  const auto w = send_word_reading(encoded, kA);
  ASSERT_TRUE(w.has_value());
  // Only the iterated send needs a patch. The stationary one reads 0x60000 in every iteration, and
  // without a base that address stays absolute.
  ASSERT_EQ(finished->row_patches[0].size(), 1u);
  const ExchangeRowPatch& patch = finished->row_patches[0][0];
  EXPECT_EQ(patch.word, *w);
  ASSERT_EQ(patch.values.size(), 3u);
  EXPECT_EQ(decoded_address(patch.values[0]), kA);
  EXPECT_EQ(decoded_address(patch.values[1]), kA + 64);
  EXPECT_EQ(decoded_address(patch.values[2]), kA + 128);
  EXPECT_EQ(finishing_violations(*finished, run.scheduled.encoded.programs, run.transfers, f.builder.placement(),
                                 run.inputs, 3),
            std::vector<std::string>{});
}

// Tile 0 sends two pieces of an iterated argument (blocks at A, A + 64,
// A + 128) to tiles 1 and 2 and one stationary shard at S to tile 3: the
// two iterated sends outweigh the stationary one and the lower of them
// reads lowest in every iteration, so the argument becomes the base.
constexpr std::uint32_t kS = 0x7C000;
// Carries the ids of the argument, to name the expected base, and of the second iteration's block,
// so that a failure case can move just that block.
struct BasePhase {
  FixturePhase f;
  std::uint32_t argument = 0;
  std::uint32_t block1 = 0;
};
BasePhase iterated_with_base() {
  BasePhase p{FixturePhase{ProgramBuilder(4)}};
  ProgramBuilder& b = p.f.builder;
  p.argument = b.bytes(0, 64, kA);
  const auto b0 = b.bytes(0, 64, kA);
  p.block1 = b.bytes(0, 64, kA + 64);
  const auto b2 = b.bytes(0, 64, kA + 128);
  const auto stationary = b.bytes(0, 32, kS);
  const auto d1 = b.bytes(1, 32, 0x70000);
  const auto d2 = b.bytes(2, 32, 0x70000);
  const auto d3 = b.bytes(3, 32, 0x70000);
  // The first two sends start 0 and 32 bytes into the argument, and these distances stay the same
  // whichever block is current. Against a moving base they need no patch.
  p.f.phase = b.phase({ProgramBuilder::exchange(b.byte_range(p.argument, 0, 32), {b.whole(d1)}),
                       ProgramBuilder::exchange(b.byte_range(p.argument, 32, 64), {b.whole(d2)}),
                       ProgramBuilder::exchange(b.whole(stationary), {b.whole(d3)})});
  b.repeat(0, {{p.argument, {b0, p.block1, b2}}}, {p.f.phase});
  return p;
}

TEST(ExchangeFinishPhase, OutgoingBaseMakesFollowingSendsRelative) {
  const BasePhase p = iterated_with_base();
  ScheduledFixture run = schedule_fixture(p.f);
  const std::vector<std::uint32_t> encoded = *run.scheduled.encoded.programs[0];
  const auto finished = finish(run, p.f, p.f.builder.placement());
  ASSERT_TRUE(finished.has_value()) << finished.error().message();

  // The base names the argument itself with offset 0, not one of its blocks; the blocks come from
  // the repeat inputs.
  ASSERT_EQ(finished->outgoing_bases[0], (OutgoingBase{BlockValueId{p.argument}, 0}));
  const std::vector<std::uint32_t>& row = finished->rows[0];
  // The iterated sends read 0 and 32 bytes past the base in every iteration.
  for (std::uint32_t address : {kA, kA + 32}) {
    const auto w = send_word_reading(encoded, address);
    ASSERT_TRUE(w.has_value()) << address;
    EXPECT_EQ(decoded_address(row[*w]), address - kA);
  }
  // The stationary send moves against the base.
  const auto w = send_word_reading(encoded, kS);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(finished->row_patches[0].size(), 1u);
  const ExchangeRowPatch& patch = finished->row_patches[0][0];
  EXPECT_EQ(patch.word, *w);
  ASSERT_EQ(patch.values.size(), 3u);
  // The fixed shard seems to move backwards as the base advances: 0x7C000 lies 0x1B000 past the
  // first base, 0x1AFC0 past the second and 0x1AF80 past the third.
  EXPECT_EQ(decoded_address(patch.values[0]), kS - kA);
  EXPECT_EQ(decoded_address(patch.values[1]), kS - kA - 64);
  EXPECT_EQ(decoded_address(patch.values[2]), kS - kA - 128);
  // The base concerns outgoing addresses of tile 0 only, so the receiving tiles keep the encoder's
  // rows.
  for (std::uint16_t t = 1; t < 4; ++t) EXPECT_EQ(finished->rows[t], *run.scheduled.encoded.programs[t]) << t;
  EXPECT_EQ(finishing_violations(*finished, run.scheduled.encoded.programs, run.transfers, p.f.builder.placement(),
                                 run.inputs, 4),
            std::vector<std::string>{});
}

// Tile 0 sends two pieces of an argument iterated twice (blocks at A and
// A + 64), which become its base, and one piece of an argument iterated
// three times (blocks at B, B + 256, B + 512): in the third iteration, past
// the base's last one, that send counts from the first iteration base.
TEST(ExchangeFinishPhase, SendPastTheLastIterationBaseCountsFromTheFirst) {
  constexpr std::uint32_t kB = 0x62000;
  FixturePhase f{ProgramBuilder(4)};
  ProgramBuilder& b = f.builder;
  const auto twice = b.bytes(0, 64, kA);
  const auto x0 = b.bytes(0, 64, kA);
  const auto x1 = b.bytes(0, 64, kA + 64);
  const auto thrice = b.bytes(0, 32, kB);
  const auto y0 = b.bytes(0, 32, kB);
  const auto y1 = b.bytes(0, 32, kB + 256);
  const auto y2 = b.bytes(0, 32, kB + 512);
  const auto d1 = b.bytes(1, 32, 0x70000);
  const auto d2 = b.bytes(2, 32, 0x70000);
  const auto d3 = b.bytes(3, 32, 0x70000);
  f.phase = b.phase({ProgramBuilder::exchange(b.byte_range(twice, 0, 32), {b.whole(d1)}),
                     ProgramBuilder::exchange(b.byte_range(twice, 32, 64), {b.whole(d2)}),
                     ProgramBuilder::exchange(b.whole(thrice), {b.whole(d3)})});
  // Two repeats of different lengths on one tile: the base has two iteration addresses while the
  // third send has three.
  b.repeat(0, {{twice, {x0, x1}}}, {f.phase});
  b.repeat(0, {{thrice, {y0, y1, y2}}});
  ScheduledFixture run = schedule_fixture(f);
  const std::vector<std::uint32_t> encoded = *run.scheduled.encoded.programs[0];
  const auto finished = finish(run, f, f.builder.placement());
  ASSERT_TRUE(finished.has_value()) << finished.error().message();

  ASSERT_EQ(finished->outgoing_bases[0], (OutgoingBase{BlockValueId{twice}, 0}));
  const auto w = send_word_reading(encoded, kB);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(finished->row_patches[0].size(), 1u);
  const ExchangeRowPatch& patch = finished->row_patches[0][0];
  EXPECT_EQ(patch.word, *w);
  ASSERT_EQ(patch.values.size(), 3u);
  // The three values are 0x1000, 0x10C0 and 0x1200. The last is 0x62200 minus the first base
  // 0x61000; counting from the second base, 0x61040, would give 0x11C0 instead.
  EXPECT_EQ(decoded_address(patch.values[0]), kB - kA);
  EXPECT_EQ(decoded_address(patch.values[1]), kB + 256 - kA - 64);
  EXPECT_EQ(decoded_address(patch.values[2]), kB + 512 - kA);
  EXPECT_EQ(finishing_violations(*finished, run.scheduled.encoded.programs, run.transfers, f.builder.placement(),
                                 run.inputs, 4),
            std::vector<std::string>{});
}

// Tile 0 sends two pieces of an iterated argument (blocks at A and at
// A + `second_block`) to tiles 4 and 5 and a stationary paired transfer of
// 8 words to the pair of tiles 2 and 3: its send word counts in 8-byte
// units, so its address relative to the second iteration base must be a
// multiple of 8.
FixturePhase paired_against_base(std::uint32_t second_block) {
  FixturePhase f{ProgramBuilder(8)};
  ProgramBuilder& b = f.builder;
  const auto argument = b.bytes(0, 64, kA);
  const auto b0 = b.bytes(0, 64, kA);
  // The distance between the blocks decides the alignment. From 0x61000 + 0x48 the shard at
  // 0x7C000 is 0x1AFB8 away, a multiple of 8; with 0x44 it is 0x1AFBC, which leaves a remainder of
  // 4.
  const auto b1 = b.bytes(0, 64, kA + second_block);
  const auto stationary = b.bytes(0, 32, kS);
  const auto d2 = b.bytes(2, 32, 0x70000);
  const auto d3 = b.bytes(3, 32, 0x70000);
  const auto d4 = b.bytes(4, 32, 0x70000);
  const auto d5 = b.bytes(5, 32, 0x70000);
  f.phase = b.phase({ProgramBuilder::exchange(b.byte_range(argument, 0, 32), {b.whole(d4)}),
                     ProgramBuilder::exchange(b.byte_range(argument, 32, 64), {b.whole(d5)}),
                     ProgramBuilder::exchange(b.whole(stationary), {b.whole(d2), b.whole(d3)})});
  b.repeat(0, {{argument, {b0, b1}}}, {f.phase});
  return f;
}

// Relies on the transfers keeping the order in which the phase lists its exchanges, with the
// stationary one third. The checks before the replacement make a changed order fail here, not
// later as a puzzling address.
void make_stationary_send_paired(std::vector<PendingTransfer>& transfers) {
  ASSERT_EQ(transfers.size(), 3u);
  ASSERT_EQ(transfers[2].source_addresses, std::vector<std::uint32_t>{kS});
  transfers[2] = schedule_test::paired(schedule_test::topology_of(8), transfers[2]);
}

TEST(ExchangeFinishPhase, PairedSendRelativeToAnAlignedBase) {
  const FixturePhase f = paired_against_base(0x48);
  ScheduledFixture run = schedule_fixture(f, make_stationary_send_paired);
  const auto finished = finish(run, f, f.builder.placement());
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  ASSERT_TRUE(finished->outgoing_bases[0].has_value());
  ASSERT_EQ(finished->row_patches[0].size(), 1u);
  const ExchangeRowPatch& patch = finished->row_patches[0][0];
  // Confirms that the patched word really counts in 8-byte units; in 4-byte units the alignment of
  // the base would not be put to the test.
  EXPECT_EQ(encoding::source_unit(patch.values[0]), 8u);
  EXPECT_EQ(decoded_address(patch.values[1]), kS - kA - 0x48);
  EXPECT_EQ(finishing_violations(*finished, run.scheduled.encoded.programs, run.transfers, f.builder.placement(),
                                 run.inputs, 8),
            std::vector<std::string>{});
}

TEST(ExchangeFinishPhase, Failures) {
  using Expected = ExchangeLoweringError;
  // Each case is a function that builds its own fixture, since finishing uses up the schedule and
  // most cases damage the fixture first.
  struct Case {
    const char* name;
    std::function<std::expected<PhysicalExchangePhase, ExchangeLoweringError>()> finishing;
    Expected error;
  };
  const Case cases[] = {
      {"two sends encoded as one group",
       [] {
         const FixturePhase f = unrepeated_phase();
         ScheduledFixture run = schedule_fixture(f);
         auto& sends = run.scheduled.schedule->activities[0];
         // Tile 0 now lists three sends while its row still has two groups, so they can no longer
         // be paired by position.
         sends.insert(sends.begin() + 1, sends[0]);
         return finish(run, f, f.builder.placement());
       },
       Expected::incompatible_repeat_rows("send instruction groups do not match scheduled messages")},
      {"a send the encoder did not emit",
       [] {
         const FixturePhase f = iterated_without_base();
         ScheduledFixture run = schedule_fixture(f);
         // The opposite mismatch: one send is left in the list for two groups in the row.
         run.scheduled.schedule->activities[0].pop_back();
         return finish(run, f, f.builder.placement());
       },
       Expected::incompatible_repeat_rows("send instruction groups do not match scheduled messages")},
      {"a relative address not in 8-byte units",
       [] {
         const FixturePhase f = paired_against_base(0x44);
         ScheduledFixture run = schedule_fixture(f, make_stationary_send_paired);
         return finish(run, f, f.builder.placement());
       },
       Expected::exchange(ExchangeError::address(kS - kA - 0x44))},
      {"transfers other than the encoded ones",
       [] {
         const FixturePhase f = iterated_without_base();
         ScheduledFixture run = schedule_fixture(f);
         // Shifting by 8 keeps the addresses valid for encoding, so the call gets as far as
         // comparing iteration 0, where the relocated word reads 0x61008 but the encoded one
         // 0x61000.
         for (std::uint32_t& a : run.transfers[0].source_addresses) a += 8;
         return finish(run, f, f.builder.placement());
       },
       Expected::incompatible_repeat_rows("relocation changes the first iteration")},
      {"a source address below its iteration base",
       [] {
         const BasePhase p = iterated_with_base();
         ScheduledFixture run = schedule_fixture(p.f);
         zur_codegen::place::Placement moved = p.f.builder.placement();
         // Only the placement given to finishing changes. The second base becomes 0x61140, while
         // the prepared transfer still reads 0x61040 in that iteration, so the subtraction would
         // go below zero.
         moved.addresses[BlockValueId{p.block1}] += 0x100;
         return finish(run, p.f, moved);
       },
       Expected::overflow()},
  };
  for (const Case& c : cases) {
    const auto finished = c.finishing();
    ASSERT_FALSE(finished.has_value()) << c.name;
    EXPECT_EQ(finished.error(), c.error) << c.name << ": " << finished.error().message();
  }
}

struct SmokeCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
};

class ExchangeFinishPhaseSmoke : public ::testing::TestWithParam<SmokeCase> {};

// Every phase of a smoke program, scheduled greedily, finishes into a phase
// with one entry per tile in every list and sound rows and patches.
TEST_P(ExchangeFinishPhaseSmoke, EveryPhaseFinishes) {
  const SmokeCase& c = GetParam();
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(c.workload, c.tiles);
  const auto& graph = *placed.program.graph;
  ASSERT_EQ(graph.tile_count, c.tiles);
  const auto inputs = repeat_inputs(placed.program.repeat_runs);
  ASSERT_TRUE(inputs.has_value());
  const Topology topology = schedule_test::topology_of(c.tiles);

  for (const auto& phase : graph.exchange_phases) {
    SCOPED_TRACE(::testing::Message() << "phase " << phase.id.index);
    auto prepared = prepare_phase(placed.program, placed.placement, phase, *inputs);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    // Copied before the move below, because finishing needs the transfers in the same order in
    // which they were scheduled.
    const std::vector<PendingTransfer> transfers = *prepared;
    Scheduled scheduled = schedule_transfers(topology, std::move(*prepared), c.tiles);
    // `schedule_transfers` can return without a schedule after merely recording a failure, so the
    // test must stop here before the optional is dereferenced.
    ASSERT_TRUE(scheduled.schedule.has_value());
    // Read before the schedule is moved into the finishing call.
    const std::uint32_t horizon = scheduled.schedule->horizon;
    const auto finished = finish_lowered_phase(phase.id, c.tiles, transfers, scheduled.receive.receive_bases,
                                               std::move(*scheduled.schedule), placed.placement, *inputs);
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    EXPECT_EQ(finished->horizon, horizon);
    EXPECT_EQ(finishing_violations(*finished, scheduled.encoded.programs, transfers, placed.placement, *inputs,
                                   c.tiles),
              std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Smoke, ExchangeFinishPhaseSmoke,
                         ::testing::Values(SmokeCase{"gemm64", exchange_smoke::Workload::Gemm, 64},
                                           SmokeCase{"mlp64", exchange_smoke::Workload::Mlp, 64}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace exchange_finish_phase_test
