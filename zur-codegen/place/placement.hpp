// Where every shard of a program lives in its tile's SRAM: the address of
// every placed shard (alias shards share one; shards nothing touches have
// none) and, per tile, the parts of the usable ranges no placed storage
// occupies at any time. The host exchange aperture is never listed as free.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/memory/address_range.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::place {

struct Placement {
  std::map<low::graph::BlockValueId, std::uint32_t> addresses;
  // Index = tile; ascending, half-open.
  std::vector<std::vector<memory::AddressRange>> free_ranges;

  friend bool operator==(const Placement&, const Placement&) = default;
};

void write_debug(zur_common::DebugWriter& w, const Placement& placement);

}  // namespace zur_codegen::place
