#include "zur-common/follower_lane.hpp"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <exception>
#include <memory>

#include "zur-common/error.hpp"
#include "zur-common/log.hpp"

namespace zur_common {

struct FollowerLane::Waves {
  // A lower-priority arena gets the pool's threads only while the leader's
  // arena has no work for them: the followers take the cores the leader
  // leaves idle, and hand them back when it has work again.
  tbb::task_arena arena{tbb::this_task_arena::max_concurrency(), 1, tbb::task_arena::priority::low};
  struct Wave {
    tbb::task_group group;
    // Set while its leader runs beside its followers; none for a leader
    // alone.
    std::shared_ptr<std::atomic<bool>> racing;
  };
  // Kept until the lane is joined, so that a wave left running is still
  // waited for and what it threw still reaches the owner.
  std::vector<std::unique_ptr<Wave>> waves;

  Wave& at(std::size_t wave) {
    ZUR_ASSERT(wave < waves.size(), "a wave of this lane");
    return *waves[wave];
  }
};

FollowerLane::FollowerLane() : waves_(std::make_unique<Waves>()) {}

FollowerLane::~FollowerLane() {
  for (auto& wave : waves_->waves) {
    try {
      waves_->arena.execute([&] { wave->group.wait(); });
    } catch (...) {
    }
  }
}

std::size_t FollowerLane::start(std::size_t n, std::function<void(std::size_t)> visit) {
  Waves::Wave& wave = *waves_->waves.emplace_back(std::make_unique<Waves::Wave>());
  if (n >= 2) wave.racing = std::make_shared<std::atomic<bool>>(true);
  tbb::task_group& group = wave.group;
  // Everything a follower hands on, to the pool or to threads beside it,
  // races too.
  const log::SpanContext spans = log::SpanContext::current().within_wave(wave.racing);
  waves_->arena.execute([&] {
    // One task per follower, so that each starts as soon as a core is free.
    for (std::size_t k = 1; k < n; ++k) {
      group.run([visit, spans, k] {
        const log::EnteredSpan entered(spans);
        visit(k);
      });
    }
  });
  return waves_->waves.size() - 1;
}

void FollowerLane::lead(std::size_t wave, const std::function<void()>& leader) {
  const auto& racing = waves_->at(wave).racing;
  // A leader alone races nothing of its own wave.
  if (!racing) return leader();
  const log::EnteredSpan entered(log::SpanContext::current().within_wave(racing));
  leader();
}

void FollowerLane::leader_ended(std::size_t wave) {
  if (const auto& racing = waves_->at(wave).racing) racing->store(false, std::memory_order_relaxed);
}

void FollowerLane::wait(std::size_t wave) {
  tbb::task_group& group = waves_->at(wave).group;
  waves_->arena.execute([&] { group.wait(); });
}

void FollowerLane::join() {
  // Every wave ends before the first failure is rethrown: nothing is left
  // running behind an owner that goes on to report it.
  std::exception_ptr first;
  for (std::size_t wave = 0; wave < waves_->waves.size(); ++wave) {
    try {
      wait(wave);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  waves_->waves.clear();
  if (first) std::rethrow_exception(first);
}

}  // namespace zur_common
