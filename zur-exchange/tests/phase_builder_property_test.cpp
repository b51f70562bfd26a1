// Random transfer sets placed the way the exchange scheduler places them:
// every offset from the validating search must append, the phase must finish
// and validate, and each tile's decoded row must carry exactly the transfers
// appended to it.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "builder_test_support.hpp"
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"

namespace phase_builder_property_test {

namespace {

using namespace builder_test;

// Must be even, because random_transfer treats tiles 2p and 2p + 1 as pair p and goes through
// kTiles / 2 pairs.
constexpr std::uint16_t kTiles = 12;

// The first logical tiles of the device, with their latencies.
const Topology& topology() {
  static const Topology t = [] {
    const Topology z600 = Topology::z600();
    std::vector<std::uint16_t> ids(z600.physical_ids().begin(), z600.physical_ids().begin() + kTiles);
    return *Topology::create(std::move(ids));
  }();
  return t;
}

// Gives 0 to n - 1, so n must not be zero. The output of mt19937 is fixed by the C++ standard, so
// a seed gives the same draws with each standard library, which the standard distributions do not
// promise.
std::uint32_t pick(std::mt19937& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

// Draws a sender, a length and a kind: one in four is paired, one in four a multicast to two to
// four tiles, and the rest go to one tile. About one in eight may be as long as 1500 words, the
// others stop at 120. The result is empty when no pair was drawn, and the caller skips that
// attempt. Adding or moving a draw changes each transfer after it.
std::optional<Shaped> random_transfer(std::mt19937& rng) {
  const auto sender = static_cast<std::uint16_t>(pick(rng, kTiles));
  const std::uint32_t words = pick(rng, 8) == 0 ? 1 + pick(rng, 1500) : 1 + pick(rng, 120);
  const std::uint32_t kind = pick(rng, 4);
  if (kind == 0) {
    // Paired: whole pairs other than the sender's own.
    std::vector<std::uint16_t> receivers;
    for (std::uint16_t pair = 0; pair < kTiles / 2; ++pair) {
      // Leaves out the sender's whole pair, not just the sender: for sender 5 that is pair 2,
      // tiles 4 and 5.
      if (pair != sender / 2 && pick(rng, 3) == 0) {
        receivers.push_back(static_cast<std::uint16_t>(2 * pair));
        receivers.push_back(static_cast<std::uint16_t>(2 * pair + 1));
      }
    }
    if (receivers.empty()) return std::nullopt;
    return paired(topology(), sender, receivers, words);
  }
  std::vector<std::uint16_t> receivers;
  const std::uint32_t fanout = kind == 1 ? 2 + pick(rng, 3) : 1;
  // Draws again on the sender or a repeated tile. This ends because at most 4 receivers are wanted
  // and 11 tiles qualify.
  while (receivers.size() < fanout) {
    const auto r = static_cast<std::uint16_t>(pick(rng, kTiles));
    if (r != sender && std::find(receivers.begin(), receivers.end(), r) == receivers.end()) receivers.push_back(r);
  }
  if (fanout == 1) return point_to_point(topology(), sender, receivers[0], words);
  return multicast(topology(), sender, receivers, words);
}

// What the test remembers of a placed transfer to work out the expected rows later. The receiver
// vectors inside timing run parallel to receivers, index by index.
struct Appended {
  std::uint16_t sender;
  std::vector<std::uint16_t> companions;
  std::vector<std::uint16_t> receivers;
  PhaseTransferTiming timing;
};

// Merges the outgoing sends of a decoded row into the messages they form.
std::vector<std::pair<std::uint32_t, std::uint32_t>> outgoing_messages(const diagnostic::PlanProgramDiagnostic& d,
                                                                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& instruction : d.instructions) {
    const auto* send = std::get_if<diagnostic::SendOperation>(&instruction.operation);
    // Sends with a zero send_control are not counted as outgoing data.
    if (send == nullptr || send->send_control == 0) continue;
    // Back-to-back messages touch; split them where a scheduled message starts.
    const bool starts_message = std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
      return r.first == instruction.start_cycle;
    });
    // Ends are exclusive, so touching sends share a cycle number. Sends 10 to 20 and 20 to 30
    // become one message 10 to 30, unless a scheduled message starts at 20, in which case they
    // stay two.
    if (!out.empty() && out.back().second == instruction.start_cycle && !starts_message) {
      out.back().second = instruction.end_cycle;
    } else {
      out.emplace_back(instruction.start_cycle, instruction.end_cycle);
    }
  }
  return out;
}

// Fills a fresh builder per trial with up to 25 random transfers, then rebuilds from the returned
// timings alone what each tile should hold and compares that with the decoded programs. The fixed
// seed makes a failure repeatable, and the trace names its trial and tile.
TEST(PhaseBuilderProperty, ValidatedOffsetsAppendFinishAndDecodeToTheTransfers) {
  std::mt19937 rng(7);
  int placed = 0;
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    PhaseProgramBuilder b = PhaseProgramBuilder(kTiles).with_validation_budget(1u << 30);
    std::vector<Appended> appended;
    for (int n = 0; n < 25; ++n) {
      const auto t = random_transfer(rng);
      if (!t) continue;
      const std::uint32_t minimum = pick(rng, 3) == 0 ? pick(rng, 400) : 0;
      auto deferred = earliest_deferred(b, *t, minimum);
      // The validating search runs last, so what it stages belongs to the offset that is appended
      // next.
      auto offset = earliest(b, *t, minimum);
      // A timing offset the validating form refuses would be an offset the search promised wrongly.
      ASSERT_EQ(deferred.has_value(), offset.has_value())
          << (offset ? deferred.error().message() : offset.error().message());
      // Both searches agreed that there is no place, which is a valid outcome for a crowded phase.
      if (!offset) continue;
      // Validation can only push a transfer later than the deferred search puts it.
      EXPECT_LE(*deferred, *offset);
      EXPECT_GE(*offset, minimum);
      auto timing = append(b, *t, *offset);
      ASSERT_TRUE(timing) << timing.error().message();
      appended.push_back({t->sender, t->companions, t->receivers, *timing});
      ++placed;
    }
    auto programs = b.finish();
    ASSERT_TRUE(programs) << programs.error().message();

    std::vector<std::uint32_t> horizon(kTiles, 0);
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sends(kTiles);
    std::vector<std::vector<std::uint32_t>> pointers(kTiles);
    for (const Appended& a : appended) {
      sends[a.sender].emplace_back(a.timing.sender_start, a.timing.sender_end);
      horizon[a.sender] = std::max(horizon[a.sender], a.timing.sender_row_end);
      // A companion sends no data of its own but is held until the sender's row ends, so its
      // horizon moves too.
      for (std::uint16_t c : a.companions) horizon[c] = std::max(horizon[c], a.timing.sender_row_end);
      for (std::size_t i = 0; i < a.receivers.size(); ++i) {
        horizon[a.receivers[i]] = std::max(horizon[a.receivers[i]], a.timing.receiver_ends[i]);
        pointers[a.receivers[i]].push_back(a.timing.receiver_pointers[i]);
      }
    }
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      SCOPED_TRACE(tile);
      ASSERT_EQ(programs->tile_horizons[tile], horizon[tile]);
      // A zero horizon means that no transfer touched the tile, and such a tile gets no program.
      ASSERT_EQ(programs->programs[tile].has_value(), horizon[tile] != 0);
      if (!programs->programs[tile]) continue;
      auto decoded = diagnostic::diagnose_plan_program(*programs->programs[tile], std::nullopt);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->horizon, horizon[tile]);
      // Decoded instructions come in time order, so the expected messages must be in that order
      // for the comparison of whole vectors.
      std::sort(sends[tile].begin(), sends[tile].end());
      EXPECT_EQ(outgoing_messages(*decoded, sends[tile]), sends[tile]);
      // Every receive sets its pointer at the cycle its timing reported.
      for (std::uint32_t cycle : pointers[tile]) {
        // The pointer can be set in two ways. A control instruction of its own takes effect at its
        // end cycle, while a control carried by a send takes effect one cycle after the send
        // starts: a send starting at 99 sets the pointer at 100.
        const bool found = std::any_of(decoded->instructions.begin(), decoded->instructions.end(), [&](const auto& x) {
          if (const auto* c = std::get_if<diagnostic::IncomingControlOperation>(&x.operation)) {
            return c->control.stream == diagnostic::IncomingControlStream::Pic && x.end_cycle == cycle;
          }
          const auto* s = std::get_if<diagnostic::SendOperation>(&x.operation);
          return s != nullptr && x.start_cycle + 1 == cycle &&
                 std::any_of(s->controls.begin(), s->controls.end(), [](const diagnostic::IncomingControl& c) {
                   return c.stream == diagnostic::IncomingControlStream::Pic;
                 });
        });
        EXPECT_TRUE(found) << "pointer at " << cycle;
      }
    }
  }
  // Keeps the test from passing on nearly empty phases: more than half of the 5000 attempts must
  // have been placed.
  EXPECT_GT(placed, 2500);
}

}  // namespace

}  // namespace phase_builder_property_test
