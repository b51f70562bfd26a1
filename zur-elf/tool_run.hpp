// One run of an SDK tool: started without a shell, standard input and error
// inherited, standard output inherited or sent to a file, waited for.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zur-elf/elf_error.hpp"

namespace zur_elf {

// Runs `tool` with `arguments`; `stdout_fd`, when given, becomes its standard
// output. A start failure is `Io`; any status but a normal exit with code 0 is
// `Tool` "{tool_name} exited with {status}".
std::expected<void, ElfError> run(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                                  std::string_view tool_name, std::optional<int> stdout_fd = std::nullopt);

// The platform's text for a wait status: "exit status: 2", "signal: 9 (SIGKILL)".
std::string exit_status_text(int status);

}  // namespace zur_elf
