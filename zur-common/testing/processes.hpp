// Processes a test can name by id: one that has ended, and one that lives
// until the test is done, for code that tells a live writer's files from a
// dead one's.
#pragma once

#include <sys/types.h>

namespace zur_common::testing {

// The id of a child that has ended and been reaped.
pid_t ended_process_id();

// A child that waits until this object is destroyed, then is killed and reaped.
class LiveProcess {
 public:
  LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  ~LiveProcess();
  pid_t get() const { return pid_; }

 private:
  pid_t pid_;
};

}  // namespace zur_common::testing
