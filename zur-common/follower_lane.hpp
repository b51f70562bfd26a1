// An ordered search for the lowest index whose probe gives a value, with
// index 0 leading on the calling thread and the others following in a
// lower-priority lane of the pool, on the cores the leader leaves idle. Each
// follower gets a stop token, requested once a lower index has given a value:
// its result can no longer count, so it may stop early. While the leader
// runs beside followers, what either runs races the others of its wave
// (`log::SpanContext::in_wave`), and takes a thread beside the pool only
// when one is free: in line for one, each would take the next from the
// other. Once the leader has ended without deciding, the followers are all
// that is left, and what they start from then on no longer races. The lane
// is joined by its owner, who gets what a follower threw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "zur-common/decisive_bound.hpp"

namespace zur_common {

class FollowerLane {
 public:
  FollowerLane();
  FollowerLane(const FollowerLane&) = delete;
  FollowerLane& operator=(const FollowerLane&) = delete;
  // Waits for what is still running, dropping what it threw: the owner is
  // already returning an error or unwinding.
  ~FollowerLane();

  // Starts `visit(1)` .. `visit(n - 1)` (none when `n` is below 2) in the
  // lane as one wave, known by the number returned.
  std::size_t start(std::size_t n, std::function<void(std::size_t)> visit);
  // Runs `leader`, the wave's index 0, on the calling thread, racing the
  // wave's followers.
  void lead(std::size_t wave, const std::function<void()>& leader);
  // The wave's leader has ended without deciding it.
  void leader_ended(std::size_t wave);
  // Returns when the wave's work has ended, helping it meanwhile; rethrows
  // what it threw.
  void wait(std::size_t wave);
  // Returns when everything started in the lane has ended; rethrows the first
  // thing a wave threw, in the order the waves started.
  void join();

 private:
  struct Waves;
  std::unique_ptr<Waves> waves_;
};

// The lowest index in [0, n) whose `probe(i, stop)` (an std::optional<R>)
// gives a value, exactly as one ordered scan finds it: an index is skipped
// only once a lower one has given a value, and its stop token is requested
// then. A leader that gives a value decides at once, leaving its followers,
// asked to stop, to the lane; otherwise the wave's followers are waited for.
// `probe` is copied into the followers and must hold, or share ownership of,
// what it reads.
template <class Probe>
auto find_first_led(std::size_t n, const Probe& probe, FollowerLane& lane) {
  using R = typename std::remove_cvref_t<std::invoke_result_t<const Probe&, std::size_t, std::stop_token>>::value_type;
  using Result = std::optional<Found<R>>;
  if (n == 0) return Result();
  struct Shared {
    explicit Shared(std::size_t count) : bound(count), stops(count) {}
    DecisiveBound<R> bound;
    std::vector<std::stop_source> stops;
  };
  auto shared = std::make_shared<Shared>(n);
  auto visit = [shared, probe, n](std::size_t k) {
    if (!shared->bound.open(k)) return;
    std::optional<R> outcome = probe(k, shared->stops[k].get_token());
    if (!outcome) return;
    shared->bound.offer(k, std::move(*outcome));
    for (std::size_t later = k + 1; later < n; ++later) shared->stops[later].request_stop();
  };
  const std::size_t wave = lane.start(n, visit);
  lane.lead(wave, [&] { visit(0); });
  if (!shared->bound.open(0)) return shared->bound.take();
  lane.leader_ended(wave);
  lane.wait(wave);
  return shared->bound.take();
}

}  // namespace zur_common
