// Identifiers of graph values, operations and value sequences: plain 32-bit
// numbers wrapped in their own types so they cannot be mixed up; totally
// ordered by the number, so they key ordered maps throughout the compiler.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::graph {

struct ValueId {
  std::uint32_t index = 0;
  friend auto operator<=>(const ValueId&, const ValueId&) = default;
};

struct OperationId {
  std::uint32_t index = 0;
  friend auto operator<=>(const OperationId&, const OperationId&) = default;
};

// Equal to the sequence's position in the graph's `sequences`.
struct ValueSequenceId {
  std::uint32_t index = 0;
  friend auto operator<=>(const ValueSequenceId&, const ValueSequenceId&) = default;
};

// `ValueId(7)`, `OperationId(0)`, `ValueSequenceId(0)`.
void write_debug(zur_common::DebugWriter& w, const ValueId& id);
void write_debug(zur_common::DebugWriter& w, const OperationId& id);
void write_debug(zur_common::DebugWriter& w, const ValueSequenceId& id);

}  // namespace zur_codegen::graph

template <>
struct std::hash<zur_codegen::graph::ValueId> {
  std::size_t operator()(const zur_codegen::graph::ValueId& id) const noexcept { return std::hash<std::uint32_t>{}(id.index); }
};
template <>
struct std::hash<zur_codegen::graph::OperationId> {
  std::size_t operator()(const zur_codegen::graph::OperationId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
template <>
struct std::hash<zur_codegen::graph::ValueSequenceId> {
  std::size_t operator()(const zur_codegen::graph::ValueSequenceId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.index);
  }
};
