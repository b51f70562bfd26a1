// Parts of work running side by side that must never run at once, each run
// in its turn: one part at a time, the others waiting for it to end. The
// package assemblies of two builds beside each other take turns so, since
// at device scale each is its build's heaviest phase.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace zur_common {

class Turns {
 public:
  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Waits until no other part runs, then runs `part` and lets the next one
  // go, whatever `part` threw (which reaches the caller). False, without
  // running `part`, once `stop` is requested before its turn. The part runs
  // isolated: while it waits for its own parallel tasks, its thread takes
  // none of the work queued beside it, which may be a part waiting for this
  // very turn.
  bool run(std::stop_token stop, const std::function<void()>& part);

 private:
  std::mutex mutex_;
  std::condition_variable_any ended_;
  bool running_ = false;
};

}  // namespace zur_common
