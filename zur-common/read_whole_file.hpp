// Reading a file whole into memory, never past a bound the caller sets and
// never waiting for good: a directory is refused when it is opened, not at its
// first read; a stream that goes on (/dev/zero) ends at the bound; a FIFO that
// no process writes is an error instead of a wait. The read buffer lives on
// the heap, since the program must run under a small stack limit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zur-common/file_descriptor.hpp"

namespace zur_common {

// Why a file could not be read: the system's error code and the reason in
// words, the text that follows "read {path}: " in a message. Callers name the
// path, in the form their layer's messages take.
struct ReadFileError {
  std::error_code code;
  std::string reason;

  const std::string& message() const { return reason; }
};

// No bound but the memory the process has.
inline constexpr std::uint64_t kUnboundedRead = std::numeric_limits<std::uint64_t>::max();

// An open file read in steps, each bounded by the caller, for formats whose
// header says how much more to read. A FIFO gets a short moment for a writer
// that is still starting (one already waiting in its own open counts at once);
// after that, a FIFO no process has open for writing ends the read with ENXIO,
// "no process is writing the FIFO". Once a writer is there, the reads wait for
// it as long as it keeps the FIFO open, as for any pipe.
class FileReader {
 public:
  // Errors: the system's, and EISDIR for a directory.
  static std::expected<FileReader, ReadFileError> open(const std::filesystem::path& path);

  // Appends to `bytes` until the file ends or `bytes` holds `limit` bytes;
  // grows with what arrives, never with what a size field promises.
  std::expected<void, ReadFileError> read_up_to(std::uint64_t limit, std::vector<std::uint8_t>& bytes);
  std::expected<void, ReadFileError> read_up_to(std::uint64_t limit, std::string& text);

  // The size of a regular file as the system knows it now; none for a stream.
  std::optional<std::uint64_t> regular_size() const;

 private:
  FileReader(int fd, bool fifo) : file_(fd), fifo_(fifo) {}

  template <class Bytes>
  std::expected<void, ReadFileError> read_into(std::uint64_t limit, Bytes& bytes);
  // After an empty read of a FIFO: whether it has really ended, or has no
  // writer at all.
  std::expected<bool, ReadFileError> fifo_ended();

  FileDescriptor file_;
  bool fifo_ = false;
  // A FIFO's writer has shown itself (data, or a read that had to wait).
  bool writer_seen_ = false;
  bool waited_for_writer_ = false;
};

// The whole file, at most `limit` bytes of it. A longer one is refused with
// EFBIG, "larger than {limit} bytes", before anything past the bound is read
// (at once where the system knows the size of a regular file).
std::expected<std::vector<std::uint8_t>, ReadFileError> read_whole_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit);
// The same as text.
std::expected<std::string, ReadFileError> read_whole_text(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace zur_common
