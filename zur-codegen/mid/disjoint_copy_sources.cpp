/*
 * Picks eligible sum results from the unmodified program and writes new tile offsets into a copy
 * of it. A first pass gathers read counts, sum results and outputs; a second steps through the
 * operations one copy run at a time and hands each run's eligible sources to rotate_consecutively.
 */
#include "zur-codegen/mid/disjoint_copy_sources.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "zur-codegen/mid/consecutive_rotation.hpp"
#include "zur-codegen/mid/copy.hpp"

namespace zur_codegen::mid {

namespace {

using primitive::Primitive;

bool is_transposed_left(const layout::ElementOrder& order) {
  const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value);
  return amp != nullptr && amp->order == layout::AmpOrder::TransposedLeft;
}

}  // namespace

std::optional<MidProgram> with_disjoint_copy_sources(const MidProgram& program, bool stop_at_source_change) {
  if (program.operations.empty()) return std::nullopt;
  std::vector<std::uint32_t> keys;
  keys.reserve(program.values.size());
  for (const MidValue& value : program.values) keys.push_back(value.storage_group.index);
  std::map<std::uint32_t, std::uint64_t> reads;
  std::set<MidValueId> sums;
  for (const MidOperation& operation : program.operations) {
    // Reads are counted per storage group, so a read of another value in the same storage also
    // disqualifies a source.
    for (const MidValueId value : operation.read_values()) ++reads[keys[value.index]];
    const auto* step = std::get_if<Primitive>(&operation.kind.value);
    if (step != nullptr && std::holds_alternative<Primitive::Sum>(step->value)) {
      sums.insert(operation.results.begin(), operation.results.end());
    }
  }
  std::set<std::uint32_t> output_keys;
  for (const MidValueId output : program.outputs) output_keys.insert(keys[output.index]);

  MidProgram candidate = program;
  const std::span<const MidOperation> operations = program.operations;
  for (std::size_t i = 0; i < operations.size();) {
    const std::size_t run = copy::independent_copy_prefix(operations.subspan(i), stop_at_source_change, keys);
    std::vector<MidValueId> sources;
    std::uint64_t tiles = 0;
    for (std::size_t k = i; k < i + run; ++k) {
      const MidOperation& copy = operations[k];
      if (copy.inputs.empty()) continue;
      const auto& mapping = std::get<Primitive::Copy>(std::get<Primitive>(copy.kind.value).value).mapping;
      const MidValueId source = copy.inputs[0];
      const std::uint32_t key = keys[source.index];
      if (!mapping.view || !sums.contains(source) || reads[key] != 1 || output_keys.contains(key)) continue;
      const layout::Layout& layout = program.values[source.index].tensor_type.format.layout;
      if (!is_transposed_left(layout.order)) continue;
      sources.push_back(source);
      tiles += layout.tiling.tile_count;
    }
    // One source has nothing to be separated from, and a total above the program's tiles would
    // wrap onto itself: on 64 tiles, two sources of 32 are placed, two of 40 are not.
    if (sources.size() >= 2 && tiles <= program.tile_count) {
      rotate_consecutively(candidate, program, sources);
    }
    // A run of zero means the operation here is not a copy; stepping by one keeps the loop moving.
    i += run == 0 ? 1 : run;
  }
  for (std::size_t v = 0; v < program.values.size(); ++v) {
    if (candidate.values[v].tile_offset != program.values[v].tile_offset) return candidate;
  }
  return std::nullopt;
}

}  // namespace zur_codegen::mid
