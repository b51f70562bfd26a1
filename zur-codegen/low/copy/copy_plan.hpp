// The plan of a layout or precision conversion into one destination shard:
// the destination byte ranges no mapping writes, which must be zeroed, and
// the staging buffer when the conversion goes through one. Cached and shared
// by reference count once built.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/low/copy/copy_staging.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::copy {

struct CopyPlan {
  // (byte offset, byte length), ascending and non-overlapping.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> clears;
  std::optional<CopyStaging> staging;

  friend bool operator==(const CopyPlan&, const CopyPlan&) = default;
};

// `CopyPlan { clears: [(48, 52)], staging: None }`.
void write_debug(zur_common::DebugWriter& w, const CopyPlan& plan);

}  // namespace zur_codegen::low::copy
