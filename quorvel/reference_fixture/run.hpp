// Runs a loaded package on the inputs of a reference fixture directory and
// compares its outputs with the fixture's expected tensors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel::reference_fixture {

std::expected<void, zur_common::Error> run(zur_runtime::Runtime& runtime, const zur_package::Application& application,
                                           const zur_codegen::graph::ComputeGraph& graph,
                                           const zur_codegen::package::CompiledPackage& compiled,
                                           const std::filesystem::path& fixture, std::uint64_t timeout_seconds,
                                           std::uint32_t calls, std::ostream& out, std::ostream& err);

}  // namespace quorvel::reference_fixture
