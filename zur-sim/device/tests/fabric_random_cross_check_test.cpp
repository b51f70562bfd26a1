// Random point-to-point, multicast and paired phases built by the encoder's
// phase builder run on both engines over random SRAM: every destination
// byte equals its source byte and nothing else changes, nothing is reported,
// every receive control acts and every word lands exactly when the builder
// timed it, and the fabric reads each row back as the encoder's own decoder
// does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"
#include "zur-sim/device/fabric/row_decode.hpp"
#include "zur-sim/device/tests/fabric_random_phase.hpp"

namespace zur_sim::device::fabric {
namespace {

using testing::PhaseHarness;
using testing::RandomPhase;
using testing::RandomShape;
using testing::RandomTransfer;

const TileObservation& observed(const PhaseObservation& seen, std::uint16_t id) {
  const auto it = std::find_if(seen.tiles.begin(), seen.tiles.end(), [&](const TileObservation& t) { return t.tile == id; });
  EXPECT_NE(it, seen.tiles.end()) << "tile " << id;
  return *it;
}

// The cycle must match exactly. One cycle can carry both an Xpic and a Pic control, so the stream
// is part of the match; `matches` sees the value alone.
bool has_control(const TileObservation& t, std::uint32_t cycle, bool xpic, auto&& matches) {
  return std::any_of(t.controls.begin(), t.controls.end(), [&](const ObservedControl& c) {
    return c.cycle == cycle && c.control.xpic == xpic && matches(c.control.value);
  });
}

// Destinations hold their sources; every other byte of the destination area
// keeps what it held before the phase.
void check_payloads(const RandomPhase& phase, PhaseHarness& before, PhaseHarness& after) {
  for (std::uint16_t t = 0; t < phase.destination_end.size(); ++t) {
    const std::uint16_t id = phase.physical(t);
    // RandomPhase::place skips tiles that have no program, so the harness may hold no entry for
    // this one.
    if (after.tiles.count(id) == 0) continue;
    // The area runs one gap past the last range, so an overrun shows. A first unpaired transfer of
    // 3 words moves the end by (12 + 16 + 7) & ~7 = 32 bytes, which makes 12 words to compare: 3
    // from the source and 9 unchanged.
    EXPECT_EQ(after.read(id, testing::kRandomDestinationBase, testing::destination_area_words(phase, t)),
              testing::expected_destination_area(phase, before, t))
        << "logical tile " << t;
  }
}

// The format windows of every paired receive a tile takes as the late tile.
std::vector<std::pair<std::uint32_t, std::uint32_t>> late_format_windows(const RandomPhase& phase, std::uint16_t logical) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const RandomTransfer& x : phase.transfers) {
    for (std::size_t k = 0; k < x.receivers.size(); ++k) {
      const zur_exchange::ReceiveRowTiming& row = x.prepared.receivers[k];
      // A receiver without a source is the late one of a pair. Its format times count from the
      // start of the transfer, so with offset 100 a format from 20 to 50 gives the window (120,
      // 150).
      if (x.receivers[k] == logical && !row.source && row.format_start && row.format_end) {
        out.emplace_back(x.offset + *row.format_start, x.offset + *row.format_end);
      }
    }
  }
  return out;
}

// Each receiver's controls, writes and Return against the builder's timing.
void check_timing(const RandomPhase& phase, const PhaseObservation& seen) {
  for (const RandomTransfer& x : phase.transfers) {
    for (std::size_t k = 0; k < x.receivers.size(); ++k) {
      SCOPED_TRACE("transfer from logical " + std::to_string(x.sender) + " at offset " + std::to_string(x.offset) +
                   " to logical " + std::to_string(x.receivers[k]));
      const std::uint16_t logical = x.receivers[k];
      const TileObservation& t = observed(seen, phase.physical(logical));
      // The cycles in x.timing already count from the start of the phase, unlike those in
      // x.prepared, which need x.offset added.
      const std::uint32_t pointer = x.timing.receiver_pointers[k];
      // The pointer control holds a word address: destination 0x90000 appears as 0x24000.
      EXPECT_TRUE(has_control(t, pointer, false, [&](std::uint32_t v) { return v == x.destinations[k] >> 2; }));
      // The start address identifies the transfer, because random_phase gives each one its own
      // range on the receiver, with a gap that keeps two receives from running together.
      const auto writes = std::find_if(t.writes.begin(), t.writes.end(),
                                       [&](const ObservedWrites& w) { return w.address == x.destinations[k]; });
      ASSERT_NE(writes, t.writes.end());
      EXPECT_EQ(writes->first_cycle, pointer);
      // One item lands per cycle, so the item count is also the length of the run in cycles.
      EXPECT_EQ(writes->first_cycle + writes->items, x.timing.receiver_pointer_ends[k]);
      // `words` counts items, and a paired item is twice as wide: 100 words are 400 bytes unpaired
      // and 800 paired.
      EXPECT_EQ(writes->items * writes->item_bytes, x.payload_bytes());
      // The receive window: source and teardown = source + words, or for a
      // late paired receiver the start and end of its format.
      const zur_exchange::ReceiveRowTiming& row = x.prepared.receivers[k];
      if (row.source) {
        const std::uint32_t source = x.offset + *row.source;
        // Only the low 13 bits are the selection, so 0x25A0 is compared as 0x5A0.
        EXPECT_TRUE(has_control(t, source, true, [](std::uint32_t v) { return (v & 0x1FFF) != kMuxNone; }));
        // The selection ends there: a teardown, or the next receive's source.
        EXPECT_TRUE(has_control(t, source + x.words, true, [](std::uint32_t) { return true; }));
      } else {
        ASSERT_TRUE(row.format_start && row.format_end);
        const std::uint32_t start = x.offset + *row.format_start;
        const std::uint32_t end = x.offset + *row.format_end;
        EXPECT_EQ(end, start + x.words);
        // A format that a receive of the same tile ends where this one starts
        // carries on without a control in between.
        const auto late_formats = late_format_windows(phase, logical);
        // With `as_end` false this looks for a window that ends at `cycle`, with true for one that
        // starts there. For windows (120, 150) and (150, 180), cycle 150 needs no control either
        // as the end of the first or as the start of the second. A window cannot excuse itself,
        // since a transfer has at least one word.
        const auto continued_at = [&](std::uint32_t cycle, bool as_end) {
          return std::any_of(late_formats.begin(), late_formats.end(),
                             [&](const auto& w) { return (as_end ? w.first : w.second) == cycle; });
        };
        EXPECT_TRUE(continued_at(start, false) ||
                    has_control(t, start, false, [](std::uint32_t v) { return v == (kPairedFormatBit | 1) || v == (kPairedFormatBit | 2); }));
        EXPECT_TRUE(continued_at(end, true) || has_control(t, end, false, [](std::uint32_t v) { return v == kPairedFormatBit; }));
      }
      ASSERT_TRUE(t.return_cycle.has_value());
      // Only a lower bound, because the tile may have later work in the same phase; the loop below
      // checks the exact cycle.
      EXPECT_GE(*t.return_cycle, x.timing.receiver_ends[k]);
    }
  }
  // This also covers tiles that only send, which the loop over receivers does not visit.
  for (std::uint16_t logical = 0; logical < phase.programs.programs.size(); ++logical) {
    if (!phase.programs.programs[logical]) continue;
    EXPECT_EQ(observed(seen, phase.physical(logical)).return_cycle, phase.programs.tile_horizons[logical])
        << "logical tile " << logical;
  }
}

// The common shape both decoders' results are reduced to, so that whole rows compare with ==. The
// order of `controls` counts: a pair must list its Xpic control before its Pic control on both
// sides.
struct DecodedForm {
  std::uint32_t address, words, start, end;
  std::vector<std::pair<bool, std::uint32_t>> controls;  // (xpic, value)
  std::uint32_t send_words;

  bool operator==(const DecodedForm&) const = default;
};

std::vector<DecodedForm> fabric_form(const std::vector<RowInstruction>& row) {
  std::vector<DecodedForm> out;
  for (const RowInstruction& i : row) {
    DecodedForm f{i.address, i.word_count, i.start_cycle, i.end_cycle, {}, i.word.send_words};
    // Either control may be absent, so a word yields no, one or two entries.
    for (const auto& c : {i.word.first, i.word.second}) {
      if (c) f.controls.emplace_back(c->xpic, c->value);
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<DecodedForm> encoder_form(const zur_exchange::diagnostic::PlanProgramDiagnostic& d, std::size_t words) {
  namespace zd = zur_exchange::diagnostic;
  std::vector<DecodedForm> out;
  for (std::size_t n = 0; n < d.instructions.size(); ++n) {
    const zd::DecodedPlanInstruction& i = d.instructions[n];
    // The encoder's instructions carry no length here, so it is taken from where the next one
    // starts, and the last runs to the end of the row. Starts 0, 1 and 3 in a row of 4 words give
    // lengths 1, 2 and 1.
    const std::uint32_t next = n + 1 < d.instructions.size() ? d.instructions[n + 1].word_index : static_cast<std::uint32_t>(words);
    DecodedForm f{*i.address, next - i.word_index, i.start_cycle, i.end_cycle, {}, 0};
    const auto add = [&](const zd::IncomingControl& c) { f.controls.emplace_back(c.stream == zd::IncomingControlStream::Xpic, c.value); };
    // An operation that is neither a control nor a send keeps no controls and 0 send words, and
    // the fabric's decoder must report the same for it.
    if (const auto* control = std::get_if<zd::IncomingControlOperation>(&i.operation)) add(control->control);
    if (const auto* send = std::get_if<zd::SendOperation>(&i.operation)) {
      f.send_words = send->words;
      for (const zd::IncomingControl& c : send->controls) add(c);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Counts the rows' words by kind, to show what the draws exercised.
void check_decode(const RandomPhase& phase, PhaseHarness& h, std::map<PlanKind, std::size_t>& kinds) {
  for (std::uint16_t logical = 0; logical < phase.programs.programs.size(); ++logical) {
    if (!phase.programs.programs[logical]) continue;
    // The same leading word that RandomPhase::place writes; without it every address and cycle
    // would be compared against a shifted row.
    std::vector<std::uint32_t> words = {0x41800003};
    words.insert(words.end(), phase.programs.programs[logical]->begin(), phase.programs.programs[logical]->end());
    auto encoder = zur_exchange::diagnostic::diagnose_plan_program(words, testing::kRowAddress);
    ASSERT_TRUE(encoder.has_value());
    // The fabric decodes what the tile's memory holds after the run, while the encoder decodes the
    // builder's own words.
    auto fabric = decode_plan_row(h.tile(phase.physical(logical)).memory, testing::kRowAddress);
    ASSERT_TRUE(fabric.has_value()) << "logical tile " << logical;
    for (const RowInstruction& i : *fabric) ++kinds[i.word.kind];
    EXPECT_EQ(fabric_form(*fabric), encoder_form(*encoder, words.size())) << "logical tile " << logical;
  }
}

TEST(FabricRandomCrossCheck, BuilderPhasesRunExactlyAsTimedOnBothEngines) {
  std::size_t paired = 0, multicast = 0, single = 0;
  std::map<PlanKind, std::size_t> kinds;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomPhase phase = testing::random_phase(seed, RandomShape{.tiles = 12, .transfers = 10, .max_words = 120});
    ASSERT_FALSE(phase.transfers.empty());
    // Paired is tested first, because a paired transfer has at least two receivers and would
    // otherwise count as multicast.
    for (const RandomTransfer& x : phase.transfers) {
      (x.paired ? paired : x.receivers.size() > 1 ? multicast : single) += 1;
    }
    // Never run. `place` restarts its generator from the phase's seed on each call, so this
    // harness holds the same SRAM words the others start with.
    PhaseHarness before;
    phase.place(before);
    for (const FabricChoice choice : {FabricChoice::Fast, FabricChoice::Reference}) {
      SCOPED_TRACE(choice == FabricChoice::Fast ? "fast" : "reference");
      PhaseHarness h;
      phase.place(h);
      PhaseObservation seen;
      EXPECT_EQ(h.run_with(choice, &seen), std::vector<Violation>{});
      // A run that asked for the fast engine can fall back; without this check both passes might
      // exercise the reference engine and still agree.
      EXPECT_EQ(seen.engine, choice == FabricChoice::Fast ? EngineKind::Fast : EngineKind::Reference) << seen.fallback_reason;
      check_payloads(phase, before, h);
      check_timing(phase, seen);
      // Both harnesses are placed with the same rows, so decoding them once per seed is enough and
      // keeps the counts from doubling.
      if (choice == FabricChoice::Reference) check_decode(phase, h, kinds);
    }
  }
  // Every shape was drawn often.
  EXPECT_GT(paired, 20u);
  EXPECT_GT(multicast, 20u);
  EXPECT_GT(single, 20u);
  for (const PlanKind kind : {PlanKind::Send, PlanKind::SendOff, PlanKind::SendPic, PlanKind::SendPicPair,
                              PlanKind::XpicControl, PlanKind::PicControl, PlanKind::Delay}) {
    // A kind that was never decoded is created here with count 0, so it fails the check.
    EXPECT_GT(kinds[kind], 0u) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace zur_sim::device::fabric
