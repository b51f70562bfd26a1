// What a storage needs of its placement: the byte alignment of its start (0
// for none) and the bytes kernels may touch past its end. Requirements of one
// shard, and of the shards of one alias group, merge field by field by
// taking the larger value.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::place {

struct Requirement {
  std::uint32_t alignment = 0;
  std::uint32_t access_tail_bytes = 0;

  friend bool operator==(const Requirement&, const Requirement&) = default;
};

Requirement merge(const Requirement& a, const Requirement& b);

void write_debug(zur_common::DebugWriter& w, const Requirement& requirement);

}  // namespace zur_codegen::place
