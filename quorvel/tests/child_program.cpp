/*
 * Starts the built program with fork and execve and gathers what it prints into one string. The
 * constructor prepares all strings and pointers before the fork, sets limits and directory in the
 * child, and keeps the read end of the pipe in the parent. Both waiting methods pull text through
 * read_some under their own deadline, so output_ grows whichever one is called. status_within
 * reaps the child and sets ended_, which tells the destructor whether there is still a process to
 * kill.
 */
#include "quorvel/tests/child_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "zur-common/testing/scratch.hpp"

extern char** environ;

namespace quorvel_child_program {

namespace fs = std::filesystem;

ChildProgram::ChildProgram(std::vector<std::string> args, const Options& options) {
  const std::string program = (zur_common::testing::binary_dir() / "quorvel/quorvel").string();
  // The program's path goes in before any pointer is taken: argv points into these strings, and a
  // later insert could move them.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The events the tests wait for are logged at the info level, as text.
  std::vector<std::string> variables{"SPDLOG_LEVEL=" + options.log_filter};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Inherited copies are dropped so that the value put first is the only SPDLOG_LEVEL in the
    // child's environment.
    if (!entry.starts_with("SPDLOG_LEVEL=") && !entry.starts_with("ZUR_LOG_FORMAT=")) variables.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string directory = options.directory.string();

  int pipe_ends[2];
  // Exec closes both original descriptors, while the copies dup2 makes on 1 and 2 lack the
  // close-on-exec flag and stay open.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    // Only calls that are safe in the child of a threaded process.
    if (options.address_space_limit) {
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = *options.address_space_limit;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    }
    if (options.stack_limit) {
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = *options.stack_limit;
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(125);
    }
    const rlimit no_core{};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (::chdir(directory.c_str()) != 0) ::_exit(125);
    ::dup2(pipe_ends[1], 1);
    ::dup2(pipe_ends[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  out_ = pipe_ends[0];
}

ChildProgram::~ChildProgram() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool ChildProgram::read_some(std::chrono::milliseconds wait) {
  pollfd p{out_, POLLIN, 0};
  // A timeout counts as still open, so callers must watch their own deadline.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n <= 0) return false;
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool ChildProgram::wait_for_output(const std::string& marker, std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Searching all of output_ finds a marker split over two reads or already read by an earlier
  // call.
  while (output_.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) break;
  }
  return output_.find(marker) != std::string::npos;
}

void ChildProgram::send(int signal) const { ::kill(pid_, signal); }

std::optional<int> ChildProgram::status_within(std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool open = true;
  while (std::chrono::steady_clock::now() < deadline) {
    if (open) open = read_some(std::chrono::milliseconds(50));
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      // The pid is free for reuse once reaped, so the destructor must not signal it.
      ended_ = true;
      // A tool the program started may hold the pipe a little longer.
      while (open && std::chrono::steady_clock::now() < deadline) open = read_some(std::chrono::milliseconds(50));
      // A child ended by SIGKILL, signal 9, gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return WEXITSTATUS(status);
    }
    // With the pipe at its end read_some no longer paces the loop, so this pause does.
    if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::vector<fs::path> temporary_files(const fs::path& directory) {
  std::vector<fs::path> found;
  std::error_code ec;
  // A directory that cannot be opened gives an end iterator, so the result is empty.
  for (const auto& entry : fs::recursive_directory_iterator(directory, ec)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

}  // namespace quorvel_child_program
