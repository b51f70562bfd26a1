#include "zur-elf/file_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zur_elf {

std::expected<std::vector<std::uint8_t>, ElfError> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ElfError::io_errno(errno));
  std::vector<std::uint8_t> bytes;
  // On the heap: the program must start under a small stack limit.
  std::vector<std::uint8_t> buffer(65536);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(ElfError::io_errno(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer.data(), buffer.data() + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace zur_elf
