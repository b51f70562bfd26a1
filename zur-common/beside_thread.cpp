#include "zur-common/beside_thread.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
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
class Allowance {
 public:
  static Allowance& process() {
    static Allowance allowance(cores_to_run_on());
    return allowance;
  }

  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void cap(std::size_t most) { limit_.store(std::min(limit(), most), std::memory_order_relaxed); }

  bool try_take() {
    std::size_t held = held_.load(std::memory_order_relaxed);
    while (held < limit()) {
      if (held_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  void give_back() { held_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  explicit Allowance(std::size_t limit) : limit_(limit) {}
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace

struct BesideThread::Running {
  // Written by the thread, read once it is joined.
  std::exception_ptr error;
  std::thread thread;

  void join() {
    if (!thread.joinable()) return;
    thread.join();
    Allowance::process().give_back();
  }
};

std::optional<BesideThread> BesideThread::try_start(std::function<void()> work) {
  if (!Allowance::process().try_take()) return std::nullopt;
  // The slot taken goes back on every way out but a started thread, an
  // allocation failure included, or the allowance would shrink for good.
  struct Slot {
    bool kept = false;
    ~Slot() {
      if (!kept) Allowance::process().give_back();
    }
  } slot;
  auto running = std::make_unique<Running>();
  Running& state = *running;
  try {
    state.thread = std::thread([&state, work = std::move(work), spans = log::SpanContext::current()] {
      // Kept for `wait()`: thrown from here it would end the process.
      try {
        const log::EnteredSpan entered(spans);
        work();
      } catch (...) {
        state.error = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // The system has no thread to give: the caller runs the work itself.
    return std::nullopt;
  }
  slot.kept = true;
  return BesideThread(std::move(running));
}

std::size_t BesideThread::allowance() { return Allowance::process().limit(); }

void BesideThread::cap_allowance(std::size_t most) { Allowance::process().cap(most); }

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
