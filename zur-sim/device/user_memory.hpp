// How the simulated kernel side reaches the memory of the process that drives
// it, the way a kernel driver reaches user memory: every copy goes through a
// fault-checked system call, so an address range that is not mapped (or not
// accessible) in this process is answered with EFAULT instead of being
// dereferenced.
#pragma once

#include <cstdint>
#include <span>

namespace zur_sim::device {

// Copies `out.size()` bytes from user address `address`; 0 or EFAULT.
int copy_from_user(std::span<std::uint8_t> out, std::uint64_t address);
// Copies `bytes` to user address `address`; 0 or EFAULT.
int copy_to_user(std::uint64_t address, std::span<const std::uint8_t> bytes);
// Whether every page of [address, address + length) is mapped in this process,
// as a kernel driver checks a host buffer before pinning it; 0 or EFAULT.
int check_user_range(std::uint64_t address, std::uint64_t length);

// A whole record copied in from user memory.
template <class T>
int copy_record_from_user(T& out, std::uint64_t address) {
  return copy_from_user(std::span(reinterpret_cast<std::uint8_t*>(&out), sizeof out), address);
}

}  // namespace zur_sim::device
