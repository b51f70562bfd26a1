#include "zur-common/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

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

// Where the path leads and what is there.
struct Destination {
  fs::path path;  // `path` with every symlink of its last component followed
  bool regular_or_absent = true;
};

// Follows symlinks as opening the path would, so that a link is written
// through, never replaced by a file of its own.
std::expected<Destination, int> destination_of(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return Destination{at, true};
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return Destination{at, S_ISREG(st.st_mode)};
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) == target.size()) return std::unexpected(ENAMETOOLONG);
    const fs::path next(std::string(target.data(), static_cast<std::size_t>(n)));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

// Whole or not at all: a fresh temporary beside the file, filled, flushed to
// disk and renamed over it, so neither a failure nor a crash after the rename
// leaves half a file.
std::expected<void, AtomicWriteError> replace_through_temporary(const fs::path& path, const fs::path& target,
                                                                const std::function<bool(int fd)>& fill) {
  const auto temporary = temporary_beside(target);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error("create", path, errno));

  std::expected<void, AtomicWriteError> result;
  if (!fill(fd)) result = std::unexpected(AtomicWriteError{AtomicWriteError::Kind::Aborted, {}, {}});
  if (result && ::fsync(fd) != 0) result = std::unexpected(os_error("sync", path, errno));
  if (::close(fd) != 0 && result) result = std::unexpected(os_error("close", path, errno));
  if (result && ::rename(temporary.c_str(), target.c_str()) != 0) {
    result = std::unexpected(os_error("rename", path, errno));
  }
  if (!result) ::unlink(temporary.c_str());
  return result;
}

// A device, a FIFO or anything else that is not a regular file cannot be
// replaced by one: it is opened and truncated like any other program would.
std::expected<void, AtomicWriteError> write_in_place(const fs::path& path, const fs::path& target,
                                                     const std::function<bool(int fd)>& fill) {
  int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("create", path, errno));
  std::expected<void, AtomicWriteError> result;
  if (!fill(fd)) result = std::unexpected(AtomicWriteError{AtomicWriteError::Kind::Aborted, {}, {}});
  if (::close(fd) != 0 && result) result = std::unexpected(os_error("close", path, errno));
  return result;
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& path,
                                                            const std::function<bool(int fd)>& fill) {
  auto destination = destination_of(path);
  if (!destination) return std::unexpected(os_error("create", path, destination.error()));
  if (!destination->regular_or_absent) return write_in_place(path, destination->path, fill);
  return replace_through_temporary(path, destination->path, fill);
}

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& path, std::string_view contents) {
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
