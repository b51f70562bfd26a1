/*
 * Turns the inputs and outputs of a placed program into package bindings for tests.
 * `test_bindings` walks the graph and calls `test_binding` for each value's shards, which joins
 * three sources: the graph for type and size, the placement for the address and `physical` for the
 * tile.
 */
#include "zur-codegen/tests/host_test_bindings.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace host_test {

std::string test_binding_precision(const zur_codegen::mid::layout::Precision& precision) {
  using P = zur_codegen::mid::layout::Precision;
  if (std::holds_alternative<P::F8F143>(precision.value)) return "f8f143";
  // Whatever is neither F8F143 nor F16 is reported as "f32".
  return std::holds_alternative<P::F16>(precision.value) ? "f16" : "f32";
}

zur_package::Binding test_binding(const zur_codegen::low::LowProgram& program,
                                  const zur_codegen::place::Placement& placement,
                                  std::span<const std::uint16_t> physical, std::string name,
                                  std::span<const zur_codegen::low::graph::BlockValueId> shards) {
  const auto& graph = *program.graph;
  // Checked first because front() on an empty span is undefined.
  ZUR_ASSERT(!shards.empty(), "a binding has shards");
  // The first shard speaks for the whole binding, so all its shards must share one precision and
  // tensor shape.
  const auto& first = graph.values.at(shards.front().index);
  zur_package::Binding binding{std::move(name), test_binding_precision(first.tensor_type.format.precision),
                               first.tensor_type.shape.dims, {}};
  std::uint64_t host_offset = 0;
  for (const auto id : shards) {
    const auto& value = graph.values.at(id.index);
    // Sized by the shard's own extents, not by the shape of the whole tensor.
    const auto bytes = zur_codegen::storage::storage_bytes({value.tensor_type.format, value.extents});
    ZUR_ASSERT(bytes.has_value(), "a bound shard has a storage size");
    const auto address = placement.addresses.find(id);
    ZUR_ASSERT(address != placement.addresses.end(), "a bound shard is placed");
    // `physical` needs an entry for each logical tile that holds a shard. Shards of 64 and 32
    // bytes get host offsets 0 and 64.
    binding.slices.push_back(zur_package::RegionSlice{physical[value.tile], address->second, host_offset, *bytes});
    host_offset += *bytes;
  }
  return binding;
}

TestBindings test_bindings(const zur_codegen::low::LowProgram& program, const zur_codegen::place::Placement& placement,
                           std::span<const std::uint16_t> physical) {
  TestBindings out;
  for (const auto& input : program.graph->inputs) {
    // Any input kind other than Host counts as a weight.
    auto& list = input.kind == zur_codegen::graph::GraphInputKind::Host ? out.inputs : out.weights;
    list.push_back(test_binding(program, placement, physical, input.name, input.shards));
  }
  for (std::size_t i = 0; i < program.graph->outputs.size(); ++i) {
    // Outputs are named by position, starting at "output.0".
    out.outputs.push_back(
        test_binding(program, placement, physical, "output." + std::to_string(i), program.graph->outputs[i].blocks));
  }
  return out;
}

}  // namespace host_test
