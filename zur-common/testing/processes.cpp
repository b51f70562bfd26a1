/*
 * Forks children that only exit or pause, and reaps them so that no zombies remain.
 */
#include "zur-common/testing/processes.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zur_common::testing {

pid_t ended_process_id() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers inherited from the test.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

LiveProcess::LiveProcess() : pid_(::fork()) {
  if (pid_ == 0) {
    ::pause();
    ::_exit(0);
  }
}

LiveProcess::~LiveProcess() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace zur_common::testing
