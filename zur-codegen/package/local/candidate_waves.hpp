// Evaluating a search step's ordered candidates in consecutive waves, so that
// no more candidates are in flight at once than the memory allows. Within a
// wave the candidates run concurrently on the pool; the first wave holding a
// winner ends the search, and the winner is the lowest index that succeeds,
// exactly as one ordered search over all candidates would find it, whatever
// the wave sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// How many candidates the next wave may hold: as many as `bytes_per_candidate`
// fits into a quarter of `available` (the machine is shared, and a candidate's
// growth is measured, not bounded), at least one and at most `threads`; all
// `threads` when nothing was measured.
std::size_t wave_size(std::uint64_t bytes_per_candidate, std::uint64_t available, std::size_t threads);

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
    auto found = zur_common::ordered_find_first(size, [&](std::size_t k) { return probe(begin + k); });
    if (found) return std::optional<zur_common::Found<R>>(zur_common::Found<R>{begin + found->index, std::move(found->value)});
    begin += size;
    previous = size;
  }
  return std::optional<zur_common::Found<R>>();
}

}  // namespace zur_codegen::package::local
