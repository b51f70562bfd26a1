#include "zur-common/read_whole_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace zur_common {
namespace {

constexpr std::size_t kChunkBytes = 65536;

// How long a FIFO without a writer waits for one that is starting: a writer
// already blocked in its own open is counted at once, so this only covers a
// process that has not reached its open yet.
constexpr int kWriterGraceMilliseconds = 500;

ReadFileError os_error(int error) {
  const std::error_code code(error, std::system_category());
  return ReadFileError{code, code.message()};
}

ReadFileError too_large(std::uint64_t limit) {
  return ReadFileError{std::error_code(EFBIG, std::system_category()), fmt::format("larger than {} bytes", limit)};
}

// Polls for `events`; returns what happened, none when the time ran out.
std::expected<short, ReadFileError> poll_for(int fd, int timeout_milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_milliseconds);
    if (ready >= 0) return ready == 0 ? short{0} : entry.revents;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

}  // namespace

std::expected<FileReader, ReadFileError> FileReader::open(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for good if none comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileReader reader(fd, false);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  // A directory opens for reading and fails only at its first read.
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error(EISDIR));
  reader.fifo_ = S_ISFIFO(info.st_mode);
  return reader;
}

std::optional<std::uint64_t> FileReader::regular_size() const {
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// An empty read of a FIFO means either that its writers have come and gone
// (the system then reports a hang-up) or that none has opened it yet.
std::expected<bool, ReadFileError> FileReader::fifo_ended() {
  auto events = poll_for(file_.get(), 0);
  if (!events) return std::unexpected(events.error());
  if (*events & POLLIN) return false;
  if (*events & POLLHUP) return true;
  if (!waited_for_writer_) {
    waited_for_writer_ = true;
    if (auto waited = poll_for(file_.get(), kWriterGraceMilliseconds); !waited) return std::unexpected(waited.error());
    return false;
  }
  return std::unexpected(
      ReadFileError{std::error_code(ENXIO, std::system_category()), "no process is writing the FIFO"});
}

template <class Bytes>
std::expected<void, ReadFileError> FileReader::read_into(std::uint64_t limit, Bytes& bytes) {
  if (bytes.size() >= limit) return {};
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, limit - bytes.size())));
  while (bytes.size() < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - bytes.size()));
    const ssize_t n = ::read(file_.get(), chunk.data(), want);
    if (n > 0) {
      writer_seen_ = true;
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    if (n == 0) {
      if (!fifo_ || writer_seen_) return {};
      auto ended = fifo_ended();
      if (!ended) return std::unexpected(ended.error());
      if (*ended) return {};
      continue;
    }
    if (errno == EINTR) continue;
    // A writer is there but has nothing yet: wait for it as a blocking read would.
    if (errno == EAGAIN) {
      writer_seen_ = true;
      if (auto ready = poll_for(file_.get(), -1); !ready) return std::unexpected(ready.error());
      continue;
    }
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<void, ReadFileError> FileReader::read_up_to(std::uint64_t limit, std::vector<std::uint8_t>& bytes) {
  return read_into(limit, bytes);
}

std::expected<void, ReadFileError> FileReader::read_up_to(std::uint64_t limit, std::string& text) {
  return read_into(limit, text);
}

namespace {

template <class Bytes>
std::expected<Bytes, ReadFileError> read_whole(const std::filesystem::path& path, std::uint64_t limit) {
  auto reader = FileReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  Bytes bytes;
  if (const auto size = reader->regular_size()) {
    if (*size > limit) return std::unexpected(too_large(limit));
    bytes.reserve(static_cast<std::size_t>(*size));
  }
  // One byte past the bound tells a longer file from one of exactly `limit` bytes.
  const std::uint64_t past = limit == kUnboundedRead ? limit : limit + 1;
  if (auto read = reader->read_up_to(past, bytes); !read) return std::unexpected(read.error());
  if (bytes.size() > limit) return std::unexpected(too_large(limit));
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ReadFileError> read_whole_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit) {
  return read_whole<std::vector<std::uint8_t>>(path, limit);
}

std::expected<std::string, ReadFileError> read_whole_text(const std::filesystem::path& path, std::uint64_t limit) {
  return read_whole<std::string>(path, limit);
}

}  // namespace zur_common
