// An open operating-system file descriptor owned by its holder and closed when
// the holder goes away, on every path out: how a caller hands a file over to
// the package reader, and how a lock, a directory or a pipe end is held.
#pragma once

namespace zur_common {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() noexcept;
  // Closes the descriptor now, holding none.
  void reset() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace zur_common
