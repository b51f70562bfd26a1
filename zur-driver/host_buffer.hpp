// An anonymous, private, read-write, pre-faulted memory mapping that host
// memory shared with the device lives in (the loader's transport buffer, the
// host session's page arena). Dropping it unmaps the whole length. Every page
// of it is filled at once, so a buffer the process has no room for is refused
// before it is mapped, rather than the kernel killing the process midway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "zur-driver/driver_error.hpp"

namespace zur_common {
struct ProcessMemory;
}

namespace zur_driver {

class HostBuffer {
 public:
  // Maps `length` zero-filled bytes; failure is `Io` "allocate pinned host buffer".
  // Throws zur_common::MemoryShortfall, naming the figures, when the
  // process's limits or its resident room (`memory`, read now when not
  // given) leave less than `length`.
  static std::expected<HostBuffer, DriverError> allocate(std::size_t length);
  static std::expected<HostBuffer, DriverError> allocate(std::size_t length, const zur_common::ProcessMemory& memory);

  HostBuffer(HostBuffer&& other) noexcept : data_(other.data_), length_(other.length_) { other.data_ = nullptr; }
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return length_; }
  std::uint64_t address() const { return reinterpret_cast<std::uintptr_t>(data_); }
  std::span<std::uint8_t> bytes() const { return {data_, length_}; }
  // Sets every byte to `value`, a block at a time side by side.
  void fill(std::uint8_t value) const;

 private:
  HostBuffer(std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

  std::uint8_t* data_;
  std::size_t length_;
};

}  // namespace zur_driver
