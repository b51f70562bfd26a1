// Planned programs the planner memory profile tests write profiles of: a small
// hand-built two-tile program, one without steps, one holding a 500,000-byte
// standard allocation, and the gemm-smoke and mlp-smoke plans; plus finding
// the files a write produced.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/memory_profile/write.hpp"
#include "zur-codegen/mid/lower_baseline.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"

namespace memory_profile_test {

namespace fs = std::filesystem;
namespace zc = zur_codegen;
namespace zm = zur_codegen::mid;
using estimate_test::f32;
using estimate_test::rows_over;
using estimate_test::single_tile;
using estimate_test::tensor;

// Everything `memory_profile::write` takes, apart from the scope.
struct Planned {
  zc::graph::ComputeGraph graph;
  zm::PipelineConfig config{64};
  std::vector<zm::MidValueId> inputs;
  std::vector<zm::MidOperation> operations;
  std::vector<zm::MidValueId> outputs;
  std::vector<zm::MidValue> values;

  zm::MidValueId value(zm::layout::TensorType type, zc::graph::ValueId origin, std::uint16_t tile_offset = 0) {
    const zm::MidValueId id{static_cast<std::uint32_t>(values.size())};
    values.push_back(zm::MidValue{
        .id = id, .tile_offset = tile_offset, .tensor_type = std::move(type), .origin = origin, .storage_group = id});
    return id;
  }
  zm::MidOperation compute(zm::op::TileKernelSpec kernel, std::vector<zm::MidValueId> from, zm::MidValueId to,
                           std::uint32_t source) {
    zm::MidOperation operation = estimate_test::compute(std::move(kernel), std::move(from), to);
    operation.source = zc::graph::OperationId{source};
    return operation;
  }
};

inline std::expected<void, zm::LoweringError> write_profile(const Planned& p, std::string_view scope,
                                                            const fs::path& directory) {
  zm::PipelineConfig config = p.config;
  config.memory_profile_directory = directory;
  return zc::estimate::memory_profile::write(scope, p.graph, config, p.inputs, p.operations, p.outputs, p.values, {});
}

// The two-tile "baseline" program: host input "x" [2, 8] and parameter "w"
// [2, 8] (the only member of the sequence "weights"), both a row per tile;
// operation 0 adds them into a standard value, operation 1 applies GELU into
// an interleaved value, the output.
inline Planned two_tile_baseline() {
  Planned p;
  p.config = zm::PipelineConfig(2);
  const auto x = *p.graph.host_input("x", zc::graph::TensorShape{2, 8});
  const auto w = *p.graph.parameter("w", zc::graph::TensorShape{2, 8});
  (void)*p.graph.value_sequence("weights", {w});
  const auto sum = *p.graph.add(x, w);
  const auto out = *p.graph.gelu(sum);
  (void)p.graph.set_outputs({out});

  const auto interleaved =
      estimate_test::make_layout(estimate_test::row_major_order(), 2, {estimate_test::cut(estimate_test::from_start(0), 2)},
                                 1, zm::layout::MemoryClass::Zur21Interleaved);
  const auto mx = p.value(tensor({2, 8}, f32(), rows_over(2)), x);
  const auto mw = p.value(tensor({2, 8}, f32(), rows_over(2)), w);
  const auto ms = p.value(tensor({2, 8}, f32(), rows_over(2)), sum);
  const auto mo = p.value(tensor({2, 8}, f32(), interleaved), out);
  p.inputs = {mx, mw};
  p.operations = {p.compute({zm::op::TileKernelSpec::Add{}}, {mx, mw}, ms, 0),
                  p.compute({zm::op::TileKernelSpec::Gelu{}}, {ms}, mo, 1)};
  p.outputs = {mo};
  return p;
}

// One host input passed straight through: no step at all.
inline Planned without_steps() {
  Planned p;
  p.config = zm::PipelineConfig(2);
  const auto x = *p.graph.host_input("x", zc::graph::TensorShape{2, 8});
  (void)p.graph.set_outputs({x});
  const auto mx = p.value(tensor({2, 8}, f32(), rows_over(2)), x);
  p.inputs = {mx};
  p.outputs = {mx};
  return p;
}

// A 500,000-byte parameter on one tile copied into a small result: its
// allocation is 75,120 bytes above the per-allocation limit.
inline Planned large_allocation() {
  Planned p;
  p.config = zm::PipelineConfig(2);
  const auto big = *p.graph.parameter("big", zc::graph::TensorShape{125000});
  const auto out = *p.graph.gelu(big);
  (void)p.graph.set_outputs({out});
  const auto mb = p.value(tensor({125000}, f32(), single_tile()), big);
  const auto mo = p.value(tensor({16}, f32(), single_tile()), out, 1);
  p.inputs = {mb};
  p.operations = {p.compute({zm::op::TileKernelSpec::Gelu{}}, {mb}, mo, 0)};
  p.outputs = {mo};
  return p;
}

// A smoke workload planned by the baseline planner with the ZUR21 cost model.
inline Planned planned_smoke(baseline_smoke::Workload workload) {
  Planned p;
  p.graph = std::move(workload.graph);
  p.config = std::move(workload.config);
  const zc::estimate::cycles::MemoizedCostModel<zc::estimate::cycles::Zur21CostModel> model(p.config.tile_count);
  auto program = zm::lower_baseline(p.graph, p.config, model);
  EXPECT_TRUE(program.has_value()) << program.error().message();
  if (!program) return p;
  for (const zm::MidInput& input : program->inputs) p.inputs.push_back(input.value);
  p.operations = std::move(program->operations);
  p.outputs = std::move(program->outputs);
  p.values = std::move(program->values);
  return p;
}

// The profile files in `directory` whose names start with `prefix`, sorted.
inline std::vector<fs::path> files_starting(const fs::path& directory, const std::string& prefix) {
  std::vector<fs::path> found;
  if (!fs::exists(directory)) return found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The JSON file of the one profile of `scope` in `directory`.
inline fs::path json_of(const fs::path& directory, const std::string& scope) {
  for (const fs::path& file : files_starting(directory, scope + "-")) {
    if (file.extension() == ".json") return file;
  }
  return {};
}

}  // namespace memory_profile_test
