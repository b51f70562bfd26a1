/*
 * Accumulates loads in two dense vectors indexed by tile, one per direction, and reduces them to
 * the one byte figure that exchange pricing reads.
 */
#include "zur-codegen/estimate/cycles/exchange_endpoint_traffic.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::cycles {

namespace {

void add_load(std::vector<EndpointLoad>& list, std::uint16_t tile, std::uint64_t bytes, std::uint64_t pieces) {
  // A zero load must not grow the list: the defaulted equality compares the vectors' lengths too,
  // so trailing (0, 0) entries would make equal traffic compare unequal.
  if (bytes == 0 && pieces == 0) return;
  if (list.size() <= tile) list.resize(std::size_t{tile} + 1, EndpointLoad{0, 0});
  EndpointLoad& entry = list[tile];
  entry.first = zur_common::saturating_add(entry.first, bytes);
  entry.second = zur_common::saturating_add(entry.second, pieces);
}

std::uint64_t largest_bytes(const std::vector<EndpointLoad>& list) {
  std::uint64_t largest = 0;
  for (const EndpointLoad& entry : list) largest = std::max(largest, entry.first);
  return largest;
}

}  // namespace

void ExchangeEndpointTraffic::add_incoming(std::uint16_t tile, std::uint64_t bytes, std::uint64_t pieces) {
  add_load(incoming, tile, bytes, pieces);
}

void ExchangeEndpointTraffic::add_outgoing(std::uint16_t tile, std::uint64_t bytes, std::uint64_t pieces) {
  add_load(outgoing, tile, bytes, pieces);
}

std::uint64_t ExchangeEndpointTraffic::busiest_bytes() const {
  // The two directions are compared, not added: a tile that sends 100 bytes and receives 80 counts
  // as 100.
  return std::max(largest_bytes(outgoing), largest_bytes(incoming));
}

void write_debug(zur_common::DebugWriter& w, const ExchangeEndpointTraffic& traffic) {
  w.record("ExchangeEndpointTraffic").field("outgoing", traffic.outgoing).field("incoming", traffic.incoming).finish();
}

}  // namespace zur_codegen::estimate::cycles
