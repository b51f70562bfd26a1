// The alternative a phase's scheduler may need beside the schedule it tries
// first (zur-common/race_or_sequence.hpp), run inside the caller's
// placement-progress scope wherever it runs, so that its placements report
// as the phase's own. Only phases of more than `kBesideTransfers` transfers
// are worth racing it on a second thread; smaller ones run the two in turn.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <utility>

#include "zur-codegen/exchange/placement_progress.hpp"
#include "zur-common/race_or_sequence.hpp"

namespace zur_codegen::exchange {

inline constexpr std::size_t kBesideTransfers = 1000;

// `alternative`, raced beside the caller when `race` is set, under the
// placement-progress scope of the calling thread; with every thread beside
// the pool busy, it runs in turn or waits for one as `when_spent` says.
template <class F>
auto phase_alternative(bool race, F alternative,
                       zur_common::BesideThread::WhenSpent when_spent =
                           zur_common::BesideThread::WhenSpent::run_on_owner) {
  return zur_common::RaceOrSequence(
      race,
      [alternative = std::move(alternative), progress = PlacementProgress::current()](std::stop_token stop) {
        const PlacementProgress scope(progress);
        return alternative(std::move(stop));
      },
      when_spent);
}

}  // namespace zur_codegen::exchange
