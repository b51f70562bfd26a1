// One snapshot phase scheduled and encoded outside a program build: the
// finished phase together with the figures of the schedule that produced
// it, so a replay can compare strategies on the same problem.
#pragma once

#include <cstdint>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"

namespace zur_codegen::exchange::replay {

struct ExchangeScheduleRun {
  // A replayed phase has no structured repeats: every tile's patch list is
  // empty and its outgoing base absent.
  PhysicalExchangePhase physical;
  std::uint64_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  // The schedule came from a stored recipe (`kReusedSchedule`).
  bool reused = false;

  friend bool operator==(const ExchangeScheduleRun&, const ExchangeScheduleRun&) = default;
};

}  // namespace zur_codegen::exchange::replay
