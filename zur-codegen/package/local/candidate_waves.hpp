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
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "zur-common/parallel.hpp"

namespace zur_codegen::package::local {

// This process's resident memory and the memory the system can still hand
// out, in bytes; a figure that cannot be read is 0.
struct MemoryReading {
  std::uint64_t resident = 0;
  std::uint64_t peak_resident = 0;
  std::uint64_t available = 0;
};

MemoryReading read_memory();

// Starts the peak of the next reading from the resident size now, so a
// wave's growth is not taken from the peak of an earlier, larger build.
void restart_peak_resident();

// The growth of the resident size from `before` to the peak of `after`, the
// peak having been restarted at `before`; 0 when it did not grow.
std::uint64_t peak_growth(const MemoryReading& before, const MemoryReading& after);

// How many candidates the next wave may hold: as many as `bytes_per_candidate`
// fits into half of `available` (the machine is shared, and a candidate's
// growth is measured, not bounded), at least one and at most `threads`; all
// `threads` when nothing was measured.
std::size_t wave_size(std::uint64_t bytes_per_candidate, std::uint64_t available, std::size_t threads);

// Runs `visit(0)` on the calling thread and, beside it, `visit(1)` ..
// `visit(n - 1)` on the pool at a lower priority; returns when all have ended.
void run_led(std::size_t n, const std::function<void(std::size_t)>& visit);

// The lowest index in [0, n) whose `probe` (an std::optional<R>) gives a
// value, with index 0 leading (`run_led`). An index is skipped only once a
// lower one has given a value, so the answer never depends on scheduling.
template <class Probe>
auto find_first_led(std::size_t n, Probe& probe) {
  using R = typename std::remove_cvref_t<std::invoke_result_t<Probe&, std::size_t>>::value_type;
  std::optional<zur_common::Found<R>> found;
  std::size_t bound = n;  // the lowest index that gave a value; guarded with `found`
  std::mutex mutex;
  run_led(n, [&](std::size_t k) {
    {
      const std::lock_guard lock(mutex);
      if (k >= bound) return;
    }
    std::optional<R> outcome = probe(k);
    if (!outcome) return;
    const std::lock_guard lock(mutex);
    if (k >= bound) return;
    bound = k;
    found.emplace(zur_common::Found<R>{k, std::move(*outcome)});
  });
  return found;
}

// The most candidates the first wave of a step holds: its leader wins most
// steps, and a follower still running then is waited for in vain.
inline constexpr std::size_t kFirstWaveCandidates = 2;

// How many candidates the wave of a step starting at index `begin` may hold:
// one while no candidate build was measured (no `bytes_per_candidate`), at
// most `kFirstWaveCandidates` for the first wave, otherwise `wave_size`.
std::size_t step_wave_size(std::size_t begin, std::optional<std::uint64_t> bytes_per_candidate,
                           std::uint64_t available, std::size_t threads);

// `probe(i)` gives an std::optional<R>; `next_wave(begin, previous)` sizes the
// wave starting at index `begin` (at least one), `previous` being the size of
// the wave before it (0 before the first).
template <class Probe, class NextWave>
auto find_first_in_waves(std::size_t n, Probe&& probe, NextWave&& next_wave) {
  using R = typename std::remove_cvref_t<std::invoke_result_t<Probe&, std::size_t>>::value_type;
  std::size_t begin = 0;
  std::size_t previous = 0;
  while (begin < n) {
    const std::size_t size = std::min(n - begin, std::max<std::size_t>(1, next_wave(begin, previous)));
    auto in_wave = [&](std::size_t k) { return probe(begin + k); };
    auto found = find_first_led(size, in_wave);
    if (found) return std::optional<zur_common::Found<R>>(zur_common::Found<R>{begin + found->index, std::move(found->value)});
    begin += size;
    previous = size;
  }
  return std::optional<zur_common::Found<R>>();
}

}  // namespace zur_codegen::package::local
