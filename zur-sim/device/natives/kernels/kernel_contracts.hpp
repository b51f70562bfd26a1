// What a kernel demands of the memory it is handed, checked before it runs:
// operand alignment (32 bytes for GEMM, 8 for every other kernel), a GEMM
// output never sharing a memory element with its left operand, and
// interleaved weights read from interleaved memory. A broken contract stops
// the tile the way the device would, instead of computing from the wrong bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zur-driver/tile_exception.hpp"

namespace zur_sim::device::natives::kernels {

inline constexpr std::uint32_t kGemmAlignment = 32;
inline constexpr std::uint32_t kKernelAlignment = 8;
// Interleaved memory, and its 32 KiB memory elements, start here; below it
// the elements are 16 KiB.
inline constexpr std::uint32_t kInterleavedMemoryBase = 0x80000;

// A byte range of tile memory, [address, address + bytes).
struct MemoryRange {
  std::uint32_t address = 0;
  std::uint64_t bytes = 0;
};

struct ContractViolation {
  zur_driver::TileException exception = zur_driver::TileException::None;
  std::string reason;
};

// The memory element holding `address`, numbered from 0 at address 0.
std::uint32_t memory_element(std::uint32_t address);
// Whether two non-empty ranges touch a common memory element.
bool share_memory_element(const MemoryRange& a, const MemoryRange& b);

// Every range must start on `alignment` and lie inside tile memory:
// InvalidMemoryAddress otherwise.
std::optional<ContractViolation> check_operands(std::span<const MemoryRange> ranges, std::uint32_t alignment);
// MemoryConflict when the output shares a memory element with the left operand.
std::optional<ContractViolation> check_distinct_elements(const MemoryRange& output, const MemoryRange& left);
// InvalidMemoryAddress when interleaved weights start below interleaved memory.
std::optional<ContractViolation> check_interleaved_weights(const MemoryRange& weights);

}  // namespace zur_sim::device::natives::kernels
