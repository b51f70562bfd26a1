#include "zur-elf/tool_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "zur-common/file_descriptor.hpp"

extern char** environ;

namespace zur_elf {
namespace {

// What a tool says on failure goes into the error; a tool that floods its
// standard error is cut, since the first lines carry the reason.
constexpr std::size_t kToolOutputLimit = 16384;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The text the tool left in `fd`, cut at the limit, without trailing white space.
std::string captured_text(int fd) {
  std::string text(kToolOutputLimit, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// Copies everything `from` yields into `to`; returns the errno of the first
// failed write, or 0. After a failure the rest is not read, so the tool meets
// a closed pipe and stops.
int copy_stream(int from, int to) {
  // On the heap: the program must run under a small stack limit.
  std::vector<char> buffer(65536);
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) return errno;
  }
}

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = sigabbrev_np(signal);
    std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} (0x{:x})", status, status);
}

std::expected<void, ElfError> run(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                                  std::string_view tool_name, std::optional<int> stdout_to) {
  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.push_back(tool.native());
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Every descriptor is close-on-exec here, so tools started by other threads
  // at the same time never hold them open.
  zur_common::FileDescriptor errors(::memfd_create("tool-stderr", MFD_CLOEXEC));
  if (errors.get() < 0) return std::unexpected(ElfError::io_errno(errno));
  int ends[2] = {-1, -1};
  if (stdout_to && ::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(ElfError::io_errno(errno));
  zur_common::FileDescriptor output_read(ends[0]);
  zur_common::FileDescriptor output_write(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_to) posix_spawn_file_actions_adddup2(&actions, output_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errors.get(), 2);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  output_write.reset();
  if (started != 0) return std::unexpected(ElfError::io_errno(started));

  int copy_error = 0;
  if (stdout_to) {
    copy_error = copy_stream(output_read.get(), *stdout_to);
    output_read.reset();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ElfError::io_errno(errno));
  }
  std::string said = captured_text(errors.get());
  // Our own failed write explains a tool that then met a closed pipe.
  if (copy_error != 0) return std::unexpected(ElfError::io_errno(copy_error));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (!said.empty()) {
      said.push_back('\n');
      (void)write_all(STDERR_FILENO, said.data(), said.size());
    }
    return {};
  }
  return std::unexpected(
      ElfError::tool(fmt::format("{} exited with {}", tool_name, exit_status_text(status)), std::move(said)));
}

}  // namespace zur_elf
