#include "zur-common/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zur_common {
namespace {

namespace fs = std::filesystem;

// Every error names the path the caller gave, never the temporary file or the
// end of a symlink chain: that is the name the user knows.
AtomicWriteError os_error(std::string_view step, const fs::path& path, int error) {
  return {AtomicWriteError::Kind::Io, fmt::format("{} {}: {}", step, path.string(), std::strerror(error)),
          std::error_code(error, std::generic_category())};
}

// A name no other writer in this or another process uses at the same time.
fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  auto temporary = path;
  temporary.replace_filename(fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter++));
  return temporary;
}

// Whole or not at all: a fresh temporary beside the file, filled, flushed to
// disk and renamed over it, so neither a failure nor a crash after the rename
// leaves half a file.
std::expected<void, AtomicWriteError> replace_through_temporary(const fs::path& path,
                                                                const OutputDestination& destination,
                                                                const std::function<bool(int fd)>& fill) {
  const fs::path& target = destination.path;
  const auto temporary = temporary_beside(target);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error("create", path, errno));

  std::expected<void, AtomicWriteError> result;
  // The replacement is as private (or as open) as the file the user made;
  // a file of another user's, planted in a shared directory, lends it nothing.
  const bool keeps_mode =
      destination.kind == OutputDestination::Kind::Regular && destination.owner == ::geteuid();
  if (keeps_mode && ::fchmod(fd, destination.permissions) != 0) {
    result = std::unexpected(os_error("create", path, errno));
  }
  if (result && !fill(fd)) result = std::unexpected(AtomicWriteError{AtomicWriteError::Kind::Aborted, {}, {}});
  if (result && ::fsync(fd) != 0) result = std::unexpected(os_error("sync", path, errno));
  if (::close(fd) != 0 && result) result = std::unexpected(os_error("close", path, errno));
  if (result && ::rename(temporary.c_str(), target.c_str()) != 0) {
    result = std::unexpected(os_error("rename", path, errno));
  }
  if (!result) ::unlink(temporary.c_str());
  return result;
}

// A FIFO or character device cannot be replaced by a file: its reader or
// driver takes the bytes as they come. The walk left no symlink to follow.
std::expected<void, AtomicWriteError> write_in_place(const fs::path& path, const fs::path& target,
                                                     const std::function<bool(int fd)>& fill) {
  int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("create", path, errno));
  std::expected<void, AtomicWriteError> result;
  if (!fill(fd)) result = std::unexpected(AtomicWriteError{AtomicWriteError::Kind::Aborted, {}, {}});
  if (::close(fd) != 0 && result) result = std::unexpected(os_error("close", path, errno));
  return result;
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& path,
                                                            const std::function<bool(int fd)>& fill, Streams streams) {
  auto destination = output_destination(path, streams);
  if (!destination) {
    return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::Io,
                                            fmt::format("create {}: {}", path.string(), destination.error().reason),
                                            destination.error().code});
  }
  if (destination->kind == OutputDestination::Kind::Stream) return write_in_place(path, destination->path, fill);
  return replace_through_temporary(path, *destination, fill);
}

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& path, std::string_view contents,
                                                            Streams streams) {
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
  }, streams);
  if (!result && result.error().kind == AtomicWriteError::Kind::Aborted) {
    return std::unexpected(os_error("write", path, write_errno));
  }
  return result;
}

}  // namespace zur_common
