#include "zur-codegen/package/local/candidate_waves.hpp"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::local {

struct FollowerLane::Waves {
  // A lower-priority arena gets the pool's threads only while the leader's
  // arena has no work for them: the followers take the cores the leader
  // leaves idle, and hand them back when it has work again.
  tbb::task_arena arena{tbb::this_task_arena::max_concurrency(), 1, tbb::task_arena::priority::low};
  // One group per wave; a group lives as long as the lane, so a wave left
  // running is still waited for.
  std::vector<std::unique_ptr<tbb::task_group>> groups;
};

FollowerLane::FollowerLane() : waves_(std::make_unique<Waves>()) {}

// The owner takes a wave's outcome through `wait`; what a wave it left behind
// threw is dropped here, since the owner is already leaving.
FollowerLane::~FollowerLane() {
  for (auto& group : waves_->groups) {
    try {
      waves_->arena.execute([&] { group->wait(); });
    } catch (...) {
    }
  }
}

std::size_t FollowerLane::start(std::size_t n, std::function<void(std::size_t)> visit) {
  auto& group = *waves_->groups.emplace_back(std::make_unique<tbb::task_group>());
  const zur_common::log::SpanContext spans = zur_common::log::SpanContext::current();
  waves_->arena.execute([&] {
    // One task per follower, so that each starts as soon as a core is free.
    for (std::size_t k = 1; k < n; ++k) {
      group.run([visit, spans, k] {
        const zur_common::log::EnteredSpan entered(spans);
        visit(k);
      });
    }
  });
  return waves_->groups.size() - 1;
}

void FollowerLane::wait(std::size_t wave) {
  ZUR_ASSERT(wave < waves_->groups.size(), "a wave of this lane");
  waves_->arena.execute([&] { waves_->groups[wave]->wait(); });
}

void FollowerLane::wait_all() {
  for (std::size_t wave = 0; wave < waves_->groups.size(); ++wave) wait(wave);
}

std::uint64_t peak_growth(const zur_common::ProcessMemory& before, const zur_common::ProcessMemory& after) {
  const std::uint64_t from = before.resident.value_or(0);
  const std::uint64_t peak = after.peak_resident.value_or(0);
  return peak > from ? peak - from : 0;
}

std::size_t wave_size(std::uint64_t bytes_per_candidate, std::optional<std::uint64_t> room, std::size_t threads) {
  const std::size_t widest = std::max<std::size_t>(1, threads);
  if (bytes_per_candidate == 0 || !room) return widest;
  const std::uint64_t fitting = *room / 2 / bytes_per_candidate;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fitting, 1, widest));
}

std::size_t step_wave_size(std::size_t begin, std::optional<std::uint64_t> bytes_per_candidate,
                           std::optional<std::uint64_t> room, std::size_t threads) {
  if (!bytes_per_candidate) return 1;
  const std::size_t fitting = wave_size(*bytes_per_candidate, room, threads);
  return begin == 0 ? std::min(fitting, kFirstWaveCandidates) : fitting;
}

}  // namespace zur_codegen::package::local
