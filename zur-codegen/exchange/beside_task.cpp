#include "zur-codegen/exchange/beside_task.hpp"

#include <tbb/task_group.h>

#include <exception>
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

// `work`, keeping what it throws in `error` instead of letting it escape
// where nobody could take it (a destructor, or a thread of its own).
std::function<void()> keeping_error(std::function<void()> work, std::exception_ptr& error) {
  return [work = std::move(work), &error] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
  };
}

void rethrow_kept(std::exception_ptr& error) {
  if (error) std::rethrow_exception(std::exchange(error, nullptr));
}

}  // namespace

struct BesideTask::Running {
  tbb::task_group group;
  std::exception_ptr error;
  bool waited = false;
};

BesideTask::BesideTask(std::function<void()> work) : running_(std::make_unique<Running>()) {
  running_->group.run(keeping_error(in_callers_context(std::move(work)), running_->error));
}

// An owner that leaves without waiting is already returning an error or
// unwinding: what the work threw is dropped rather than thrown from here.
BesideTask::~BesideTask() {
  if (!running_->waited) running_->group.wait();
}

void BesideTask::wait() {
  if (!running_->waited) {
    running_->group.wait();
    running_->waited = true;
  }
  rethrow_kept(running_->error);
}

BesideThread::BesideThread(std::function<void()> work)
    : thread_(keeping_error(in_callers_context(std::move(work)), error_)) {}

BesideThread::~BesideThread() {
  if (thread_.joinable()) thread_.join();
}

void BesideThread::wait() {
  if (thread_.joinable()) thread_.join();
  rethrow_kept(error_);
}

}  // namespace zur_codegen::exchange
