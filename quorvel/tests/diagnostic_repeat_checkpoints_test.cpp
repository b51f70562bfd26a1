// Where a diagnostic build stops when the graph holds a structured repeat:
// only between top-level graph operations, so the repeat is checked once,
// after its last iteration, on its results, which the host reference keeps
// (it keeps no value computed inside a repeat body).
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "quorvel/diagnostic/evaluate_operations.hpp"
#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "zur-codegen/package/build_diagnostic_package.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

// Builds a two-block MLP workload, its diagnostic package and the host reference, then compares
// the package's checkpoints with both the top-level operation list and the reference values.
// Nothing runs on a device here: the test looks at where the package places its checkpoints and
// which tensors each one names.
TEST(DiagnosticRepeatCheckpoints, ARepeatIsCheckedAfterItsLastIterationOnly) {
  const zur_common::testing::ScratchDir cache("quorvel-diagnostic-repeat-kernels");
  // Declared after the scratch directory it points into, so it is destroyed first.
  const zur_common::testing::EnvOverride kernels("ZUR_KERNEL_CACHE", (cache.path() / "cache").string());
  auto [graph, config] = quorvel_runner_test::baseline_workload(
      {"--workload", "siglip-mlp-benchmark", "--mlp-blocks", "2", "--mlp-tokens", "64", "--mlp-dim", "64",
       "--mlp-hidden-dim", "128", "--diagnostic-run"},
      64, 1);
  // Gives an iterator into graph.operations, used down to the last loop, so that list must not be
  // changed in between.
  const auto repeat = std::ranges::find_if(graph.operations, [](const zur_codegen::graph::Operation& op) {
    return std::holds_alternative<zur_codegen::graph::Repeat>(op.kind.value);
  });
  // The iterator is dereferenced below, and a workload without a repeat would leave nothing to
  // test.
  ASSERT_NE(repeat, graph.operations.end());

  const auto package = zur_codegen::package::build_diagnostic_package(graph, config);
  ASSERT_TRUE(package.has_value()) << package.error().message();
  auto prepared = quorvel::diagnostic::prepare_inputs(graph, package->application, package->inputs, false);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  // Works on the value map that prepare_inputs returned, and the loop below looks up checkpoint
  // tensors in that same map, so this has to come first.
  ASSERT_TRUE(quorvel::diagnostic::evaluate_operations(graph.operations, graph, prepared->values,
                                                       package->value_precisions, package->multiply_precisions));

  // With no checkpoints the loop below would pass without checking anything.
  ASSERT_FALSE(package->checkpoints.empty());
  for (const auto& checkpoint : package->checkpoints) {
    SCOPED_TRACE(checkpoint.operation.index);
    // Searches the top-level list alone, so a checkpoint tied to an operation inside the repeat
    // body fails here.
    EXPECT_TRUE(std::ranges::any_of(graph.operations,
                                    [&](const auto& op) { return op.id == checkpoint.operation; }));
    for (const auto& tensor : checkpoint.tensors) {
      EXPECT_TRUE(prepared->values.contains(tensor.value)) << tensor.value.index;
    }
  }
  const auto after_repeat = std::ranges::find_if(
      package->checkpoints, [&](const auto& checkpoint) { return checkpoint.operation == repeat->id; });
  ASSERT_NE(after_repeat, package->checkpoints.end());
  // Must stop the test on a mismatch, because the loop indexes the tensors by the repeat's result
  // count. Tensor i has to be result i, so order matters too.
  ASSERT_EQ(after_repeat->tensors.size(), repeat->results.size());
  for (std::size_t i = 0; i < repeat->results.size(); ++i) {
    EXPECT_EQ(after_repeat->tensors[i].value, repeat->results[i]);
  }
}

}  // namespace
