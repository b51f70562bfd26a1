// An alternative to the attempt the caller makes first, for when that
// attempt may not settle the matter: small work runs the two in turn, large
// work races the alternative beside the attempt. Raced, the alternative
// starts on a thread beside the caller (beside_thread.hpp): at once when one
// is free, else, for an alternative worth waiting for, as soon as one comes
// free. It is asked to stop, through its stop token, once the attempt
// settled the matter and the caller drops it; when it got no thread by the
// time it is taken it runs in turn after all. Either way the caller gets
// what running the two in turn gives: the alternative is taken only when the
// attempt did not settle the matter, and is then never stopped, so it runs
// to its end exactly as it would in turn.
// What it throws reaches `take()` or `drop()`; the destructor only stops and
// joins, for an owner already returning or unwinding.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "zur-common/beside_thread.hpp"

namespace zur_common {

template <class T>
class RaceOrSequence {
 public:
  // Starts `alternative` beside the caller when `race` is set and a thread
  // can be had, now or as `when_spent` says; otherwise it runs when taken.
  template <class F>
    requires std::is_invocable_r_v<T, F&, std::stop_token>
  RaceOrSequence(bool race, F alternative,
                 BesideThread::WhenSpent when_spent = BesideThread::WhenSpent::run_on_owner)
      : alternative_(std::move(alternative)) {
    if (race) {
      beside_.emplace(BesideThread::start([this] { raced_.emplace(alternative_(stop_.get_token())); }, when_spent));
    }
  }
  RaceOrSequence(const RaceOrSequence&) = delete;
  RaceOrSequence& operator=(const RaceOrSequence&) = delete;
  ~RaceOrSequence() {
    if (!beside_) return;
    stop_.request_stop();
    beside_.reset();  // joins; what the alternative threw is dropped
  }

  // The alternative's result: waits for it when raced and started, else
  // runs it now.
  T take() {
    if (!beside_) return alternative_(std::stop_token{});
    beside_->wait();
    return std::move(*raced_);
  }

  // The attempt settled the matter: stops the raced alternative and waits
  // for it to end; an alternative that never started is never run.
  void drop() {
    if (!beside_) return;
    stop_.request_stop();
    beside_->withdraw();
  }

 private:
  std::function<T(std::stop_token)> alternative_;
  std::stop_source stop_;
  std::optional<T> raced_;
  // The thread the raced alternative runs on, or waits for, which writes
  // `raced_`.
  std::optional<BesideThread> beside_;
};

template <class F>
RaceOrSequence(bool, F) -> RaceOrSequence<std::invoke_result_t<F&, std::stop_token>>;
template <class F>
RaceOrSequence(bool, F, BesideThread::WhenSpent) -> RaceOrSequence<std::invoke_result_t<F&, std::stop_token>>;

}  // namespace zur_common
