// Work queued on the thread pool beside the calling thread, inside the
// caller's log spans, while the caller goes on with its own. The owner takes
// the work's end with `wait()`, which rethrows what the work threw (an
// allocation failure included), and waits before it leaves; the destructor
// only waits, for an owner that is already returning an error or unwinding.
#pragma once

#include <functional>
#include <memory>

namespace zur_common {

class BesideTask {
 public:
  // How the work shares the pool with the caller's own tasks. `Low` starts
  // the work only on a worker the caller's tasks leave idle, and gives the
  // work's own parallel tasks only the workers they leave idle; the worker
  // that picked the work up keeps it until the work ends.
  enum class Priority { Normal, Low };

  // Queues `work` at once.
  explicit BesideTask(std::function<void()> work, Priority priority = Priority::Normal);
  BesideTask(const BesideTask&) = delete;
  BesideTask& operator=(const BesideTask&) = delete;
  // Waits for the work; what it threw is dropped, since the owner is leaving.
  ~BesideTask();

  // Returns when the work has ended, rethrowing what it threw.
  void wait();

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace zur_common
