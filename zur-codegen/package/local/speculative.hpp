// A result worked out ahead of the point that needs it, beside the caller's
// own work, on the cores that work leaves idle: started from what the caller
// expects to hold by then, and taken only once the caller has checked that
// what it holds would have given the same result. The owner ends the work
// explicitly, by taking it or dropping it; what the work threw (an
// allocation failure included) is rethrown there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "zur-common/beside_task.hpp"

namespace zur_codegen::package::local {

template <class T>
class Speculative {
 public:
  // Nothing started: `take` gives none.
  Speculative() = default;

  // Starts `work` beside the caller. It holds, or shares ownership of, what
  // it reads, and may end early once its stop token is requested (`drop`).
  // At `Priority::Low` it takes only the cores the caller's work leaves
  // idle; work the caller will almost surely need as much as its own runs
  // at `Normal`, sharing the cores with it.
  explicit Speculative(std::function<T(std::stop_token)> work,
                       zur_common::BesideTask::Priority priority = zur_common::BesideTask::Priority::Low)
      : state_(std::make_shared<State>()) {
    state_->task.emplace(
        [state = state_.get(), work = std::move(work)] { state->result.emplace(work(state->stop.get_token())); },
        priority);
  }

  Speculative(Speculative&&) noexcept = default;
  Speculative& operator=(Speculative&& other) noexcept {
    if (this != &other) {
      stop_quietly();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Asks work never taken to stop and waits for it.
  ~Speculative() { stop_quietly(); }

  // Whether work was started and not yet taken or dropped.
  bool started() const { return state_ != nullptr; }

  // Waits for the work and gives its result when `still_valid(result)`
  // holds; none when it does not or nothing was started.
  template <class Valid>
  std::optional<T> take(Valid&& still_valid) {
    if (!state_) return std::nullopt;
    const std::shared_ptr<State> state = std::exchange(state_, nullptr);
    state->task->wait();
    if (!state->result || !std::forward<Valid>(still_valid)(*state->result)) return std::nullopt;
    return std::move(state->result);
  }

  // Asks the work to stop and waits for it, forgetting its result; rethrows
  // what it threw.
  void drop() {
    if (!state_) return;
    const std::shared_ptr<State> state = std::exchange(state_, nullptr);
    state->stop.request_stop();
    state->task->wait();
  }

 private:
  struct State {
    std::stop_source stop;
    std::optional<T> result;
    // Waited for, by `take`, `drop` or the owner's leaving, before the state goes.
    std::optional<zur_common::BesideTask> task;
  };

  void stop_quietly() {
    if (!state_) return;
    state_->stop.request_stop();
    // The task's destructor waits without rethrowing: the owner is leaving.
    state_->task.reset();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace zur_codegen::package::local
