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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "zur-common/parallel.hpp"
#include "zur-common/process_memory.hpp"

namespace zur_codegen::package::local {

// The growth of the resident size from `before` to the lifetime peak read
// at `after`; 0 when it did not grow. The peak is never restarted (every
// reader of it, the user's tools included, sees the lifetime's), so where
// the process peaked higher before `before` than since, this is more than
// the growth since: an overestimate, which only narrows the waves.
std::uint64_t peak_growth(const zur_common::ProcessMemory& before, const zur_common::ProcessMemory& after);

// How many candidates the next wave may hold: as many as `bytes_per_candidate`
// fits into half of `room`, the memory the process may still take (the
// machine is shared, and a candidate's growth is measured, not bounded), at
// least one and at most `threads`; all `threads` when nothing was measured
// or the room is unknown.
std::size_t wave_size(std::uint64_t bytes_per_candidate, std::optional<std::uint64_t> room, std::size_t threads);

// The pool's lower-priority lane, where the candidates that follow a wave's
// leader run, on the cores the leader leaves idle. A wave whose leader wins
// is decided at once: its followers, whose results no longer count, are
// left to end in the lane, which waits for them only when it ends itself.
class FollowerLane {
 public:
  FollowerLane();
  FollowerLane(const FollowerLane&) = delete;
  FollowerLane& operator=(const FollowerLane&) = delete;
  // Waits for everything started in the lane.
  ~FollowerLane();

  // Starts `visit(1)` .. `visit(n - 1)` (none when `n` is below 2) in the
  // lane as one wave, known by the number returned.
  std::size_t start(std::size_t n, std::function<void(std::size_t)> visit);
  // Returns when the wave's work has ended, helping it meanwhile.
  void wait(std::size_t wave);
  // Returns when all work started in the lane has ended.
  void wait_all();

 private:
  struct Waves;
  std::unique_ptr<Waves> waves_;
};

// The most candidates the first wave of a step holds: its leader wins most
// steps, and a follower is of use only when it does not.
inline constexpr std::size_t kFirstWaveCandidates = 2;

// How many candidates the wave of a step starting at index `begin` may hold:
// one while no candidate build was measured (no `bytes_per_candidate`), at
// most `kFirstWaveCandidates` for the first wave, otherwise `wave_size`.
std::size_t step_wave_size(std::size_t begin, std::optional<std::uint64_t> bytes_per_candidate,
                           std::optional<std::uint64_t> room, std::size_t threads);

// The lowest index in [0, n) whose `probe` (an std::optional<R>) gives a
// value: index 0 leads on the calling thread, the others follow in `lane`.
// An index is skipped only once a lower one has given a value, so the
// answer never depends on scheduling; a leader that succeeds decides at
// once, leaving its followers to the lane. `probe` is copied into the
// followers and must hold, or share ownership of, what it reads.
template <class Probe>
auto find_first_led(std::size_t n, const Probe& probe, FollowerLane& lane) {
  using R = typename std::remove_cvref_t<std::invoke_result_t<const Probe&, std::size_t>>::value_type;
  using Result = std::optional<zur_common::Found<R>>;
  if (n == 0) return Result();
  struct Shared {
    std::mutex mutex;
    std::size_t bound;  // the lowest index that gave a value; guarded with `found`
    Result found;
  };
  auto shared = std::make_shared<Shared>();
  shared->bound = n;
  auto visit = [shared, probe](std::size_t k) {
    {
      const std::lock_guard lock(shared->mutex);
      if (k >= shared->bound) return;
    }
    std::optional<R> outcome = probe(k);
    if (!outcome) return;
    const std::lock_guard lock(shared->mutex);
    if (k >= shared->bound) return;
    shared->bound = k;
    shared->found.emplace(zur_common::Found<R>{k, std::move(*outcome)});
  };
  const std::size_t wave = lane.start(n, visit);
  visit(0);
  {
    const std::lock_guard lock(shared->mutex);
    if (shared->bound == 0) return std::move(shared->found);
  }
  lane.wait(wave);
  const std::lock_guard lock(shared->mutex);
  return std::move(shared->found);
}

// `probe(i)` gives an std::optional<R> (copied into the followers, as for
// `find_first_led`); `next_wave(begin)` sizes the wave starting at index
// `begin` (at least one).
template <class Probe, class NextWave>
auto find_first_in_waves(std::size_t n, const Probe& probe, NextWave&& next_wave, FollowerLane& lane) {
  using R = typename std::remove_cvref_t<std::invoke_result_t<const Probe&, std::size_t>>::value_type;
  std::size_t begin = 0;
  while (begin < n) {
    const std::size_t size = std::min(n - begin, std::max<std::size_t>(1, next_wave(begin)));
    auto in_wave = [probe, begin](std::size_t k) { return probe(begin + k); };
    auto found = find_first_led(size, in_wave, lane);
    if (found) return std::optional<zur_common::Found<R>>(zur_common::Found<R>{begin + found->index, std::move(found->value)});
    begin += size;
  }
  return std::optional<zur_common::Found<R>>();
}

}  // namespace zur_codegen::package::local
