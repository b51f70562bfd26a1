// Checks, before anything is compiled, that a reference fixture directory
// describes the graph's inputs and outputs for the requested number of calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-common/error.hpp"

namespace quorvel::reference_fixture {

std::expected<void, zur_common::Error> validate(const std::filesystem::path& fixture,
                                                const zur_codegen::graph::ComputeGraph& graph, std::uint32_t calls);

}  // namespace quorvel::reference_fixture
