// An alternative to the attempt the caller makes first, for when that
// attempt may not settle the matter: small work runs the two in turn, large
// work races the alternative beside the attempt. Raced, the alternative
// starts on a thread beside the caller (beside_thread.hpp) at once, or as
// soon as one of the allowance comes free while the attempt runs, and is
// asked to stop, through its stop token, once the attempt settled the matter
// and the caller drops it; when it got no thread by the time it is needed it
// runs in turn after all. Either way the caller gets what running the two in turn gives: the
// alternative is taken only when the attempt did not settle the matter, and
// is then never stopped, so it runs to its end exactly as it would in turn.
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
  // Queues `alternative` to start beside the caller when `race` is set;
  // otherwise it runs when taken.
  template <class F>
    requires std::is_invocable_r_v<T, F&, std::stop_token>
  RaceOrSequence(bool race, F alternative) : alternative_(std::move(alternative)) {
    if (race) pending_ = PendingStart::queue([this] { raced_.emplace(alternative_(stop_.get_token())); });
  }
  RaceOrSequence(const RaceOrSequence&) = delete;
  RaceOrSequence& operator=(const RaceOrSequence&) = delete;
  ~RaceOrSequence() {
    if (!pending_) return;
    stop_.request_stop();
    pending_.reset();  // withdraws, joins a started one; what it threw is dropped
  }

  // The alternative's result: waits for it when it started beside the
  // caller, else runs it now.
  T take() {
    std::optional<BesideThread> beside = withdraw();
    if (!beside) return alternative_(std::stop_token{});
    beside->wait();
    return std::move(*raced_);
  }

  // The attempt settled the matter: stops the raced alternative and waits
  // for it to end; an alternative that never started is never run.
  void drop() {
    stop_.request_stop();
    if (std::optional<BesideThread> beside = withdraw()) beside->wait();
  }

 private:
  std::optional<BesideThread> withdraw() {
    if (!pending_) return std::nullopt;
    std::optional<BesideThread> beside = pending_->withdraw();
    pending_.reset();
    return beside;
  }

  std::function<T(std::stop_token)> alternative_;
  std::stop_source stop_;
  std::optional<T> raced_;
  // The raced alternative's start, whose thread writes `raced_`.
  std::optional<PendingStart> pending_;
};

template <class F>
RaceOrSequence(bool, F) -> RaceOrSequence<std::invoke_result_t<F&, std::stop_token>>;

}  // namespace zur_common
