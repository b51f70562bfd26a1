// Package bindings of a placed program as a test builds them: one binding per
// program input (host inputs and parameters apart) and per program output,
// one slice per shard on the physical tile of its logical tile, each shard's
// padded storage bytes back to back in host offsets. Enough for the host
// transfer plan and tile code emission to run on real placed programs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::low {
struct LowProgram;
}  // namespace zur_codegen::low

namespace zur_codegen::place {
struct Placement;
}  // namespace zur_codegen::place

namespace host_test {

struct TestBindings {
  std::vector<zur_package::Binding> weights;
  std::vector<zur_package::Binding> inputs;
  std::vector<zur_package::Binding> outputs;
};

std::string test_binding_precision(const zur_codegen::mid::layout::Precision& precision);

// `physical[i]` is the physical tile of logical tile i. Aborts on a shard
// that is not placed or has no storage size: the fixtures always have both.
zur_package::Binding test_binding(const zur_codegen::low::LowProgram& program,
                                  const zur_codegen::place::Placement& placement,
                                  std::span<const std::uint16_t> physical, std::string name,
                                  std::span<const zur_codegen::low::graph::BlockValueId> shards);

TestBindings test_bindings(const zur_codegen::low::LowProgram& program, const zur_codegen::place::Placement& placement,
                           std::span<const std::uint16_t> physical);

}  // namespace host_test
