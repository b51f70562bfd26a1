/*
 * Turns workload options into compiled packages and translates between the page slices of a host
 * call and a flat byte image. compiled_options builds through baseline_workload and keeps the
 * result, so tests with the same options, tile count and call count share one package. call_marks
 * spreads an output image over the device steps of a call, and seen_input gathers the input image
 * from acknowledged pages; both walk the slices by cumulative batch ends.
 */
#include "quorvel/tests/runner_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "quorvel/startup_values.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "quorvel/tests/test_support.hpp"
#include "quorvel/workload_graph.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel_runner_test {

std::pair<zur_codegen::graph::ComputeGraph, zur_codegen::package::PackageConfig> baseline_workload(
    const std::vector<std::string>& options, std::uint16_t tiles, std::uint32_t calls) {
  const auto sdk = zur_common::testing::built_sdk();
  std::vector<std::string> argv{"cfg", "--sdk", sdk.string(), "--tiles", std::to_string(tiles)};
  argv.insert(argv.end(), options.begin(), options.end());
  const auto arguments = quorvel_test::parsed(argv);
  auto values = quorvel::derive_startup_values(arguments);
  EXPECT_TRUE(values.has_value());
  zur_codegen::mid::PipelineConfig pipeline(tiles);
  // The pipeline is passed on before optimization_steps is set to zero, so the zero holds whatever
  // the graph builder does with it.
  auto graph = quorvel::build_workload_graph(arguments, *values, pipeline);
  EXPECT_TRUE(graph.has_value());
  // The baseline plan: the runners need a package of the workload, not the
  // best one, and the search would dominate the tests' time.
  pipeline.optimization_steps = 0;
  const auto device = zur_common::testing::source_dir() / "device";
  return {std::move(*graph), zur_codegen::package::PackageConfig{.toolchain = zur_elf::Toolchain::from_sdk(sdk),
                                                                 .runtime_source = device / "static_runtime.S",
                                                                 .runtime_directory = device,
                                                                 .pipeline = std::move(pipeline),
                                                                 .tile_mapping = std::nullopt,
                                                                 .run_invocations = calls}};
}

// The options are part of the key in their given order, so the same options in another order build
// again. The returned reference stays good for later tests, as a filled slot is never erased or
// replaced.
const CompiledWorkload& compiled_options(const std::vector<std::string>& options, std::uint16_t tiles,
                                         std::uint32_t calls) {
  static std::mutex guard;
  static std::map<std::tuple<std::vector<std::string>, std::uint16_t, std::uint32_t>,
                  std::unique_ptr<CompiledWorkload>>
      built;
  quorvel_road_test::use_test_kernel_cache();
  // Held during the build too, so a second thread asking for the same package waits for it instead
  // of building its own.
  const std::lock_guard lock(guard);
  auto& slot = built[{options, tiles, calls}];
  if (!slot) {
    auto [graph, config] = baseline_workload(options, tiles, calls);
    auto compiled = zur_codegen::package::build_package(graph, config);
    EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message());
    slot = std::make_unique<CompiledWorkload>(CompiledWorkload{std::move(graph), std::move(*compiled)});
  }
  return *slot;
}

const CompiledWorkload& compiled_workload(const std::string& workload, std::uint16_t tiles, std::uint32_t calls) {
  return compiled_options({"--workload", workload}, tiles, calls);
}

std::vector<zur_sim::device::MarkStep> call_marks(const zur_package::HostCall& call,
                                                  std::span<const std::uint8_t> output) {
  const bool closing_mark = !call.outputs.empty() && call.mark_count % 2 == 1;
  std::vector<zur_sim::device::MarkStep> steps(call.mark_count + (closing_mark ? 1 : 0));
  const std::size_t input_batches = call.input_batch_ends.size();
  std::size_t first = 0;
  for (std::size_t batch = 0; batch < call.output_batch_ends.size(); ++batch) {
    // The pages of a batch are written one step before the mark that copies them out. With 1 input
    // batch, 2 output batches and 5 marks there are 6 steps: batch 0 has copied_at 4 and goes to
    // steps[3], while batch 1 has copied_at 6, past the marks, and goes to the last step,
    // steps[5].
    const std::size_t copied_at = 2 * (input_batches + 1 + batch);
    auto& step = copied_at < call.mark_count ? steps[copied_at - 1] : steps.back();
    for (std::size_t s = first; s < call.output_batch_ends[batch]; ++s) {
      const auto& slice = call.outputs[s];
      const auto begin = output.begin() + static_cast<std::ptrdiff_t>(slice.host_offset);
      step.writes.push_back(zur_sim::device::PageWrite{
          slice.page, slice.page_offset, {begin, begin + static_cast<std::ptrdiff_t>(slice.length)}});
    }
    first = call.output_batch_ends[batch];
  }
  return steps;
}

const zur_package::HostCall& host_call(const zur_package::Application& application, const std::string& name) {
  for (const auto& call : application.host_exchange.calls) {
    if (call.name == name) return call;
  }
  ADD_FAILURE() << "no host call " << name;
  // Static, so that the reference is still valid after the return; the test goes on with an empty
  // call and the failure recorded above.
  static const zur_package::HostCall none;
  return none;
}

std::vector<std::uint8_t> seen_input(const zur_package::HostCall& call,
                                     std::span<const zur_sim::device::Acknowledgement> acks) {
  std::vector<std::uint8_t> input;
  std::size_t first = 0;
  for (std::size_t batch = 0; batch < call.input_batch_ends.size(); ++batch) {
    for (std::size_t s = first; s < call.input_batch_ends[batch]; ++s) {
      const auto& slice = call.inputs[s];
      // Slices may come in any order of host offset, so the image grows to the largest end seen;
      // bytes that no slice covers stay zero.
      if (input.size() < slice.host_offset + slice.length) input.resize(slice.host_offset + slice.length);
      const auto& page = acks[2 * batch].pages.at(slice.page);
      std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(slice.page_offset), slice.length,
                  input.begin() + static_cast<std::ptrdiff_t>(slice.host_offset));
    }
    first = call.input_batch_ends[batch];
  }
  return input;
}

// Takes the largest end and not the sum of lengths, so gaps count: two slices of 64 bytes at
// offsets 0 and 128 give 192. A binding without slices gives 0.
std::uint64_t binding_size(const zur_package::Binding& binding) {
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) size = std::max(size, slice.host_offset + slice.length);
  return size;
}

}  // namespace quorvel_runner_test
