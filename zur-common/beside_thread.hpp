// Work started at once on a thread of its own beside the calling thread,
// inside the caller's log spans: for work the caller will wait on, which
// queued on a busy pool would start only once a core came free, often after
// the caller's own work had ended. Such threads are beyond the pool, so the
// process holds a bounded allowance of them, sized from the cores it may run
// on; when the allowance is spent, or the system refuses a thread (a full
// pids cgroup, no memory for a stack), nothing starts and the caller runs the
// work itself. Work that is worth starting late rather than not at all waits
// for the allowance as a `PendingStart` instead. What the work throws reaches
// the owner's `wait()`; the destructor only joins, for an owner already
// returning or unwinding.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace zur_common {

class PendingStart;

class BesideThread {
 public:
  // Starts `work` at once on a thread of the allowance; nothing when none
  // can be had, and `work` then never runs.
  static std::optional<BesideThread> try_start(std::function<void()> work);

  // How many such threads the process may hold at once.
  static std::size_t allowance();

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
  friend class PendingStart;
  struct Running;
  explicit BesideThread(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

// Work waiting for a thread of the allowance: it starts at once when one can
// be had, and otherwise as soon as a held one is joined, before any start
// asked for later. The owner ends the wait with `withdraw()`: work that has
// not started by then never runs, and the owner runs it itself if it still
// needs it. A work that waited started inside the spans it was queued in.
class PendingStart {
 public:
  static PendingStart queue(std::function<void()> work);

  PendingStart(PendingStart&&) noexcept;
  PendingStart& operator=(PendingStart&&) noexcept;
  PendingStart(const PendingStart&) = delete;
  PendingStart& operator=(const PendingStart&) = delete;
  // Withdraws, and joins the work if it started; what it threw is dropped.
  ~PendingStart();

  // The thread the work runs on, to wait for; none when it had not started
  // (it never will) or the system refused its thread. Once only.
  std::optional<BesideThread> withdraw();

  // What the start shares with the allowance's queue.
  struct Waiting;

 private:
  explicit PendingStart(std::shared_ptr<Waiting> waiting);
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace zur_common
