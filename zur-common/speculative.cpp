/*
 * Ties a queued task to a stop source, so its owner can ask it to end early.
 */
#include "zur-common/speculative.hpp"

#include <utility>

namespace zur_common {

SpeculativeRun::SpeculativeRun(std::function<void(std::stop_token)> work, BesideTask::Priority priority)
    : task_([token = stop_.get_token(), work = std::move(work)] { work(token); }, priority) {}

SpeculativeRun::~SpeculativeRun() {
  // Without this request, the wait would last until the work finished unprompted.
  stop_.request_stop();
  // The task's destructor waits without rethrowing.
}

void SpeculativeRun::wait() { task_.wait(); }

void SpeculativeRun::stop_and_wait() {
  stop_.request_stop();
  task_.wait();
}

}  // namespace zur_common
