/*
 * Drives the phase builder through its cycle of search, append and finish, and checks the
 * schedules it keeps per tile. A validating search charges a budget and leaves a staged transfer,
 * which an append of the same transfer at the same offset takes over, already encoded. The
 * deferred search does neither. Several tests compare the state before and after a refused call,
 * since an append must change all the tiles it names or none. The last test covers clones, which
 * share storage and the budget but not later changes.
 */
#include "zur-exchange/phase_program_builder.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "builder_test_support.hpp"
#include "zur-exchange/diagnostic/validate_tile_program.hpp"

namespace phase_program_builder_test {

namespace {

using namespace builder_test;

const Topology& z600() {
  // Built on first use and then shared by the tests, which only read it.
  static const Topology t = Topology::z600();
  return t;
}

// A snapshot of what a failing operation must leave alone.
struct State {
  // Holds the number of rows and events, not their contents. The test of a refusal at a later
  // receiver compares the contents as well.
  std::vector<std::uint64_t> rows, events;
  std::vector<std::uint32_t> horizons, ready;
  friend bool operator==(const State&, const State&) = default;
};
State state_of(const PhaseProgramBuilder& b) {
  State s;
  // One entry per tile in tile order, so two snapshots can be compared element by element.
  for (const TileProgramSchedule& t : b.schedules()) {
    s.rows.push_back(t.sender_rows.size());
    s.events.push_back(t.receive_events.size());
    s.horizons.push_back(t.horizon);
    s.ready.push_back(t.send_ready);
  }
  return s;
}

TEST(PhaseProgramBuilder, EmptyBuilders) {
  // A builder without tiles is valid and finishes with empty results.
  PhaseProgramBuilder none(0);
  EXPECT_EQ(none.tile_count(), 0);
  EXPECT_EQ(none.event_cycles(), 0u);
  EXPECT_EQ(none.active_tile_count(), 0u);
  auto finished = none.finish();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->programs.empty());
  EXPECT_TRUE(finished->tile_horizons.empty());
  EXPECT_EQ(finished->horizon, 0u);

  PhaseProgramBuilder b(8);
  auto t = point_to_point(z600(), 0, 2, 4);
  ASSERT_TRUE(t);
  ASSERT_TRUE(append(b, *t, 0));
  auto programs = b.finish();
  ASSERT_TRUE(programs);
  // Only the sender 0 and the receiver 2 count as active. The tiles between and after them get no
  // program.
  EXPECT_EQ(b.active_tile_count(), 2u);
  EXPECT_TRUE(programs->programs[0] && programs->programs[2]);
  EXPECT_FALSE(programs->programs[1]);  // never touched
  EXPECT_EQ(programs->horizon, b.event_cycles());
}

TEST(PhaseProgramBuilder, BackToBackSendsFromOneSender) {
  PhaseProgramBuilder b(64);
  auto first = point_to_point(z600(), 0, 2, 40);
  auto second = point_to_point(z600(), 0, 40, 30);
  ASSERT_TRUE(first && second);
  auto o1 = earliest(b, *first);
  ASSERT_TRUE(o1) << o1.error().message();
  auto t1 = append(b, *first, *o1);
  ASSERT_TRUE(t1);
  auto o2 = earliest(b, *second);
  ASSERT_TRUE(o2) << o2.error().message();
  auto t2 = append(b, *second, *o2);
  ASSERT_TRUE(t2);
  // The second payload starts in the very cycle where the first ends, so the search leaves no gap
  // between sends of one tile.
  EXPECT_EQ(t2->sender_start, t1->sender_end);
  EXPECT_TRUE(b.finish());
}

// Tile 2 receives a transfer whose last control takes effect at cycle c; then
// tile 2 sends a one-word payload.
TEST(PhaseProgramBuilder, ReceiveEventBlocksTheTwoPayloadStartsBeforeIt) {
  PhaseProgramBuilder base(64);
  auto in = point_to_point(z600(), 0, 2, 1);
  ASSERT_TRUE(in);
  ASSERT_TRUE(append(base, *in, 1000));
  // The events are in time order, so the last one is the control that ends up closest to the
  // following send.
  const std::uint32_t c = base.schedules()[2].receive_events.back().cycle;
  auto out = point_to_point(z600(), 2, 40, 1);
  ASSERT_TRUE(out);

  // With c = 1010, payload starts at 1009 and 1010 are refused, while 1008 and 1011 are accepted
  // in the loop below.
  for (std::uint32_t start : {c - 1, c}) {
    // Each start is tried on a fresh copy, so neither a refusal nor an accepted append affects the
    // next one.
    PhaseProgramBuilder b = base;
    const State before = state_of(b);
    auto appended = append(b, *out, offset_for_payload_start(*out, start));
    ASSERT_FALSE(appended) << start;
    EXPECT_TRUE(appended.error().is_schedule("unencodable initial send control")) << appended.error().message();
    EXPECT_EQ(state_of(b), before);
    // The search steps over both.
    for (bool validating : {false, true}) {
      auto found = validating ? earliest(b, *out, offset_for_payload_start(*out, start))
                              : earliest_deferred(b, *out, offset_for_payload_start(*out, start));
      ASSERT_TRUE(found);
      // Starting from c - 1 or from c, both searches arrive at the first free start, c + 1.
      EXPECT_EQ(*found, offset_for_payload_start(*out, c + 1)) << start;
    }
  }
  for (std::uint32_t start : {c - 2, c + 1}) {
    PhaseProgramBuilder b = base;
    auto appended = append(b, *out, offset_for_payload_start(*out, start));
    ASSERT_TRUE(appended) << start << ": " << appended.error().message();
    EXPECT_TRUE(b.finish()) << start;
  }
}

// Follows the budget through a search, its repetition and the append. The first append has no
// search before it and costs nothing, so the 6 units taken from 1000 belong to the one query.
TEST(PhaseProgramBuilder, ValidatingQueryIsStagedChargedOnceAndReused) {
  PhaseProgramBuilder b = PhaseProgramBuilder(64).with_validation_budget(1000);
  auto first = multicast(z600(), 0, {2, 4}, 20);
  ASSERT_TRUE(first);
  ASSERT_TRUE(append(b, *first, 0));
  auto t = point_to_point(z600(), 0, 2, 8);
  ASSERT_TRUE(t);

  auto o = earliest(b, *t);
  ASSERT_TRUE(o);
  // Sender 0 and receiver 2 each hold one message or three events: (1 + 0 + 1) + (0 + 3 + 1).
  EXPECT_EQ(b.validation_budget(), 994u);
  auto again = earliest(b, *t);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *o);
  // The repeated query is answered from the staged transfer, so nothing more is charged.
  EXPECT_EQ(b.validation_budget(), 994u);
  ASSERT_TRUE(b.staged());

  ASSERT_TRUE(append(b, *t, *o));
  // The append uses up the staged transfer.
  EXPECT_FALSE(b.staged());
  // The staged schedules, encoded while they were validated, were taken over
  // as they were: staging again without validation would have left them unencoded.
  EXPECT_NE(b.schedules()[0].encoded_cell.get(), nullptr);
  EXPECT_NE(b.schedules()[2].encoded_cell.get(), nullptr);
  EXPECT_TRUE(b.finish());
}

// A caller that keeps one timing record for every placement, filling it
// before it appends, builds what plain appends build: the same timings,
// staged schedules taken over alike, the same rows.
TEST(PhaseProgramBuilder, TimedAppendsWithAReusedTimingBuildWhatPlainAppendsBuild) {
  std::vector<Shaped> transfers;
  // ASSERT_TRUE returns from the lambda only, which is why the lambda returns nothing. A transfer
  // that cannot be shaped marks the test as failed and is left out.
  const auto add = [&](std::optional<Shaped> t) {
    ASSERT_TRUE(t);
    transfers.push_back(std::move(*t));
  };
  add(multicast(z600(), 0, {2, 4, 9}, 20));
  add(point_to_point(z600(), 0, 2, 8));
  add(paired(z600(), 0, {2, 3}, 16));
  add(multicast(z600(), 9, {2, 4}, 6));
  add(point_to_point(z600(), 2, 9, 30));
  add(multicast(z600(), 0, {4}, 3));
  // The deferred pass appends with nothing staged, and the validating pass appends a staged
  // transfer. Both routes must give the same result with and without a timing supplied.
  for (const bool validate : {false, true}) {
    PhaseProgramBuilder plain = PhaseProgramBuilder(64).with_validation_budget(100000);
    PhaseProgramBuilder timed = PhaseProgramBuilder(64).with_validation_budget(100000);
    PhaseTransferTiming reused;
    // Stale values of the wrong length: the first transfer has three receivers, but the vectors
    // start with five entries and one. transfer_timing_into must replace both contents and size,
    // or the comparison with the plain append fails.
    reused.receiver_pointers = {7, 7, 7, 7, 7};
    reused.receiver_ends = {1};
    for (const Shaped& t : transfers) {
      auto o = validate ? earliest(plain, t) : earliest_deferred(plain, t);
      auto p = validate ? earliest(timed, t) : earliest_deferred(timed, t);
      ASSERT_TRUE(o && p);
      ASSERT_EQ(*o, *p);
      // The timing has to be computed before the append, from the state that the append will see.
      ASSERT_TRUE(timed.transfer_timing_into(t.sender, t.receivers, t.prepared, *p, t.words, reused));
      auto appended = append(plain, t, *o);
      ASSERT_TRUE(appended);
      EXPECT_EQ(reused, *appended);
      ASSERT_TRUE(timed.append_timed_transfer_at(t.sender, t.companions, t.receivers, t.prepared, *p, t.words, reused));
      EXPECT_FALSE(timed.staged());
      EXPECT_EQ(state_of(timed), state_of(plain));
      for (std::size_t tile = 0; tile < 64; ++tile) {
        // Only the presence of an encoding is compared, because each builder owns its own.
        EXPECT_EQ(timed.schedules()[tile].encoded_cell.get() != nullptr,
                  plain.schedules()[tile].encoded_cell.get() != nullptr);
      }
    }
    auto a = plain.finish();
    auto b = timed.finish();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->programs, b->programs);
    EXPECT_EQ(a->tile_horizons, b->tile_horizons);
  }
}

TEST(PhaseProgramBuilder, AnAppendThatDoesNotMatchDropsTheStagedTransfer) {
  PhaseProgramBuilder b(64);
  auto t = point_to_point(z600(), 0, 2, 8);
  ASSERT_TRUE(t);
  auto o = earliest(b, *t);
  ASSERT_TRUE(o);
  // Five cycles off the staged offset is enough for no match. The append still succeeds, but from
  // scratch, so the schedule has no encoding yet.
  ASSERT_TRUE(append(b, *t, *o + 5));
  EXPECT_FALSE(b.staged());
  EXPECT_EQ(b.schedules()[0].encoded_cell.get(), nullptr);
  // Rows store phase cycles: the offset plus the start within the prepared transfer.
  EXPECT_EQ(b.schedules()[0].sender_rows[0].start, *o + 5 + t->prepared.sender.send_start);
}

TEST(PhaseProgramBuilder, ExhaustedBudgetRefusesValidationButNotTheDeferredForm) {
  auto t = multicast(z600(), 0, {2, 4}, 20);
  ASSERT_TRUE(t);
  // One query on idle tiles costs one per tile.
  PhaseProgramBuilder b = PhaseProgramBuilder(64).with_validation_budget(3);
  auto o = earliest(b, *t);
  ASSERT_TRUE(o);
  EXPECT_EQ(b.validation_budget(), 0u);
  // The same query is answered from the staged transfer.
  EXPECT_EQ(earliest(b, *t), o);

  const State before = state_of(b);
  // A higher minimum rules out the staged offset, so this query needs a new validation, which can
  // no longer be paid for.
  auto later = earliest(b, *t, *o + 10);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), ExchangeError::validation_budget_exceeded());
  EXPECT_EQ(b.validation_budget(), 0u);
  EXPECT_EQ(state_of(b), before);
  // The refused search leaves the earlier staged transfer in place at its old offset.
  ASSERT_TRUE(b.staged());
  EXPECT_EQ(b.staged()->offset, *o);

  // The tiles are idle, so the deferred search returns the minimum itself and needs no budget.
  EXPECT_EQ(earliest_deferred(b, *t, *o + 10), *o + 10);
}

TEST(PhaseProgramBuilder, RepeatedTilesAreRefused) {
  PhaseProgramBuilder b(64);
  auto t = multicast(z600(), 0, {2, 4}, 20);
  ASSERT_TRUE(t);
  const State before = state_of(b);
  const std::vector<std::uint16_t> twice = {2, 2};
  // The list has two entries, as many as the prepared transfer expects, so the refusal comes from
  // the repeated tile and not from the count.
  auto staged = b.append_transfer_at(0, {}, twice, t->prepared, 0, 20);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), ExchangeError::duplicate_tile());
  // Leaves a transfer staged, so that the check below can show that a refused append drops it.
  // Staging does not touch the schedules, which is why the state still equals the earlier
  // snapshot.
  EXPECT_EQ(earliest(b, *t).has_value(), true);
  const std::vector<std::uint16_t> self = {0};
  auto companion = b.append_transfer_at(0, self, t->receivers, t->prepared, 0, 20);
  ASSERT_FALSE(companion);
  EXPECT_EQ(companion.error(), ExchangeError::duplicate_tile());
  const std::vector<std::uint16_t> repeated = {1, 1};
  EXPECT_EQ(b.append_transfer_at(0, repeated, t->receivers, t->prepared, 0, 20).error(),
            ExchangeError::duplicate_tile());
  EXPECT_EQ(state_of(b), before);
  EXPECT_FALSE(b.staged());
  const std::vector<std::uint16_t> outside = {64};
  // The builder has tiles 0 to 63, so 64 is the first one out of range.
  EXPECT_EQ(b.append_transfer_at(0, outside, t->receivers, t->prepared, 0, 20).error(), ExchangeError::tile(64));
  EXPECT_EQ(b.append_transfer_at(64, {}, t->receivers, t->prepared, 0, 20).error(), ExchangeError::tile(64));
  // One receiver is given where two were prepared. The count is checked before the tiles are
  // compared, so this is the error reported even though tile 0 is also the sender.
  EXPECT_TRUE(b.append_transfer_at(0, {}, self, t->prepared, 0, 20).error().is_schedule("receiver row count"));
}

// A transfer refused at its last receiver leaves the sender and the
// receivers before it as they were: rows, controls, streams and horizons.
TEST(PhaseProgramBuilder, AppendRefusedAtALaterReceiverChangesNoTile) {
  PhaseProgramBuilder b(64);
  auto first = multicast(z600(), 0, {2, 4}, 20);
  // Tile 3 is free and comes first, tile 4 is still receiving from the first transfer. The refusal
  // therefore comes only at the last receiver.
  auto second = multicast(z600(), 5, {3, 4}, 20);
  ASSERT_TRUE(first && second);
  auto o = earliest(b, *first);
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_TRUE(append(b, *first, *o));
  // Copies the rows and events out of the schedule, since a reference would follow later changes
  // and compare equal to itself.
  const auto tile = [&](std::uint16_t t) {
    const TileProgramSchedule& s = b.schedules()[t];
    return std::tuple(std::vector<ScheduledSenderRow>(s.sender_rows.begin(), s.sender_rows.end()),
                      std::vector<ReceiveEvent>(s.receive_events.begin(), s.receive_events.end()),
                      s.receive_stream.has_value(), s.horizon, s.send_ready);
  };
  const auto before = std::tuple(tile(3), tile(4), tile(5));
  const State whole = state_of(b);
  auto refused = append(b, *second, *o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_schedule("overlapping receive streams")) << refused.error().message();
  EXPECT_EQ(std::tuple(tile(3), tile(4), tile(5)), before);
  EXPECT_EQ(state_of(b), whole);
  // Placed where tile 4 is free, it goes in.
  auto later = earliest_deferred(b, *second, *o);
  ASSERT_TRUE(later);
  EXPECT_TRUE(append(b, *second, *later));
}

TEST(PhaseProgramBuilder, CompanionCannotSendBeforeTheSendersRowEnds) {
  PhaseProgramBuilder b(64);
  auto t = paired(z600(), 0, {2, 3}, 16);
  ASSERT_TRUE(t);
  // Tile 1 is the other half of the sender's pair. It sends nothing itself, yet the paired
  // transfer keeps it busy.
  ASSERT_EQ(t->companions, std::vector<std::uint16_t>{1});
  auto o = earliest(b, *t);
  ASSERT_TRUE(o) << o.error().message();
  auto timing = append(b, *t, *o);
  ASSERT_TRUE(timing);
  EXPECT_EQ(b.schedules()[1].send_ready, timing->sender_row_end);
  EXPECT_EQ(b.schedules()[1].horizon, timing->sender_row_end);
  auto next = point_to_point(z600(), 1, 40, 4);
  ASSERT_TRUE(next);
  auto o2 = earliest(b, *next);
  ASSERT_TRUE(o2);
  // The offset is where the transfer begins, not its payload, so send_start has to be added before
  // comparing with the end of the row.
  EXPECT_GE(*o2 + next->prepared.sender.send_start, timing->sender_row_end);
  ASSERT_TRUE(append(b, *next, *o2));
  auto programs = b.finish();
  ASSERT_TRUE(programs) << programs.error().message();
  for (std::uint16_t tile = 0; tile < 64; ++tile) {
    if (!programs->programs[tile]) continue;
    // Checks each finished program against the schedule it was made from, for the tiles that have
    // one.
    EXPECT_TRUE(diagnostic::validate_tile_program(tile, b.schedules()[tile], *programs->programs[tile])) << tile;
  }
}

// A receive starting at the teardown of the previous ordinary stream on the
// tile takes the teardown's place instead of conflicting with it.
TEST(PhaseProgramBuilder, BackToBackReceiveReplacesTheTeardown) {
  PhaseProgramBuilder b(64);
  auto first = point_to_point(z600(), 0, 2, 60);
  auto second = point_to_point(z600(), 4, 2, 60);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(append(b, *first, 0));
  // A copy, because the second append replaces the stream held by the schedule.
  const ReceiveStream stream = *b.schedules()[2].receive_stream;
  const std::uint32_t source = *second->prepared.receivers[0].source;
  // Keeps the unsigned subtraction below from wrapping around.
  ASSERT_GE(stream.teardown, source);
  // Puts the second transfer's source control exactly on the teardown: a teardown at 90 and a
  // source at 20 give offset 70, and 70 + 20 is 90 again.
  const std::uint32_t offset = stream.teardown - source;
  ASSERT_TRUE(append(b, *second, offset));
  std::size_t teardowns = 0;
  for (const ReceiveEvent& e : b.schedules()[2].receive_events) {
    teardowns += e.kind == ReceiveEventKind::Teardown;
    EXPECT_FALSE(e.kind == ReceiveEventKind::Teardown && e.cycle == stream.teardown);
  }
  // The first stream's teardown is gone, and the one left belongs to the second stream.
  EXPECT_EQ(teardowns, 1u);
  EXPECT_TRUE(b.finish());
}

TEST(PhaseProgramBuilder, ClonesShareChunksEncodingsAndBudget) {
  PhaseProgramBuilder b = PhaseProgramBuilder(64).with_validation_budget(5000);
  // Sends from tile 0 to tiles 2, 4 and so on up to 12. Tile 2 takes part as a receiver once, so
  // it holds the three events that the cost below relies on.
  for (std::uint16_t k = 0; k < 6; ++k) {
    auto t = point_to_point(z600(), 0, static_cast<std::uint16_t>(2 + 2 * k), 8);
    ASSERT_TRUE(t);
    auto o = earliest(b, *t);
    ASSERT_TRUE(o);
    ASSERT_TRUE(append(b, *t, *o));
  }
  const PhaseProgramBuilder clone = b;
  // Equal addresses show that the clone refers to the same chunk and has not copied the rows.
  EXPECT_EQ(clone.schedules()[0].sender_rows.chunk_data(0), b.schedules()[0].sender_rows.chunk_data(0));
  EXPECT_EQ(clone.schedules()[0].encoded_cell.get(), b.schedules()[0].encoded_cell.get());
  EXPECT_EQ(clone.validation_budget(), b.validation_budget());

  // Four clones charge the one budget from four threads until it runs out.
  const std::uint64_t start = *b.validation_budget();
  // Each thread uses only its own clone and its own entry in charged, so the shared budget is the
  // one thing they compete for.
  std::vector<PhaseProgramBuilder> clones(4, b);
  std::vector<std::uint64_t> charged(clones.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clones.size(); ++i) {
    threads.emplace_back([&, i] {
      auto t = point_to_point(z600(), static_cast<std::uint16_t>(20 + 2 * i), 2, 8);
      if (!t) return;
      // An idle sender (1) and receiver 2 with the three events of its one receive (3 + 1).
      const std::uint64_t cost = 1 + 4;
      // The minimum must grow on each round. The same query would be answered from the staged
      // transfer without a charge, and the loop would not end.
      for (std::uint32_t minimum = 0;; minimum += 100) {
        auto o = earliest(clones[i], *t, minimum);
        if (!o) {
          EXPECT_EQ(o.error(), ExchangeError::validation_budget_exceeded());
          return;
        }
        charged[i] += cost;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::uint64_t total = 0;
  for (std::uint64_t c : charged) total += c;
  // Holds only if no charge is lost or counted twice between threads and a refused query takes
  // nothing.
  EXPECT_EQ(total + *b.validation_budget(), start);
  // A query costs 5, so the threads stop only when fewer than 5 units are left.
  EXPECT_LT(*b.validation_budget(), 5u);
  // Nothing the clones did reached the original's schedules.
  EXPECT_EQ(b.schedules()[2].receive_events.size(), 3u);
  EXPECT_FALSE(b.schedules()[20].horizon);
}

}  // namespace

}  // namespace phase_program_builder_test
