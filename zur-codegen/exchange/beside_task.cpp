#include "zur-codegen/exchange/beside_task.hpp"

#include <tbb/task_group.h>

#include <utility>

#include "zur-codegen/exchange/placement_progress.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::exchange {

namespace {

// `work`, to run under the caller's spans and placement progress wherever it
// runs; taken on the caller's thread.
std::function<void()> in_callers_context(std::function<void()> work) {
  return [work = std::move(work), spans = zur_common::log::SpanContext::current(),
          progress = PlacementProgress::current()] {
    const zur_common::log::EnteredSpan entered(spans);
    const PlacementProgress scope(progress);
    work();
  };
}

}  // namespace

struct BesideTask::Running {
  tbb::task_group group;
  bool waited = false;
};

BesideTask::BesideTask(std::function<void()> work) : running_(std::make_unique<Running>()) {
  running_->group.run(in_callers_context(std::move(work)));
}

BesideTask::~BesideTask() { wait(); }

void BesideTask::wait() {
  if (running_->waited) return;
  running_->group.wait();
  running_->waited = true;
}

BesideThread::BesideThread(std::function<void()> work)
    : thread_(in_callers_context(std::move(work))) {}

BesideThread::~BesideThread() { wait(); }

void BesideThread::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace zur_codegen::exchange
