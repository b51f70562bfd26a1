#include "zur-common/atomic_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "zur-common/file_descriptor.hpp"
#include "zur-common/temporary_file.hpp"

namespace zur_common {
namespace {

namespace fs = std::filesystem;

// Every error names the path the caller gave, never the temporary file or the
// end of a symlink chain: that is the name the user knows.
AtomicWriteError io_error(std::string_view step, const fs::path& path, std::string reason, std::error_code code) {
  return {AtomicWriteError::Kind::Io, fmt::format("{} {}: {}", step, path.string(), reason), code, std::move(reason)};
}

AtomicWriteError os_error(std::string_view step, const fs::path& path, int error) {
  return io_error(step, path, std::strerror(error), std::error_code(error, std::generic_category()));
}

// Names taken by someone else before a fresh one is found: each is a new
// random draw, so only a directory filled with planted names exhausts them.
constexpr int kTemporaryAttempts = 16;

// A number another user cannot foresee, so that a name planted beside the
// target (a link to one of the runner's files, say) is a guess that misses.
std::uint32_t unforeseeable() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  static std::atomic<std::uint32_t> counter{0};
  return counter++;
}

// ".<name>.<pid>.<n>.tmp", with `n` drawn at random: by its form a later
// write of the same file tells a dead writer's leftover.
fs::path temporary_beside(const fs::path& path) {
  auto temporary = path;
  temporary.replace_filename(temporary_name(path.filename().native(), ::getpid(), unforeseeable()));
  return temporary;
}

// A file only this call made: never one found in place, never through a link,
// and never writable by others, whatever the umask.
std::expected<std::pair<int, fs::path>, AtomicWriteError> create_temporary(const fs::path& path,
                                                                            const fs::path& target,
                                                                            mode_t mode) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kTemporaryAttempts && error == EEXIST; ++attempt) {
    auto temporary = temporary_beside(target);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, std::move(temporary)};
    error = errno;
  }
  return std::unexpected(os_error("create", path, error));
}

// What an earlier write of the same file left when its process was ended
// between creating the temporary and renaming it (a signal, a crash) is
// removed: the runner's own files only, so that in a shared directory
// another user's stay. Best effort: a directory the runner may write to but
// not list keeps them.
void remove_leftovers(const OutputDestination& destination) {
  const FileDescriptor directory(::open(destination.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) return;
  remove_gone_writers_temporaries(directory.get(),
                                  Leftovers{.target = destination.path.filename().native(), .runners_only = true});
}

// Whole or not at all: a fresh temporary beside the file, filled, flushed to
// disk and renamed over it, so neither a failure nor a crash after the rename
// leaves half a file.
std::expected<void, AtomicWriteError> replace_through_temporary(const fs::path& path,
                                                                const OutputDestination& destination,
                                                                const std::function<bool(int fd)>& fill) {
  const fs::path& target = destination.path;
  struct stat directory {};
  if (::stat(destination.directory.c_str(), &directory) != 0) return std::unexpected(os_error("create", path, errno));
  remove_leftovers(destination);
  auto created = create_temporary(path, target, creation_mode(directory, Made::File));
  if (!created) return std::unexpected(created.error());
  const auto [fd, temporary] = std::move(*created);

  std::expected<void, AtomicWriteError> result;
  // The replacement is as private (or as open) as the file the user made;
  // a file of another user's, planted in a shared directory, lends it nothing.
  const bool keeps_mode =
      destination.kind == OutputDestination::Kind::Regular && destination.owner == ::geteuid();
  if (keeps_mode && ::fchmod(fd, destination.permissions) != 0) {
    result = std::unexpected(os_error("create", path, errno));
  }
  if (result && !fill(fd)) result = std::unexpected(AtomicWriteError{AtomicWriteError::Kind::Aborted, {}, {}, {}});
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
// The open never waits: a FIFO nobody reads ends the write with an error
// naming it instead of holding the run until some process opens it.
std::expected<void, AtomicWriteError> write_in_place(const fs::path& path, const fs::path& target,
                                                     const std::function<bool(int fd)>& fill) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    if (error == ENXIO && ::lstat(target.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
      return std::unexpected(io_error("create", path, "no process is reading the FIFO",
                                      std::error_code(error, std::generic_category())));
    }
    return std::unexpected(os_error("create", path, error));
  }
  // The bytes themselves are written as to any file, waiting for the reader.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error("create", path, error));
  }
  std::expected<void, AtomicWriteError> result;
  if (!fill(fd)) result = std::unexpected(AtomicWriteError{AtomicWriteError::Kind::Aborted, {}, {}, {}});
  if (::close(fd) != 0 && result) result = std::unexpected(os_error("close", path, errno));
  return result;
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& path,
                                                            const std::function<bool(int fd)>& fill, Streams streams) {
  auto destination = output_destination(path, streams);
  if (!destination) {
    return std::unexpected(io_error("create", path, destination.error().reason, destination.error().code));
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
