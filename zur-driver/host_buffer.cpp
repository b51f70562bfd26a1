#include "zur-driver/host_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zur-common/memory_shortfall.hpp"
#include "zur-common/parallel.hpp"
#include "zur-common/process_memory.hpp"

namespace zur_driver {
namespace {

// Runs `f` over the blocks of `bytes` side by side: 2 MiB blocks aligned to
// their address, each one page of a huge-page mapping.
template <class F>
void for_each_block(std::span<std::uint8_t> bytes, F f) {
  constexpr std::uintptr_t kBlock = std::uintptr_t{2} << 20;
  const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
  const auto end = first + bytes.size();
  const std::size_t blocks = bytes.empty() ? 0 : ((end - 1) / kBlock) - (first / kBlock) + 1;
  zur_common::parallel_map(blocks, [&](std::size_t i) {
    const std::uintptr_t begin = std::max(first, (first / kBlock + i) * kBlock);
    const std::uintptr_t stop = std::min(end, (first / kBlock + i + 1) * kBlock);
    f(bytes.subspan(begin - first, stop - begin));
  });
}

}  // namespace

std::expected<HostBuffer, DriverError> HostBuffer::allocate(std::size_t length) {
  return allocate(length, zur_common::read_resident_memory());
}

std::expected<HostBuffer, DriverError> HostBuffer::allocate(std::size_t length,
                                                            const zur_common::ProcessMemory& memory) {
  if (auto left = zur_common::mapping_shortfall(length, memory)) {
    throw zur_common::MemoryShortfall(fmt::format("a pinned host buffer needs {} of address space, but {}",
                                                  zur_common::memory_amount(length), *left));
  }
  if (auto left = zur_common::resident_shortfall(length, memory)) {
    throw zur_common::MemoryShortfall(
        fmt::format("a pinned host buffer needs {}, but {}", zur_common::memory_amount(length), *left));
  }
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return std::unexpected(DriverError::io("allocate pinned host buffer", errno));
  HostBuffer buffer(static_cast<std::uint8_t*>(data), length);
  // Huge pages where the kernel has them: the buffer is populated whole
  // anyway, and the kernel then hands out, pins and frees a few large pages
  // instead of thousands of small ones. The pages are populated a block at a
  // time side by side, the kernel zeroing them on several threads.
  ::madvise(data, length, MADV_HUGEPAGE);
  for_each_block(buffer.bytes(), [](std::span<std::uint8_t> block) {
    if (::madvise(block.data(), block.size(), MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
      // A kernel without the advice: populate by touching every page.
      const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      for (std::size_t at = 0; at < block.size(); at += page) static_cast<volatile std::uint8_t*>(block.data())[at] = 0;
    }
  });
  return buffer;
}

void HostBuffer::fill(std::uint8_t value) const {
  for_each_block(bytes(), [value](std::span<std::uint8_t> block) { std::memset(block.data(), value, block.size()); });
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
