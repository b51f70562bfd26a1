// Work that runs on the thread pool beside the calling thread, inside the
// caller's log spans and placement-progress scope, so that its events and
// progress read as the caller's own. The phase scheduler uses it to run the
// alternative it may need beside the one it tries first, on cores that
// would otherwise idle.
//
// `BesideTask` queues its work on the pool; `BesideThread` starts it at once
// on a thread of its own. A phase's schedule waits on the alternative it runs
// beside the one it tries first: queued on a busy pool, that alternative
// would start only once a core came free, often after the first one had
// ended, and the two would run one after the other. `BesideThread` is meant
// for such work, which does not use the pool itself.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace zur_codegen::exchange {

// Phases with more transfers than this are worth a second thread; smaller
// ones run their alternatives one after the other.
inline constexpr std::size_t kBesideTransfers = 1000;

class BesideTask {
 public:
  // Starts `work` at once.
  explicit BesideTask(std::function<void()> work);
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

class BesideThread {
 public:
  // Starts `work` at once.
  explicit BesideThread(std::function<void()> work);
  BesideThread(const BesideThread&) = delete;
  BesideThread& operator=(const BesideThread&) = delete;
  // Waits for the work; what it threw is dropped, since the owner is leaving.
  ~BesideThread();

  // Returns when the work has ended, rethrowing what it threw.
  void wait();

 private:
  // Declared before the thread, which writes it.
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace zur_codegen::exchange
