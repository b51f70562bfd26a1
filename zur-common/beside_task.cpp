#include "zur-common/beside_task.hpp"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <exception>
#include <optional>
#include <utility>

#include "zur-common/log.hpp"

namespace zur_common {

struct BesideTask::Running {
  // Built before the work is queued; only a low-priority task has one.
  std::optional<tbb::task_arena> arena;
  tbb::task_group group;
  std::exception_ptr error;
  bool waited = false;
};

BesideTask::BesideTask(std::function<void()> work, Priority priority) : running_(std::make_unique<Running>()) {
  if (priority == Priority::Low) {
    // One slot kept for the task that enters it; the rest of the pool's
    // workers join it only when the caller's arena leaves them idle.
    running_->arena.emplace(tbb::task_arena::automatic, 1, tbb::task_arena::priority::low);
  }
  Running& running = *running_;
  running.group.run([&running, work = std::move(work), spans = log::SpanContext::current()] {
    // Kept for `wait()`: thrown from here it would reach the task group's
    // wait in a destructor, or end the process.
    try {
      const log::EnteredSpan entered(spans);
      if (running.arena) {
        running.arena->execute([&] { work(); });
      } else {
        work();
      }
    } catch (...) {
      running.error = std::current_exception();
    }
  });
}

BesideTask::~BesideTask() {
  if (!running_->waited) running_->group.wait();
}

void BesideTask::wait() {
  if (!running_->waited) {
    running_->group.wait();
    running_->waited = true;
  }
  if (running_->error) std::rethrow_exception(std::exchange(running_->error, nullptr));
}

}  // namespace zur_common
