/*
 * Runs a caller's callback on the file descriptor that the atomic writer opens, then works out
 * which step failed. The atomic writer learns only true or false from the callback, so the
 * callback's own error code is kept in a local beside it. write_all can serve as the body of such
 * a callback, and output_file_error words the resulting failure.
 */
#include "quorvel/write_output_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "zur-common/atomic_write.hpp"

namespace quorvel {

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // If 4 of 10 bytes were taken, the next pass offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, OutputFileFailure> write_output_file(
    const std::filesystem::path& path, const std::function<std::expected<void, std::error_code>(int fd)>& fill) {
  std::optional<std::error_code> write_failure;
  auto written = zur_common::write_file_atomically(path, [&](int fd) {
    auto filled = fill(fd);
    if (!filled) write_failure = filled.error();
    return filled.has_value();
  });
  if (written) return {};
  // Tested before the writer's own error, because a failed fill would otherwise be reported as
  // Create.
  if (write_failure) return std::unexpected(OutputFileFailure{OutputFileFailure::Step::Write, *write_failure, {}});
  return std::unexpected(
      OutputFileFailure{OutputFileFailure::Step::Create, written.error().code, written.error().reason});
}

zur_common::Error output_file_error(const OutputFileFailure& failure, const std::filesystem::path& path) {
  const char* step = failure.step == OutputFileFailure::Step::Create ? "create " : "write ";
  return zur_common::Error::msg(failure.reason.empty() ? failure.code.message() : failure.reason)
      .context(step + path.string());
}

}  // namespace quorvel
