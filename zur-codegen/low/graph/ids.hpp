// Identifiers of the tile graph's tables: shards, exchange phases and on-tile
// copies. Each is the entry's index in its table, handed out by appending to a
// table that never shrinks while the graph is built, so an id stays valid for
// the life of the graph. Kernel runs are named by a plain 32-bit index.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

// Index into `TileGraph::values`; totally ordered, so it keys ordered maps.
struct BlockValueId {
  std::uint32_t index = 0;
  friend auto operator<=>(const BlockValueId&, const BlockValueId&) = default;
};

// Index into `TileGraph::exchange_phases`.
struct ExchangePhaseId {
  std::uint32_t index = 0;
  friend auto operator<=>(const ExchangePhaseId&, const ExchangePhaseId&) = default;
};

// Index into `TileGraph::copies`.
struct LocalCopyId {
  std::uint32_t index = 0;
  friend auto operator<=>(const LocalCopyId&, const LocalCopyId&) = default;
};

// `BlockValueId(7)`, `ExchangePhaseId(7)`, `LocalCopyId(7)`.
void write_debug(zur_common::DebugWriter& w, const BlockValueId& id);
void write_debug(zur_common::DebugWriter& w, const ExchangePhaseId& id);
void write_debug(zur_common::DebugWriter& w, const LocalCopyId& id);

}  // namespace zur_codegen::low::graph

template <>
struct std::hash<zur_codegen::low::graph::BlockValueId> {
  std::size_t operator()(const zur_codegen::low::graph::BlockValueId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
template <>
struct std::hash<zur_codegen::low::graph::ExchangePhaseId> {
  std::size_t operator()(const zur_codegen::low::graph::ExchangePhaseId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
template <>
struct std::hash<zur_codegen::low::graph::LocalCopyId> {
  std::size_t operator()(const zur_codegen::low::graph::LocalCopyId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
