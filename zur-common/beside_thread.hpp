// Work started at once on a thread of its own beside the calling thread,
// inside the caller's log spans: for work the caller will wait on, which
// queued on a busy pool would start only once a core came free, often after
// the caller's own work had ended. Such threads are beyond the pool, so the
// process holds a bounded allowance of them, sized from the cores it may run
// on; when the allowance is spent, or the system refuses a thread (a full
// pids cgroup, no memory for a stack), nothing starts and the caller runs the
// work itself. What the work throws reaches the owner's `wait()`; the
// destructor only joins, for an owner already returning or unwinding.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace zur_common {

class BesideThread {
 public:
  // Starts `work` at once on a thread of the allowance; nothing when none
  // can be had, and `work` then never runs.
  static std::optional<BesideThread> try_start(std::function<void()> work);

  // How many such threads the process may hold at once.
  static std::size_t allowance();

  // Lowers the allowance to at most `most` (0: every race runs in turn), for
  // a process that may start fewer threads than it has cores; called first
  // thing in `main`, before any such thread starts.
  static void cap_allowance(std::size_t most);

  BesideThread(BesideThread&& other) noexcept;
  // Joins the thread it held, if any, before taking `other`'s.
  BesideThread& operator=(BesideThread&& other) noexcept;
  BesideThread(const BesideThread&) = delete;
  BesideThread& operator=(const BesideThread&) = delete;
  // Joins the thread; what the work threw is dropped, since the owner is
  // leaving.
  ~BesideThread();

  // Returns when the work has ended, rethrowing what it threw.
  void wait();

 private:
  struct Running;
  explicit BesideThread(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

}  // namespace zur_common
