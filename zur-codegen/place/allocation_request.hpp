// One contiguous SRAM range a tile's placement must find: the alias roots
// that live in it at their byte offsets, the roots whose memory elements it
// must avoid, its size, alignment, memory class and lifetime. An iterated
// request holds the blocks of a repeat input side by side; when its
// iterations must not share a memory element it carries a bank stride, and
// placed in the high region it then takes `bank_stride` bytes per member
// instead of `bytes` in all.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/mid/layout/memory_class.hpp"
#include "zur-codegen/place/shard_index.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::place {

struct AllocationRequest {
  // (root, byte offset from the range start); one member at 0 for an ordinary request.
  std::vector<std::pair<ShardIndex, std::uint32_t>> members;
  // May name a root more than once.
  std::vector<ShardIndex> conflicts;
  std::optional<std::uint32_t> bank_stride;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 0;
  mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Zur21Standard;

  friend bool operator==(const AllocationRequest&, const AllocationRequest&) = default;
};

// The element size of a memory class: 0x4000 bytes standard, 0x8000 interleaved.
std::uint32_t bank_size(mid::layout::MemoryClass memory_class);

void write_debug(zur_common::DebugWriter& w, const AllocationRequest& request);

}  // namespace zur_codegen::place
