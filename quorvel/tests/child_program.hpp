// The built program in a child process of its own, as a user's shell starts
// it: in a directory of the test's choosing, optionally under an address-space
// limit, with its standard output and error in one pipe that the test reads,
// and its end seen as the shell reports it (128 + the signal's number for a
// program a signal ended). A child a signal ends leaves no core file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_child_program {

class ChildProgram {
 public:
  struct Options {
    std::filesystem::path directory;
    // RLIMIT_AS of the child, in bytes.
    std::optional<std::size_t> address_space_limit = std::nullopt;
    // RLIMIT_STACK of the child (its main thread's stack), in bytes: `ulimit -s`.
    std::optional<std::size_t> stack_limit = std::nullopt;
    // The child's SPDLOG_LEVEL.
    std::string log_filter = "info";
  };

  // Starts build/quorvel/quorvel with `args`, logging as `log_filter` says, in text.
  ChildProgram(std::vector<std::string> args, const Options& options);
  // Kills and reaps a child still running.
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Reads the output until it holds `marker`, the program closes it or
  // `wait` passes; whether the marker was seen.
  bool wait_for_output(const std::string& marker, std::chrono::seconds wait);
  void send(int signal) const;
  // The status once the program has ended, reading its output meanwhile, or
  // nullopt (the program then killed) when it did not end within `wait`.
  std::optional<int> status_within(std::chrono::seconds wait);

  const std::string& output() const { return output_; }

 private:
  // Reads what arrives within `wait`; false at the end of the output.
  bool read_some(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
};

// Every file under `directory` whose name marks it as a temporary file.
std::vector<std::filesystem::path> temporary_files(const std::filesystem::path& directory);

}  // namespace quorvel_child_program
