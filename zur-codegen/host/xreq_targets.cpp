#include "zur-codegen/host/xreq_targets.hpp"

namespace zur_codegen::host {

std::vector<std::uint16_t> xreq_targets(std::span<const Transfer> transfers, std::uint16_t tile) {
  std::vector<std::uint16_t> targets;
  // Most tiles issue no request at all: skip the walk for them.
  if (exchange_request_tile(tile) != tile) return targets;
  for (const Transfer& t : transfers) {
    if (exchange_request_tile(t.tile) == tile) targets.push_back(t.tile);
  }
  return targets;
}

}  // namespace zur_codegen::host
