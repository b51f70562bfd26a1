// One regular run of rows that a copy writes into its destination shard:
// `count` rows of `length` bytes, `stride` bytes apart, the first at
// `offset`. The exchange-table estimates are built from these runs.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::estimate::geometry {

struct ReceiveRows {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t count = 0;
  std::uint32_t stride = 0;

  friend bool operator==(const ReceiveRows&, const ReceiveRows&) = default;
};

// `ReceiveRows { offset: 0, length: 64, count: 4, stride: 128 }`.
void write_debug(zur_common::DebugWriter& w, const ReceiveRows& rows);

}  // namespace zur_codegen::estimate::geometry
