/*
 * Runs a list of graph operations on host tensors, with the value map as the channel between them:
 * each operation reads its operands there, and its results are stored before the next one starts.
 * compute_results picks the operator for the operation's kind, and evaluate_operations rounds and
 * stores what comes back. A repeat leads through repeat_values back into evaluate_operations with
 * a new map for each iteration, so nested repeats recurse. The list must be ordered so that every
 * operand is stored before its use. An operator error passes out through all levels of nesting.
 */
#include "quorvel/diagnostic/evaluate_operations.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvel/diagnostic/broadcast.hpp"
#include "quorvel/diagnostic/reference_operators.hpp"
#include "quorvel/diagnostic/round_to_precision.hpp"

namespace quorvel::diagnostic {
namespace {

namespace graph = zur_codegen::graph;
using zur_common::Error;
using Results = std::expected<std::vector<HostTensor>, Error>;

// Returns a reference into the map, so no tensor is copied; it holds as long as that entry is
// neither erased nor overwritten.
const HostTensor& operand(const HostValueMap& values, const graph::Operation& operation, std::size_t position) {
  ZUR_ASSERT(position < operation.inputs.size(), "an operation has every operand its kind reads");
  const auto found = values.find(operation.inputs[position]);
  ZUR_ASSERT(found != values.end(), "every operand is evaluated before its use");
  return found->second;
}

// Wraps a one-tensor operator's outcome as the result list that compute_results returns for every
// kind.
Results single(std::expected<HostTensor, Error> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return std::vector<HostTensor>{std::move(*result)};
}

Results compute_results(const graph::Operation& operation, const graph::ComputeGraph& graph, const HostValueMap& values,
                        const ValuePrecisions& value_precisions, const MultiplyPrecisions& multiply_precisions) {
  return std::visit(
      [&](const auto& kind) -> Results {
        using Kind = std::decay_t<decltype(kind)>;
        const auto in = [&](std::size_t position) -> const HostTensor& { return operand(values, operation, position); };
        if constexpr (std::is_same_v<Kind, graph::GemmOptions>) {
          std::optional<zur_codegen::mid::layout::Precision> multiply;
          // An operation without an entry leaves multiply empty. Body operations keep their id
          // across iterations, so one entry covers every pass of a repeat.
          if (const auto found = multiply_precisions.find(operation.id); found != multiply_precisions.end()) {
            multiply = found->second;
          }
          return single(gemm(kind, in(0), in(1), multiply));
        } else if constexpr (std::is_same_v<Kind, graph::Gelu>) {
          return single(gelu(in(0)));
        } else if constexpr (std::is_same_v<Kind, graph::LayerNorm>) {
          return single(layer_norm(in(0), in(1), in(2)));
        } else if constexpr (std::is_same_v<Kind, graph::Add>) {
          return single(add(in(0), in(1)));
        } else if constexpr (std::is_same_v<Kind, graph::view::AxisFactorView>) {
          return single(view(kind, in(0)));
        } else if constexpr (std::is_same_v<Kind, graph::AxisSlice>) {
          return single(slice(kind, in(0)));
        } else if constexpr (std::is_same_v<Kind, graph::AttentionOptions>) {
          return single(flash_attention(kind, in(0), in(1), in(2)));
        } else {
          // The last branch is fixed to Repeat, so a new kind without a branch above fails to
          // compile instead of being run as a repeat.
          static_assert(std::is_same_v<Kind, graph::Repeat>);
          return repeat_values(operation, kind, graph, values, value_precisions, multiply_precisions);
        }
      },
      operation.kind.value);
}

}  // namespace

std::expected<void, Error> evaluate_operations(std::span<const graph::Operation> operations,
                                               const graph::ComputeGraph& graph, HostValueMap& values,
                                               const ValuePrecisions& value_precisions,
                                               const MultiplyPrecisions& multiply_precisions) {
  for (const graph::Operation& operation : operations) {
    auto results = compute_results(operation, graph, values, value_precisions, multiply_precisions);
    if (!results) return std::unexpected(std::move(results).error());
    // Results pair with ids by position, up to the end of the shorter list.
    const std::size_t paired = std::min(operation.results.size(), results->size());
    for (std::size_t i = 0; i < paired; ++i) {
      HostTensor& tensor = (*results)[i];
      const graph::ValueId id = operation.results[i];
      if (const auto precision = value_precisions.find(id); precision != value_precisions.end()) {
        // Rounded before it is stored, so later operations compute with the reduced value.
        for (float& v : tensor.values) v = round_to_precision(v, precision->second);
      }
      values.insert_or_assign(id, std::move(tensor));
    }
  }
  return {};
}

std::expected<std::vector<HostTensor>, Error> repeat_values(const graph::Operation& operation,
                                                            const graph::Repeat& repeat,
                                                            const graph::ComputeGraph& graph,
                                                            const HostValueMap& values,
                                                            const ValuePrecisions& value_precisions,
                                                            const MultiplyPrecisions& multiply_precisions) {
  const std::size_t c = repeat.carried_inputs;
  const std::size_t v = repeat.invariant_inputs;
  std::vector<HostTensor> carried;
  std::vector<HostTensor> invariant;
  for (std::size_t k = 0; k < c; ++k) carried.push_back(operand(values, operation, k));
  for (std::size_t k = 0; k < v; ++k) invariant.push_back(operand(values, operation, c + k));
  // Body arguments come in three groups: c carried, v invariant, then the iterated ones. With c =
  // 1 and v = 2, argument 0 is carried, 1 and 2 are invariant, and 3 takes iterated input j = 3 -
  // 1 - 2 = 0.
  const std::vector<graph::ValueId>& arguments = repeat.body.arguments;
  for (std::uint32_t i = 0; i < repeat.count; ++i) {
    // Starts empty, so body operations see only the bound arguments and the results of their own
    // iteration; a result reaches the next iteration only as a yield.
    HostValueMap body;
    for (std::size_t a = 0; a < arguments.size(); ++a) {
      if (a < c) {
        if (a >= carried.size()) break;
        body.insert_or_assign(arguments[a], carried[a]);
      } else if (a < c + v) {
        if (a - c >= invariant.size()) break;
        body.insert_or_assign(arguments[a], invariant[a - c]);
      } else {
        const std::size_t j = a - c - v;
        if (j >= repeat.iterated_inputs.size()) break;
        const graph::ValueSequenceId sequence = repeat.iterated_inputs[j];
        ZUR_ASSERT(sequence.index < graph.sequences.size() && i < graph.sequences[sequence.index].values.size(),
                   "an iterated sequence has an entry for every iteration");
        // Looked up in the enclosing map, not in body. For a nested repeat that is the outer
        // body's map, which must then hold the sequence entries itself.
        const auto entry = values.find(graph.sequences[sequence.index].values[i]);
        ZUR_ASSERT(entry != values.end(), "every sequence entry is evaluated before the repeat");
        body.insert_or_assign(arguments[a], entry->second);
      }
    }
    auto evaluated = evaluate_operations(repeat.body.operations, graph, body, value_precisions, multiply_precisions);
    if (!evaluated) return std::unexpected(std::move(evaluated).error());
    std::vector<HostTensor> next;
    next.reserve(repeat.body.yields.size());
    for (const graph::ValueId yield : repeat.body.yields) {
      const auto found = body.find(yield);
      ZUR_ASSERT(found != body.end(), "every yield is an argument or a result of its body");
      next.push_back(found->second);  // copied: two yields may name the same value
    }
    // The order of the yields decides which argument each one feeds: yield 0 becomes argument 0 of
    // the next iteration, or result 0 after the last.
    carried = std::move(next);
  }
  return carried;
}

}  // namespace quorvel::diagnostic
