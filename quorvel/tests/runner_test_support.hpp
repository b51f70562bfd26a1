// Helpers of the runner tests: smoke workloads compiled as the program
// compiles them (once per test program), and a scripted simulated device
// whose tiles put a given output image into the host pages of a call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-codegen/package/package_config.hpp"
#include "zur-package/application.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace quorvel_runner_test {

struct CompiledWorkload {
  zur_codegen::graph::ComputeGraph graph;
  zur_codegen::package::CompiledPackage compiled;
};

// The graph of a workload (its options after the tile count) at `tiles` and
// the package configuration that builds it from the baseline plan with the
// stand-in SDK for `calls` run calls.
std::pair<zur_codegen::graph::ComputeGraph, zur_codegen::package::PackageConfig> baseline_workload(
    const std::vector<std::string>& options, std::uint16_t tiles, std::uint32_t calls);

// The graph and package of the workload its options name (after the tile
// count) at `tiles`, built with the stand-in SDK for `calls` run calls, from
// the baseline plan; built once per test program and kept.
const CompiledWorkload& compiled_options(const std::vector<std::string>& options, std::uint16_t tiles,
                                         std::uint32_t calls = 1);

// The graph and package of `workload` with its default options.
const CompiledWorkload& compiled_workload(const std::string& workload, std::uint16_t tiles, std::uint32_t calls = 1);

// The marks of one host call whose tiles write `output` (the call's whole
// output image) into its pages: each output batch just before the host
// copies it out, during the call's marks or at its end.
std::vector<zur_sim::device::MarkStep> call_marks(const zur_package::HostCall& call,
                                                  std::span<const std::uint8_t> output);

const zur_package::HostCall& host_call(const zur_package::Application& application, const std::string& name);

// The call's input image as the tiles saw it: input batch k is in the pages
// at the call's acknowledgement 2k, `acks` starting with the call's first.
std::vector<std::uint8_t> seen_input(const zur_package::HostCall& call,
                                     std::span<const zur_sim::device::Acknowledgement> acks);

// The bytes a binding takes in its image: its largest slice end.
std::uint64_t binding_size(const zur_package::Binding& binding);

}  // namespace quorvel_runner_test
