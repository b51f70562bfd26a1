// Single-word mutations of validated random phases: each mutation the model
// must notice gives a violation (a counted uncaptured word included) or a
// destination that no longer holds its source, never a clean identical run,
// and both engines report it identically. Mutations the model cannot notice
// are listed and left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zur-sim/device/fabric/latency.hpp"
#include "zur-sim/device/fabric/row_decode.hpp"
#include "zur-sim/device/tests/fabric_random_phase.hpp"

namespace zur_sim::device::fabric {
namespace {

using testing::PhaseHarness;
using testing::RandomPhase;
using testing::RandomTransfer;

// One word of one tile's row and what it becomes.
struct Site {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t word = 0;
};

// A placed row as the fabric decodes it, with the phase around it.
struct RowContext {
  const RandomPhase& phase;
  std::uint16_t logical = 0;
  std::uint16_t id = 0;
  const std::vector<RowInstruction>& row;
  const std::vector<std::uint32_t>& words;  // the row's words from its Sync 3 on
};

std::uint32_t word_at(const RowContext& c, const RowInstruction& i, std::uint32_t offset = 0) {
  return c.words[(i.address - testing::kRowAddress) / 4 + offset];
}

using SiteFinder = std::function<std::vector<Site>(const RowContext&)>;

// Every instruction of `kind` accepted by `mutate`, which gives the new word.
SiteFinder each(PlanKind kind, std::function<std::optional<std::uint32_t>(const RowContext&, const RowInstruction&)> mutate) {
  return [=](const RowContext& c) {
    std::vector<Site> out;
    for (const RowInstruction& i : c.row) {
      if (i.word.kind != kind) continue;
      if (auto word = mutate(c, i)) out.push_back(Site{c.id, i.address, *word});
    }
    return out;
  };
}

bool is_source(std::uint32_t xpic_value) { return (xpic_value & 0x1FFF) != kMuxNone; }
bool is_pointer(const ReceiveControl& c) { return !c.xpic && (c.value & kPairedFormatBit) == 0; }

std::optional<std::uint32_t> with_field(std::uint32_t word, unsigned low, unsigned bits, std::int64_t delta) {
  const std::uint32_t mask = ((1u << bits) - 1) << low;
  const std::int64_t value = static_cast<std::int64_t>((word & mask) >> low) + delta;
  if (value < 0 || value >= (std::int64_t{1} << bits)) return std::nullopt;
  return (word & ~mask) | (static_cast<std::uint32_t>(value) << low);
}

// The transfer a send instruction of this row belongs to.
const RandomTransfer* transfer_of(const RowContext& c, const RowInstruction& i) {
  for (const RandomTransfer& x : c.phase.transfers) {
    if (x.sender == c.logical && x.timing.sender_start <= i.start_cycle && i.start_cycle < x.timing.sender_end) return &x;
  }
  return nullptr;
}

// The direction bit that reaches a receiver whose mux takes the words.
std::optional<std::uint32_t> without_direction(const RowContext& c, const RowInstruction& i) {
  const RandomTransfer* x = transfer_of(c, i);
  if (x == nullptr) return std::nullopt;
  const std::uint32_t word = word_at(c, i);
  for (std::size_t k = 0; k < x->receivers.size(); ++k) {
    if (!x->prepared.receivers[k].source) continue;  // a late paired tile takes the items through its partner
    const std::uint32_t bit = direction(c.id, c.phase.physical(x->receivers[k]));
    if ((word & bit) != 0) return word & ~bit;
  }
  return std::nullopt;
}

struct MutationCase {
  const char* name;
  SiteFinder sites;
};

std::vector<MutationCase> caught_mutations() {
  const auto xpic_source = [](const RowContext& c, const RowInstruction& i) -> std::optional<std::uint32_t> {
    if (!i.word.first || !i.word.first->xpic || !is_source(i.word.first->value)) return std::nullopt;
    // Another tile of the phase: the mux now listens to the wrong sender.
    const std::uint32_t word = word_at(c, i);
    const auto ids = c.phase.topology.physical_ids();
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const std::uint16_t other = ids[(i.address / 4 + k) % ids.size()];
      if (other != (word & 0x1FFF)) return (word & ~0x1FFFu) | other;
    }
    return std::nullopt;
  };
  const auto advance = [](std::int64_t delta) {
    return [=](const RowContext& c, const RowInstruction& i) { return with_field(word_at(c, i), 14, 12, delta); };
  };
  return {
      {"Xpic source value", [=](const RowContext& c) {
         auto out = each(PlanKind::XpicControl, xpic_source)(c);
         const auto pic = each(PlanKind::SendPic, xpic_source)(c);
         out.insert(out.end(), pic.begin(), pic.end());
         return out;
       }},
      {"Source or Teardown advance + 1", each(PlanKind::XpicControl, advance(1))},
      {"Source or Teardown advance - 1", each(PlanKind::XpicControl, advance(-1))},
      {"Pointer advance + 1", each(PlanKind::PicControl, [](const RowContext& c, const RowInstruction& i) {
         return is_pointer(*i.word.first) ? with_field(word_at(c, i), 19, 7, 1) : std::nullopt;
       })},
      {"Pic pointer value", [](const RowContext& c) {
         auto out = each(PlanKind::PicControl, [](const RowContext& c, const RowInstruction& i) {
           return is_pointer(*i.word.first) ? with_field(word_at(c, i), 0, 18, 1) : std::nullopt;
         })(c);
         const auto pic = each(PlanKind::SendPic, [](const RowContext& c, const RowInstruction& i) {
           return is_pointer(*i.word.first) ? with_field(word_at(c, i), 0, 18, 1) : std::nullopt;
         })(c);
         out.insert(out.end(), pic.begin(), pic.end());
         return out;
       }},
      {"SEND count + 1", each(PlanKind::Send, [](const RowContext& c, const RowInstruction& i) { return with_field(word_at(c, i), 21, 6, 1); })},
      {"SEND count - 1", each(PlanKind::Send, [](const RowContext& c, const RowInstruction& i) { return with_field(word_at(c, i), 21, 6, -1); })},
      {"SENDOFF count + 1", each(PlanKind::SendOff, [](const RowContext& c, const RowInstruction& i) { return with_field(word_at(c, i), 21, 6, 1); })},
      {"SENDOFF count - 1", each(PlanKind::SendOff, [](const RowContext& c, const RowInstruction& i) {
         return i.word.send_words > 1 && (word_at(c, i) & (0x3Fu << 21)) != 0 ? with_field(word_at(c, i), 21, 6, -1) : std::nullopt;
       })},
      {"SEND operand", each(PlanKind::Send, [](const RowContext& c, const RowInstruction& i) { return with_field(word_at(c, i), 3, 18, 1); })},
      {"direction bit that reaches a receiver, cleared", [](const RowContext& c) {
         std::vector<Site> out;
         for (const PlanKind kind : {PlanKind::Send, PlanKind::SendOff, PlanKind::SendPicPair}) {
           const auto found = each(kind, [](const RowContext& c, const RowInstruction& i) -> std::optional<std::uint32_t> {
             if (i.word.send_control == 0) return std::nullopt;
             return without_direction(c, i);
           })(c);
           out.insert(out.end(), found.begin(), found.end());
         }
         return out;
       }},
      {"delay before a SEND or a Source control, shortened by one", [](const RowContext& c) {
         std::vector<Site> out;
         for (std::size_t n = 0; n + 1 < c.row.size(); ++n) {
           const RowInstruction& delay = c.row[n];
           const PlanWord& next = c.row[n + 1].word;
           const bool before_source = next.kind == PlanKind::XpicControl && is_source(next.first->value);
           if (delay.word.kind != PlanKind::Delay || delay.word.cycles < 2 || (next.kind != PlanKind::Send && !before_source)) continue;
           out.push_back(Site{c.id, delay.address, *with_field(word_at(c, delay), 0, 19, -1)});
         }
         return out;
       }},
  };
}

// Mutations that change nothing under the model, so they are not injected:
// - the SENDOFF operand: a SENDOFF continues its stream wherever the operand points;
// - lengthening a row's final delay: the tile only returns later;
// - moving a Pointer control or a PairedFormat start one cycle earlier: nothing
//   is written or sampled in that cycle (a PairedFormat end moved earlier drops
//   the last item, so it is no such mutation);
// - adding a direction bit: no mux listens for it.

std::vector<RowContext> row_contexts(const RandomPhase& phase, PhaseHarness& h,
                                     std::vector<std::vector<RowInstruction>>& rows,
                                     std::vector<std::vector<std::uint32_t>>& words) {
  std::vector<RowContext> out;
  rows.reserve(phase.programs.programs.size());
  words.reserve(phase.programs.programs.size());
  for (std::uint16_t logical = 0; logical < phase.programs.programs.size(); ++logical) {
    if (!phase.programs.programs[logical]) continue;
    const std::uint16_t id = phase.physical(logical);
    rows.push_back(*decode_plan_row(h.tile(id).memory, testing::kRowAddress));
    words.push_back({0x41800003});
    words.back().insert(words.back().end(), phase.programs.programs[logical]->begin(), phase.programs.programs[logical]->end());
    out.push_back(RowContext{phase, logical, id, rows.back(), words.back()});
  }
  return out;
}

struct MutatedRun {
  std::vector<Violation> violations;
  std::vector<testing::TileSnapshot> tiles;
  bool destinations_hold = false;
  EngineKind engine = EngineKind::Reference;
};

MutatedRun run_mutated(const RandomPhase& phase, PhaseHarness& before, const Site& site, FabricChoice choice) {
  PhaseHarness h;
  phase.place(h);
  h.tile(site.tile).memory.store32(site.address, site.word);
  MutatedRun out;
  PhaseObservation seen;
  out.violations = h.run_with(choice, &seen);
  out.engine = seen.engine;
  out.tiles = testing::snapshot(h, testing::phase_memory_ranges(phase));
  out.destinations_hold = testing::destinations_hold_their_sources(phase, before, h);
  return out;
}

TEST(FabricFaultInjection, EveryListedMutationIsCaughtAlikeByBothEngines) {
  const std::vector<MutationCase> mutations = caught_mutations();
  std::vector<std::size_t> injected(mutations.size(), 0);
  for (std::uint64_t seed = 101; seed <= 104; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomPhase phase = testing::random_phase(seed, testing::RandomShape{.tiles = 12, .transfers = 7, .max_words = 40});
    PhaseHarness before;
    phase.place(before);
    std::vector<std::vector<RowInstruction>> rows;
    std::vector<std::vector<std::uint32_t>> words;
    const std::vector<RowContext> contexts = row_contexts(phase, before, rows, words);
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    for (std::size_t m = 0; m < mutations.size(); ++m) {
      std::vector<Site> sites;
      for (const RowContext& c : contexts) {
        const auto found = mutations[m].sites(c);
        sites.insert(sites.end(), found.begin(), found.end());
      }
      // Two random sites of each kind per phase.
      std::shuffle(sites.begin(), sites.end(), rng);
      if (sites.size() > 2) sites.resize(2);
      for (const Site& site : sites) {
        SCOPED_TRACE(std::string(mutations[m].name) + " at tile " + std::to_string(site.tile) + " word " +
                     std::to_string(site.address));
        ++injected[m];
        const MutatedRun fast = run_mutated(phase, before, site, FabricChoice::Fast);
        const MutatedRun reference = run_mutated(phase, before, site, FabricChoice::Reference);
        EXPECT_TRUE(!reference.violations.empty() || !reference.destinations_hold);
        EXPECT_EQ(fast.violations, reference.violations);
        EXPECT_EQ(fast.destinations_hold, reference.destinations_hold);
        EXPECT_TRUE(fast.tiles == reference.tiles);
      }
    }
  }
  for (std::size_t m = 0; m < mutations.size(); ++m) EXPECT_GT(injected[m], 0u) << mutations[m].name;
}

}  // namespace
}  // namespace zur_sim::device::fabric
