// The outcome of optimising one phase's transfers: the schedule that was
// chosen, which road produced it, how many repair iterations it took, and the
// two horizons that tell how good it is (the first complete schedule's and
// the endpoint work bound no schedule can beat).
#pragma once

#include <cstdint>
#include <string_view>

#include "zur-codegen/exchange/materialized_schedule.hpp"

namespace zur_codegen::exchange {

// The names of the roads a schedule can come from, as `selected_kind` and
// the per-phase events report them.
// The greedy list schedule, unimproved.
inline constexpr std::string_view kFullDuplexSchedule = "full-duplex";
// The point-to-point matching-wave order.
inline constexpr std::string_view kMatchingWavesSchedule = "matching-waves";
// An accepted critical-neighbourhood repair order.
inline constexpr std::string_view kCriticalNeighborhoodSchedule = "critical-neighborhood";
// Compact streams with balanced chunks, taken unchanged.
inline constexpr std::string_view kBalancedCompactStreamsSchedule = "balanced-compact-streams";
// Compact streams as the problem replay builds them.
inline constexpr std::string_view kCompactStreamsSchedule = "compact-streams";
// A stored recipe replayed by the reuse cache.
inline constexpr std::string_view kReusedSchedule = "reused";

struct OptimizedSchedule {
  MaterializedSchedule schedule;
  // One of the names above (static storage).
  std::string_view selected_kind;
  // Accepted critical-neighbourhood iterations; 0 on the stream road.
  std::uint64_t neighborhood_improvements = 0;
  // The greedy schedule's horizon before any improvement, or the stream
  // schedule's own.
  std::uint32_t initial_horizon = 0;
  // `endpoint_work_lower_bound` of the phase's transfers.
  std::uint32_t endpoint_lower_bound = 0;
};

}  // namespace zur_codegen::exchange
