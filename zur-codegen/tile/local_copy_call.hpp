// Which runtime copy routine moves an on-tile copy, and with which argument
// words: the widest element the copy's offsets and length allow. Tile
// lowering calls it for every copy, candidate screening to tell whether a
// copy can run at all, and the runtime link to keep the routines used.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::tile {

struct LocalCopyCall {
  // A routine name of static storage.
  std::string_view routine;
  std::vector<std::uint32_t> arguments;

  friend bool operator==(const LocalCopyCall&, const LocalCopyCall&) = default;
};

// None for a copy no routine can move: an odd offset or length, no bytes,
// or a strided copy whose rows do not add up to its bytes.
std::optional<LocalCopyCall> local_copy_call(const low::copy::CopyOperation<low::graph::BlockValueId>& copy);

}  // namespace zur_codegen::tile
