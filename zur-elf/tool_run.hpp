// One run of an SDK tool: started without a shell, standard input inherited,
// standard error kept as the failure's cause, standard output inherited or
// copied into a file, waited for.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zur-elf/elf_error.hpp"

namespace zur_elf {

// Runs `tool` with `arguments`. A start failure is `Io`; any status but a
// normal exit with code 0 is `Tool` "{tool_name} exited with {status}", with
// what the tool wrote on its standard error as the cause (after a success that
// text is passed on to this process's standard error). With `stdout_to`, this
// process copies the tool's standard output into that descriptor, so a write
// that fails (a full disk) is `Io` with the operating system's reason.
std::expected<void, ElfError> run(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                                  std::string_view tool_name, std::optional<int> stdout_to = std::nullopt);

// The platform's text for a wait status: "exit status: 2", "signal: 9 (SIGKILL)".
std::string exit_status_text(int status);

}  // namespace zur_elf
