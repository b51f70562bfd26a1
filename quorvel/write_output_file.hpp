// Writes one of the run's output files (an exported or captured exchange
// schedule, an expansion benchmark) whole or not at all, telling apart a file
// that could not be created from one whose content could not be written, so
// that each caller words the failure its own way.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "zur-common/error.hpp"

namespace quorvel {

struct OutputFileFailure {
  enum class Step : std::uint8_t { Create, Write };
  Step step = Step::Create;
  std::error_code code;
  // What went wrong in words, when the writer said more than `code` does
  // (a FIFO no process reads, a destination refused); else empty.
  std::string reason;
};

// The run's error for `failure` to write `path`: the step and the path, caused
// by the reason.
zur_common::Error output_file_error(const OutputFileFailure& failure, const std::filesystem::path& path);

// Writes `bytes` whole to `fd`, retrying short and interrupted writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// `fill` writes the content to the descriptor of a temporary file beside
// `path`, which replaces `path` once it is complete.
std::expected<void, OutputFileFailure> write_output_file(
    const std::filesystem::path& path, const std::function<std::expected<void, std::error_code>(int fd)>& fill);

}  // namespace quorvel
