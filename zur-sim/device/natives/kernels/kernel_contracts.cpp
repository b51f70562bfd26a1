/*
 * Checks where a kernel's operands lie in tile memory and reports the first broken rule as a
 * ContractViolation, or nullopt if there is none. Conflicts are judged by memory element, not by
 * byte: memory_element numbers the elements and share_memory_element compares the numbers two
 * ranges span.
 */
#include "zur-sim/device/natives/kernels/kernel_contracts.hpp"

#include <fmt/format.h>

#include "zur-sim/device/tile.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

constexpr std::uint32_t kStandardElementBytes = 0x4000;
constexpr std::uint32_t kInterleavedElementBytes = 0x8000;

// Needs a range of at least one byte; share_memory_element returns early for empty ones.
std::uint32_t last_byte(const MemoryRange& r) { return static_cast<std::uint32_t>(r.address + r.bytes - 1); }

}  // namespace

// Numbers go on from the standard region into the interleaved one, so they never fall as addresses
// rise, which the overlap test relies on.
std::uint32_t memory_element(std::uint32_t address) {
  if (address < kInterleavedMemoryBase) return address / kStandardElementBytes;
  return kInterleavedMemoryBase / kStandardElementBytes + (address - kInterleavedMemoryBase) / kInterleavedElementBytes;
}

// Ranges without a common byte can still share an element: below the interleaved base, 16 bytes at
// 0x4000 and 16 at 0x7ff0 both lie in element 1.
bool share_memory_element(const MemoryRange& a, const MemoryRange& b) {
  if (a.bytes == 0 || b.bytes == 0) return false;
  return memory_element(a.address) <= memory_element(last_byte(b)) &&
         memory_element(b.address) <= memory_element(last_byte(a));
}

std::optional<ContractViolation> check_operands(std::span<const MemoryRange> ranges, std::uint32_t alignment) {
  for (const MemoryRange& r : ranges) {
    if (r.address % alignment != 0) {
      return ContractViolation{zur_driver::TileException::InvalidMemoryAddress,
                               fmt::format("kernel operand {:#x} is not aligned to {} bytes", r.address, alignment)};
    }
    // The size is tested before the cast, so a count too large for 32 bits is refused instead of
    // being cut to a small one.
    if (r.bytes > TileMemory::kEnd || !TileMemory::contains(r.address, static_cast<std::uint32_t>(r.bytes))) {
      return ContractViolation{zur_driver::TileException::InvalidMemoryAddress,
                               fmt::format("kernel operand {:#x} of {} bytes leaves tile memory", r.address, r.bytes)};
    }
  }
  return std::nullopt;
}

std::optional<ContractViolation> check_distinct_elements(const MemoryRange& output, const MemoryRange& left) {
  if (!share_memory_element(output, left)) return std::nullopt;
  return ContractViolation{zur_driver::TileException::MemoryConflict,
                           fmt::format("GEMM output {:#x} shares a memory element with its left operand {:#x}",
                                       output.address, left.address)};
}

std::optional<ContractViolation> check_interleaved_weights(const MemoryRange& weights) {
  // The start alone decides, as the rest of the range lies above it.
  if (weights.address >= kInterleavedMemoryBase) return std::nullopt;
  return ContractViolation{zur_driver::TileException::InvalidMemoryAddress,
                           fmt::format("interleaved GEMM weights {:#x} lie below interleaved memory", weights.address)};
}

}  // namespace zur_sim::device::natives::kernels
