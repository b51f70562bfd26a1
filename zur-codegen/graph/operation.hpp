// One operation of a compute graph or of a repeat body: its id, the values it
// reads, the values it defines and its kind. A repeat owns its body region,
// whose operations draw their identifiers from the same graph counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "zur-codegen/graph/attention_options.hpp"
#include "zur-codegen/graph/axis_slice.hpp"
#include "zur-codegen/graph/gemm_options.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::graph {

struct Operation;

// The body of a repeat.
struct Region {
  // Fresh ids: one per carried value, then per invariant value, then per iterated sequence.
  std::vector<ValueId> arguments;
  std::vector<Operation> operations;
  // One per carried value, each a value of the body.
  std::vector<ValueId> yields;
  // Every argument and every value defined in the body.
  std::map<ValueId, TensorShape> value_shapes;
};

// A counted loop: the body runs `count` times; carried arguments start as the
// carried inputs and then hold the previous iteration's yields; invariant
// arguments hold the same values every time; the argument of an iterated
// sequence holds entry i in iteration i. Results are the last yields.
struct Repeat {
  std::uint32_t count = 1;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  // Named by id only; not among the operation's inputs.
  std::vector<ValueSequenceId> iterated_inputs;
  Region body;
};

// Operation kinds without a payload.
struct Gelu {};
struct LayerNorm {};
struct Add {};

// Inputs by position: Gemm (left, right), Gelu (x), LayerNorm (x, scale, bias),
// Add (left, right), View (x), Slice (x), FlashAttention (query, key, value),
// Repeat (carried values, then invariant values). Every kind but Repeat has one result.
struct OperationKind {
  std::variant<GemmOptions, Gelu, LayerNorm, Add, view::AxisFactorView, AxisSlice, AttentionOptions, Repeat> value;
};

struct Operation {
  OperationId id;
  std::vector<ValueId> inputs;
  std::vector<ValueId> results;
  OperationKind kind;
};

// `Gemm(GemmOptions { .. })`, `Gelu`, `View(AxisFactorView { .. })`, `Repeat(Repeat { .. })`, ...
void write_debug(zur_common::DebugWriter& w, const OperationKind& kind);
void write_debug(zur_common::DebugWriter& w, const Operation& operation);
void write_debug(zur_common::DebugWriter& w, const Region& region);
void write_debug(zur_common::DebugWriter& w, const Repeat& repeat);

}  // namespace zur_codegen::graph
