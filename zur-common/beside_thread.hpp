// Work started on a thread of its own beside the calling thread, inside the
// caller's log spans: for work the caller will wait on, which queued on a
// busy pool would start only once a core came free, often after the
// caller's own work had ended. Such threads are beyond the pool, so the
// process holds a bounded allowance of them, sized from the cores it may run
// on. Work that finds the allowance spent either runs on its owner when the
// owner waits for it, or, when it is worth waiting for, waits in line for
// the next of those threads to end and starts then, first come first served;
// it still runs on the owner if the owner waits first. So does work the
// system refuses a thread (a full pids cgroup, no memory for a stack). What
// the work throws reaches the owner's `wait()` or `withdraw()`; the
// destructor only joins, for an owner already returning or unwinding.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace zur_common {

class BesideThread {
 public:
  // What work that finds the allowance spent does.
  enum class WhenSpent {
    run_on_owner,  // never starts; runs on its owner when waited for
    wait_in_line,  // starts once a thread of the allowance comes free,
                   // unless it races others of a wave
                   // (`log::SpanContext::in_wave`): such work never waits
                   // in line
  };

  // Starts `work` on a thread of the allowance when one is free, otherwise
  // as `when_spent` says. What starting it at once fails to allocate
  // reaches the caller, and `work` then never runs.
  static BesideThread start(std::function<void()> work, WhenSpent when_spent);

  // How many such threads the process may hold at once.
  static std::size_t allowance();

  // Lowers the allowance to at most `most` (0: every work runs on its
  // owner), for a process that may start fewer threads than it has cores;
  // called first thing in `main`, before any such thread starts.
  static void cap_allowance(std::size_t most);

  BesideThread(BesideThread&& other) noexcept;
  // Ends what it held, as the destructor does, before taking `other`'s.
  BesideThread& operator=(BesideThread&& other) noexcept;
  BesideThread(const BesideThread&) = delete;
  BesideThread& operator=(const BesideThread&) = delete;
  // Work not yet started never runs; work started is joined, and what it
  // threw is dropped, since the owner is leaving.
  ~BesideThread();

  // Returns when the work has ended, rethrowing what it threw; work that
  // has not started on a thread of its own runs here, on the caller.
  void wait();

  // Returns once the work either never will run or has ended: work not yet
  // started never runs; work started is waited for, rethrowing what it
  // threw.
  void withdraw();

  // The work's way to a thread of the allowance, and the thread it got.
  struct Running;

 private:
  explicit BesideThread(std::unique_ptr<Running> running);
  void end() noexcept;
  std::unique_ptr<Running> running_;
};

}  // namespace zur_common
