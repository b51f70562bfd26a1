#include "zur-driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>

namespace zur_driver {

std::expected<HostBuffer, DriverError> HostBuffer::allocate(std::size_t length) {
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) return std::unexpected(DriverError::io("allocate pinned host buffer", errno));
  return HostBuffer(static_cast<std::uint8_t*>(data), length);
}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, length_);
    data_ = other.data_;
    length_ = other.length_;
    other.data_ = nullptr;
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) ::munmap(data_, length_);
}

}  // namespace zur_driver
