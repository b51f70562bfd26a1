#include "zur-common/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zur_common {
namespace {

AtomicWriteError os_error(std::string_view step, const std::filesystem::path& path, int error) {
  return {AtomicWriteError::Kind::Io, fmt::format("{} {}: {}", step, path.string(), std::strerror(error)),
          std::error_code(error, std::generic_category())};
}

// A name no other writer in this or another process uses at the same time.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  auto temporary = path;
  temporary.replace_filename(fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter++));
  return temporary;
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            const std::function<bool(int fd)>& fill) {
  const auto temporary = temporary_beside(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error("create", temporary, errno));

  std::expected<void, AtomicWriteError> result;
  if (!fill(fd)) result = std::unexpected(AtomicWriteError{AtomicWriteError::Kind::Aborted, {}, {}});
  if (::close(fd) != 0 && result) result = std::unexpected(os_error("close", temporary, errno));
  if (result && ::rename(temporary.c_str(), path.c_str()) != 0) {
    result = std::unexpected(os_error("rename", temporary, errno));
  }
  if (!result) ::unlink(temporary.c_str());
  return result;
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view contents) {
  int write_errno = 0;
  auto result = write_file_atomically(path, [&](int fd) {
    while (!contents.empty()) {
      ssize_t n = ::write(fd, contents.data(), contents.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_errno = n < 0 ? errno : EIO;
        return false;
      }
      contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  });
  if (!result && result.error().kind == AtomicWriteError::Kind::Aborted) {
    return std::unexpected(os_error("write", path, write_errno));
  }
  return result;
}

}  // namespace zur_common
