#include "zur-common/beside_thread.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "zur-common/log.hpp"

namespace zur_common {

struct BesideThread::Running {
  enum class State {
    queued,    // waits for a slot
    starting,  // holds a slot; its thread is being started
    running,   // has a thread, not yet joined
    refused,   // no thread for it: its owner runs it
    ended,     // joined, run by its owner, or withdrawn
  };
  std::function<void()> work;
  log::SpanContext spans = log::SpanContext::current();
  // Written under the allowance's lock while queued or starting; the
  // owner's alone once it is neither.
  State state = State::starting;
  std::thread thread;
  // Written by the thread, read once it is joined.
  std::exception_ptr error;
};

namespace {

using Launch = BesideThread::Running;

std::size_t cores_to_run_on() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// The threads held beyond the pool, and the launches waiting for one. A
// thread counts from its start until it is joined, so the limit bounds the
// threads that exist, not the work done.
class Allowance {
 public:
  static Allowance& process() {
    static Allowance allowance(cores_to_run_on());
    return allowance;
  }

  std::size_t limit() const {
    const std::scoped_lock lock(mutex_);
    return limit_;
  }

  void cap(std::size_t most) {
    const std::scoped_lock lock(mutex_);
    limit_ = std::min(limit_, most);
  }

  // A slot for `launch` now (true); else, as `when_spent` says, a place in
  // line for the next slot that comes free, or its owner's to run.
  bool take(Launch& launch, BesideThread::WhenSpent when_spent) {
    const std::scoped_lock lock(mutex_);
    if (held_ < limit_) {
      ++held_;
      launch.state = Launch::State::starting;
      return true;
    }
    if (when_spent == BesideThread::WhenSpent::run_on_owner) {
      launch.state = Launch::State::refused;
      return false;
    }
    launch.state = Launch::State::queued;
    queue_.push_back(&launch);
    return false;
  }

  // A slot came free: it passes to the first launch in line, returned
  // starting, or goes back (nothing returned).
  Launch* pass_on() {
    const std::scoped_lock lock(mutex_);
    if (!queue_.empty() && held_ <= limit_) {
      Launch* next = queue_.front();
      queue_.pop_front();
      next->state = Launch::State::starting;
      return next;
    }
    --held_;
    return nullptr;
  }

  void settle(Launch& launch, Launch::State state) {
    {
      const std::scoped_lock lock(mutex_);
      launch.state = state;
    }
    settled_.notify_all();
  }

  // For the owner: waits out a start in progress, then takes `launch` out
  // of the line if it still waits there (true: it never starts).
  bool leave_line(Launch& launch) {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return launch.state != Launch::State::starting; });
    if (launch.state != Launch::State::queued) return false;
    std::erase(queue_, &launch);
    launch.state = Launch::State::ended;
    return true;
  }

 private:
  explicit Allowance(std::size_t limit) : limit_(limit) {}
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::size_t limit_;
  std::size_t held_ = 0;
  std::deque<Launch*> queue_;
};

// Starts the thread of `launch`, which holds a slot.
void start_thread(Launch& launch) {
  launch.thread = std::thread([&launch] {
    // Kept for the owner: thrown from here it would end the process.
    try {
      const log::EnteredSpan entered(launch.spans);
      launch.work();
    } catch (...) {
      launch.error = std::current_exception();
    }
  });
  Allowance::process().settle(launch, Launch::State::running);
}

// A slot came free: it starts the first launch in line, or the next when
// the system refuses that one a thread, whose owner then runs it. Called
// where a thread was joined, which may be an owner's destructor.
void slot_came_free() noexcept {
  while (Launch* next = Allowance::process().pass_on()) {
    try {
      start_thread(*next);
      return;
    } catch (...) {
      Allowance::process().settle(*next, Launch::State::refused);
    }
  }
}

void join(Launch& launch) {
  if (!launch.thread.joinable()) return;
  launch.thread.join();
  launch.state = Launch::State::ended;
  slot_came_free();
}

}  // namespace

BesideThread BesideThread::start(std::function<void()> work, WhenSpent when_spent) {
  auto running = std::make_unique<Running>();
  running->work = std::move(work);
  // Work racing others of its wave takes a thread only when one is free: in
  // line, a build's retry would take the next thread from the build beside
  // it, and the wave waits for both.
  if (running->spans.in_wave()) when_spent = WhenSpent::run_on_owner;
  if (Allowance::process().take(*running, when_spent)) {
    // The slot passes on whatever went wrong, or the allowance would shrink
    // for good.
    const auto refused = [&] {
      Allowance::process().settle(*running, Launch::State::refused);
      slot_came_free();
    };
    try {
      start_thread(*running);
    } catch (const std::system_error&) {
      // The system has no thread to give: the owner runs the work.
      refused();
    } catch (...) {
      refused();
      throw;
    }
  }
  return BesideThread(std::move(running));
}

std::size_t BesideThread::allowance() { return Allowance::process().limit(); }

void BesideThread::cap_allowance(std::size_t most) { Allowance::process().cap(most); }

BesideThread::BesideThread(std::unique_ptr<Running> running) : running_(std::move(running)) {}

BesideThread::BesideThread(BesideThread&& other) noexcept = default;

BesideThread& BesideThread::operator=(BesideThread&& other) noexcept {
  if (this == &other) return *this;
  end();
  running_ = std::move(other.running_);
  return *this;
}

BesideThread::~BesideThread() { end(); }

void BesideThread::end() noexcept {
  if (!running_) return;
  if (Allowance::process().leave_line(*running_)) return;
  join(*running_);
  running_->state = Launch::State::ended;
}

void BesideThread::wait() {
  Launch& launch = *running_;
  const bool left_line = Allowance::process().leave_line(launch);
  if (left_line || launch.state == Launch::State::refused) {
    launch.state = Launch::State::ended;
    launch.work();
    return;
  }
  join(launch);
  if (launch.error) std::rethrow_exception(std::exchange(launch.error, nullptr));
}

void BesideThread::withdraw() {
  end();
  if (running_->error) std::rethrow_exception(std::exchange(running_->error, nullptr));
}

}  // namespace zur_common
