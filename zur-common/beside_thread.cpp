#include "zur-common/beside_thread.hpp"

#include <sched.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "zur-common/log.hpp"

namespace zur_common {

namespace {

std::size_t cores_to_run_on() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// The threads held beyond the pool. A thread counts from its start until it
// is joined, so the limit bounds the threads that exist, not the work done.
// A thread joined while starts are waiting hands its place to the oldest of
// them instead of giving it back.
class Allowance {
 public:
  static Allowance& process() {
    static Allowance allowance(cores_to_run_on());
    return allowance;
  }

  std::size_t limit() const { return limit_; }

  bool try_take() {
    const std::lock_guard lock(mutex_);
    if (held_ == limit_) return false;
    ++held_;
    return true;
  }

  // Takes a place at once when one is free; otherwise queues `waiting`,
  // which `give_back` then starts.
  bool take_or_queue(std::shared_ptr<PendingStart::Waiting> waiting) {
    const std::lock_guard lock(mutex_);
    if (held_ < limit_) {
      ++held_;
      return true;
    }
    queue_.push_back(std::move(waiting));
    return false;
  }

  void dequeue(const PendingStart::Waiting* waiting) {
    const std::lock_guard lock(mutex_);
    std::erase_if(queue_, [&](const auto& queued) { return queued.get() == waiting; });
  }

  void give_back();

 private:
  explicit Allowance(std::size_t limit) : limit_(limit) {}
  const std::size_t limit_;
  std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<std::shared_ptr<PendingStart::Waiting>> queue_;
};

}  // namespace

struct BesideThread::Running {
  // Written by the thread, read once it is joined.
  std::exception_ptr error;
  std::thread thread;

  // Runs `work` on a new thread inside `spans`. Throws std::system_error
  // when the system has no thread to give.
  void launch(std::function<void()> work, log::SpanContext spans) {
    thread = std::thread([this, work = std::move(work), spans = std::move(spans)] {
      // Kept for `wait()`: thrown from here it would end the process.
      try {
        const log::EnteredSpan entered(spans);
        work();
      } catch (...) {
        error = std::current_exception();
      }
    });
  }

  void join() {
    if (!thread.joinable()) return;
    thread.join();
    Allowance::process().give_back();
  }
};

struct PendingStart::Waiting {
  enum class State : std::uint8_t { Queued, Started, Ended };

  std::mutex mutex;
  State state = State::Queued;
  std::function<void()> work;
  log::SpanContext spans;
  // The thread, once started and until withdrawn.
  std::unique_ptr<BesideThread::Running> running;

  // Starts the work on a place of the allowance already taken for it; false
  // when it was withdrawn or no thread could be had, and the place is then
  // still the caller's. Never throws: a joining destructor may call it, and
  // the owner runs work that did not start itself, meeting any shortage of
  // memory there.
  bool start() noexcept {
    const std::lock_guard lock(mutex);
    if (state != State::Queued) return false;
    try {
      auto started = std::make_unique<BesideThread::Running>();
      started->launch(std::move(work), spans);
      running = std::move(started);
    } catch (...) {
      state = State::Ended;
      return false;
    }
    state = State::Started;
    return true;
  }
};

namespace {

void Allowance::give_back() {
  while (true) {
    std::shared_ptr<PendingStart::Waiting> next;
    {
      const std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        --held_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (next->start()) return;
  }
}

}  // namespace

std::optional<BesideThread> BesideThread::try_start(std::function<void()> work) {
  if (!Allowance::process().try_take()) return std::nullopt;
  auto running = std::make_unique<Running>();
  try {
    running->launch(std::move(work), log::SpanContext::current());
  } catch (const std::system_error&) {
    // The system has no thread to give: the caller runs the work itself.
    Allowance::process().give_back();
    return std::nullopt;
  } catch (...) {
    Allowance::process().give_back();
    throw;
  }
  return BesideThread(std::move(running));
}

std::size_t BesideThread::allowance() { return Allowance::process().limit(); }

BesideThread::BesideThread(std::unique_ptr<Running> running) : running_(std::move(running)) {}

BesideThread::BesideThread(BesideThread&& other) noexcept = default;

BesideThread& BesideThread::operator=(BesideThread&& other) noexcept {
  if (this == &other) return *this;
  if (running_) running_->join();
  running_ = std::move(other.running_);
  return *this;
}

BesideThread::~BesideThread() {
  if (running_) running_->join();
}

void BesideThread::wait() {
  running_->join();
  if (running_->error) std::rethrow_exception(std::exchange(running_->error, nullptr));
}

}  // namespace zur_common

namespace zur_common {

PendingStart PendingStart::queue(std::function<void()> work) {
  auto waiting = std::make_shared<Waiting>();
  waiting->work = std::move(work);
  waiting->spans = log::SpanContext::current();
  if (Allowance::process().take_or_queue(waiting) && !waiting->start()) Allowance::process().give_back();
  return PendingStart(std::move(waiting));
}

PendingStart::PendingStart(std::shared_ptr<Waiting> waiting) : waiting_(std::move(waiting)) {}

PendingStart::PendingStart(PendingStart&&) noexcept = default;

PendingStart& PendingStart::operator=(PendingStart&& other) noexcept {
  if (this != &other) {
    (void)withdraw();
    waiting_ = std::move(other.waiting_);
  }
  return *this;
}

PendingStart::~PendingStart() { (void)withdraw(); }

std::optional<BesideThread> PendingStart::withdraw() {
  if (!waiting_) return std::nullopt;
  const std::shared_ptr<Waiting> waiting = std::move(waiting_);
  std::unique_ptr<BesideThread::Running> running;
  bool queued = false;
  {
    const std::lock_guard lock(waiting->mutex);
    queued = waiting->state == Waiting::State::Queued;
    running = std::move(waiting->running);
    waiting->state = Waiting::State::Ended;
  }
  if (queued) Allowance::process().dequeue(waiting.get());
  if (!running) return std::nullopt;
  return BesideThread(std::move(running));
}

}  // namespace zur_common
