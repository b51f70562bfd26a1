// Writes one of the run's output files (an exported or captured exchange
// schedule, an expansion benchmark) whole or not at all, telling apart a file
// that could not be created from one whose content could not be written, so
// that each caller words the failure its own way.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace quorvel {

struct OutputFileFailure {
  enum class Step : std::uint8_t { Create, Write };
  Step step = Step::Create;
  std::error_code code;
};

// Writes `bytes` whole to `fd`, retrying short and interrupted writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// `fill` writes the content to the descriptor of a temporary file beside
// `path`, which replaces `path` once it is complete.
std::expected<void, OutputFileFailure> write_output_file(
    const std::filesystem::path& path, const std::function<std::expected<void, std::error_code>(int fd)>& fill);

}  // namespace quorvel
