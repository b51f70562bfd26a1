// A result worked out ahead of the point that needs it, on the pool beside
// the caller's own work: started from what the caller expects to hold by
// then, and used only once the caller has checked that what it holds would
// have given the same result. The owner ends the work explicitly, by taking
// it or dropping it (which asks it to stop through its stop token); what the
// work threw, an allocation failure included, is rethrown there. An owner
// that leaves without either asks the work to stop and waits for it, dropping
// what it threw.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "zur-common/beside_task.hpp"

namespace zur_common {

// The part that does not depend on the result's type: the queued task and the
// stop source its token comes from.
class SpeculativeRun {
 public:
  // Queues `work` at once with a token of this run's stop source.
  SpeculativeRun(std::function<void(std::stop_token)> work, BesideTask::Priority priority);
  SpeculativeRun(const SpeculativeRun&) = delete;
  SpeculativeRun& operator=(const SpeculativeRun&) = delete;
  // Asks the work to stop and waits for it; what it threw is dropped, since
  // the owner is leaving.
  ~SpeculativeRun();

  // Returns when the work has ended, rethrowing what it threw.
  void wait();
  // Asks the work to stop, then waits as `wait` does.
  void stop_and_wait();

 private:
  std::stop_source stop_;
  // Declared after `stop_`, whose token the work is started with.
  BesideTask task_;
};

template <class T>
class Speculative {
 public:
  // Nothing started: `take` gives none.
  Speculative() = default;

  // Starts `work` beside the caller. It holds, or shares ownership of, what
  // it reads (never a reference to the caller's values: it may run until the
  // owner leaves), and may end early once its stop token is requested.
  // At `Priority::Low` the parallel tasks the work spawns get the pool's
  // workers only when the caller's tasks leave them idle; the work itself,
  // once a worker picks it up, keeps that worker until it ends, so it always
  // takes one core from the caller. Work the caller will almost surely need
  // as much as its own runs at `Normal`, its tasks sharing the cores with
  // the caller's on equal terms.
  explicit Speculative(std::function<T(std::stop_token)> work,
                       BesideTask::Priority priority = BesideTask::Priority::Low)
      : state_(std::make_unique<State>()) {
    state_->run.emplace(
        [result = &state_->result, work = std::move(work)](std::stop_token stop) {
          result->emplace(work(std::move(stop)));
        },
        priority);
  }

  Speculative(Speculative&&) noexcept = default;
  // Asks the work held before to stop and waits for it, dropping what it threw.
  Speculative& operator=(Speculative&& other) noexcept {
    if (this != &other) {
      state_.reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Speculative() = default;

  // Whether work was started and not yet taken or dropped.
  bool started() const { return state_ != nullptr; }

  // Waits for the work, rethrowing what it threw, and gives its result;
  // none when nothing was started. Whether that result is still the one the
  // owner would get now is the owner's to judge, before it uses it.
  std::optional<T> take() {
    if (!state_) return std::nullopt;
    const std::unique_ptr<State> state = std::move(state_);
    state->run->wait();
    return std::move(state->result);
  }

  // Asks the work to stop and waits for it, forgetting its result; rethrows
  // what it threw.
  void drop() {
    if (!state_) return;
    const std::unique_ptr<State> state = std::move(state_);
    state->run->stop_and_wait();
  }

 private:
  struct State {
    std::optional<T> result;
    // Declared after `result`, which the work writes: the run is stopped and
    // waited for before the result goes.
    std::optional<SpeculativeRun> run;
  };

  // Held by pointer, so that moving the owner leaves the work's result where
  // the work writes it.
  std::unique_ptr<State> state_;
};

}  // namespace zur_common
