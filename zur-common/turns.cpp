/*
 * Hands a flag from one part to the next under a mutex that is released before the part itself
 * runs.
 */
#include "zur-common/turns.hpp"

#include "zur-common/parallel.hpp"

namespace zur_common {

bool Turns::run(std::stop_token stop, const std::function<void()>& part) {
  {
    std::unique_lock lock(mutex_);
    // With the turn free the wait returns true even if stop was requested already, hence the
    // second test.
    if (!ended_.wait(lock, stop, [&] { return !running_; }) || stop.stop_requested()) return false;
    running_ = true;
  }
  // Ends the turn however the part ends.
  struct Ending {
    Turns& turns;
    ~Ending() {
      {
        const std::lock_guard lock(turns.mutex_);
        turns.running_ = false;
      }
      turns.ended_.notify_all();
    }
  } const ending{*this};
  return isolated([&] {
    part();
    return true;
  });
}

}  // namespace zur_common
