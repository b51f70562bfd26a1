#include "zur-elf/tool_run.hpp"

#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

extern char** environ;

namespace zur_elf {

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
                                  std::string_view tool_name, std::optional<int> stdout_fd) {
  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.push_back(tool.native());
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd) posix_spawn_file_actions_adddup2(&actions, *stdout_fd, 1);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return std::unexpected(ElfError::io_errno(started));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ElfError::io_errno(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", tool_name, exit_status_text(status))));
}

}  // namespace zur_elf
