// Evaluating a search step's ordered candidates in consecutive waves, so that
// no more candidates are in flight at once than the memory allows. Within a
// wave the candidates run concurrently, the lowest one leading: the others
// run at a lower priority, on the cores the leader leaves idle, since the
// leader alone decides the wave when it wins. The first wave holding a
// winner ends the search, and the winner is the lowest index that succeeds,
// exactly as one ordered search over all candidates would find it, whatever
// the wave sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "zur-common/follower_lane.hpp"
#include "zur-common/process_memory.hpp"

namespace zur_codegen::package::local {

// How many candidates the next wave may hold: as many as `bytes_per_candidate`
// fits into half of `room`, the memory the process may still take (the
// machine is shared, and a candidate's growth is measured, not bounded), at
// least one and at most `threads`; all `threads` when nothing was measured
// or the room is unknown.
std::size_t wave_size(std::uint64_t bytes_per_candidate, std::optional<std::uint64_t> room, std::size_t threads);

// The most candidates the first wave of a step holds: its leader wins most
// steps, and a follower is of use only when it does not.
inline constexpr std::size_t kFirstWaveCandidates = 2;

// How many candidates the wave of a step starting at index `begin` may hold:
// one while no candidate build was measured (no `bytes_per_candidate`), at
// most `kFirstWaveCandidates` for the first wave, otherwise `wave_size`.
std::size_t step_wave_size(std::size_t begin, std::optional<std::uint64_t> bytes_per_candidate,
                           std::optional<std::uint64_t> room, std::size_t threads);

// The lowest index in [0, n) whose `probe(i, stop)` gives a value, the
// indices taken in consecutive waves, each a `zur_common::find_first_led`
// over the lane; `next_wave(begin)` sizes the wave starting at index `begin`
// (at least one).
template <class Probe, class NextWave>
auto find_first_in_waves(std::size_t n, const Probe& probe, NextWave&& next_wave, zur_common::FollowerLane& lane) {
  using R = typename std::remove_cvref_t<std::invoke_result_t<const Probe&, std::size_t, std::stop_token>>::value_type;
  std::size_t begin = 0;
  while (begin < n) {
    const std::size_t size = std::min(n - begin, std::max<std::size_t>(1, next_wave(begin)));
    auto in_wave = [probe, begin](std::size_t k, std::stop_token stop) { return probe(begin + k, std::move(stop)); };
    auto found = zur_common::find_first_led(size, in_wave, lane);
    if (found) return std::optional<zur_common::Found<R>>(zur_common::Found<R>{begin + found->index, std::move(found->value)});
    begin += size;
  }
  return std::optional<zur_common::Found<R>>();
}

}  // namespace zur_codegen::package::local
