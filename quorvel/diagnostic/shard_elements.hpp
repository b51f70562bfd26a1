// Which logical elements one shard of a tensor holds and at which byte of the
// shard's storage each lies: the inverse of the shard's storage order, used to
// pack host values into binding images and to read device results back.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quorvel/diagnostic/diagnostic_tensor.hpp"
#include "zur-common/error.hpp"

namespace quorvel::diagnostic {

struct ShardElement {
  // Row-major index into the tensor's shape.
  std::uint64_t index = 0;
  // Byte offset inside the shard's storage.
  std::uint32_t offset = 0;

  friend bool operator==(const ShardElement&, const ShardElement&) = default;
};

// Every logical element of the shard (padding excluded), in ascending offset
// order. The storage geometry's errors pass through unchanged.
std::expected<std::vector<ShardElement>, zur_common::Error> shard_elements(const DiagnosticTensor& tensor,
                                                                           const DiagnosticShard& shard);

}  // namespace quorvel::diagnostic
