/*
 * Walks operations in order and records for each GEMM the precision found for its second input. At
 * a repeat it first gives precisions to the body's arguments, then walks the body with the same
 * two maps, so nested repeats work the same way. `calibrated` thus grows during the walk, and the
 * caller must have put the weights' precisions in it beforehand.
 */
#include "quorvel/reference_fixture/visit_calibration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "zur-common/debug.hpp"

namespace quorvel::reference_fixture {

namespace {

namespace graph = zur_codegen::graph;
using zur_common::Error;

// Body arguments: the carried and invariant ones take the precision of the
// input feeding them, each iterated one the precision its whole sequence shares.
std::expected<void, Error> calibrate_repeat_arguments(const graph::ComputeGraph& g, const graph::Operation& operation,
                                                      const graph::Repeat& repeat, CalibratedValues& calibrated) {
  const auto& arguments = repeat.body.arguments;
  // Operation inputs and body arguments are paired by position, up to the shorter list; an input
  // without a precision passes nothing on.
  for (std::size_t i = 0; i < std::min(operation.inputs.size(), arguments.size()); ++i) {
    if (const auto found = calibrated.find(operation.inputs[i]); found != calibrated.end()) {
      const auto precision = found->second;
      calibrated.insert_or_assign(arguments[i], precision);
    }
  }
  // Iterated arguments follow the carried and invariant ones. With 1 carried, 2 invariant and 5
  // arguments, `before` is 3 and the first two sequences feed arguments 3 and 4.
  const std::size_t before = repeat.carried_inputs + repeat.invariant_inputs;
  // Guards the unsigned subtraction, which would wrap to a huge count if the body had fewer
  // arguments than `before`.
  const std::size_t iterated_arguments = arguments.size() > before ? arguments.size() - before : 0;
  for (std::size_t i = 0; i < std::min(repeat.iterated_inputs.size(), iterated_arguments); ++i) {
    const std::uint32_t sequence = repeat.iterated_inputs[i].index;
    ZUR_ASSERT(sequence < g.sequences.size(), "a repeat iterates sequences of its graph");
    const auto& values = g.sequences[sequence].values;
    if (values.empty()) continue;
    const auto first = calibrated.find(values.front());
    if (first == calibrated.end()) continue;
    const auto precision = first->second;
    // The body is visited once for all iterations, so its argument can hold only one precision. A
    // later value that has none counts as differing from the first.
    const bool uniform = std::ranges::all_of(values, [&](graph::ValueId v) {
      const auto found = calibrated.find(v);
      return found != calibrated.end() && found->second == precision;
    });
    if (!uniform) return std::unexpected(Error::msg("calibrated scales vary within a repeated parameter sequence"));
    calibrated.insert_or_assign(arguments[before + i], precision);
  }
  return {};
}

}  // namespace

std::expected<void, zur_common::Error> visit_calibration(
    const graph::ComputeGraph& g, std::span<const graph::Operation> operations, CalibratedValues& calibrated,
    std::map<graph::OperationId, zur_codegen::mid::layout::Precision>& gemm_precisions) {
  for (const graph::Operation& operation : operations) {
    if (std::holds_alternative<graph::GemmOptions>(operation.kind.value)) {
      // The weight is the second input; a GEMM with fewer inputs takes the same error path as one
      // whose weight has no precision.
      const auto weight = operation.inputs.size() > 1 ? calibrated.find(operation.inputs[1]) : calibrated.end();
      if (weight == calibrated.end()) {
        return std::unexpected(Error::msg(
            fmt::format("GEMM {} has no calibrated weight", zur_common::debug_string(operation.id))));
      }
      gemm_precisions.insert_or_assign(operation.id, weight->second);
      continue;
    }
    const auto* repeat = std::get_if<graph::Repeat>(&operation.kind.value);
    if (repeat == nullptr) continue;
    // Has to come before the visit of the body, whose GEMMs look up their weights under the
    // argument ids bound here.
    if (auto bound = calibrate_repeat_arguments(g, operation, *repeat, calibrated); !bound) return bound;
    if (auto visited = visit_calibration(g, repeat->body.operations, calibrated, gemm_precisions); !visited) {
      return visited;
    }
  }
  return {};
}

}  // namespace quorvel::reference_fixture
