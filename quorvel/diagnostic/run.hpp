// The checkpoint runner of "--diagnostic-run": runs a package built with a
// stop after every operator, samples the tensors at each stop and compares
// them with the host reference evaluation of the graph.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/diagnostic_package.hpp"
#include "zur-common/error.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel::diagnostic {

// At most `samples` elements are compared per tensor.
std::expected<void, zur_common::Error> run(zur_runtime::Runtime& runtime, const zur_codegen::graph::ComputeGraph& graph,
                                           const zur_codegen::package::DiagnosticPackage& package,
                                           std::uint64_t samples, std::chrono::nanoseconds timeout, float atol,
                                           float rtol, std::ostream& out, std::ostream& err);

}  // namespace quorvel::diagnostic
