/*
 * Builds the list in two parts: fixed names chosen from program-wide facts, then names gathered by
 * walking each tile's work into one shared set. The set drops duplicates across tiles and repeat
 * bodies and sorts the names, so the second part does not depend on the order in which work is
 * visited.
 */
#include "zur-codegen/package/runtime_retained_symbols.hpp"

#include <variant>

#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-codegen/tile/local_copy_call.hpp"

namespace zur_codegen::package {

namespace runtime_retained_symbols {

void collect(const low::LowProgram& program, const low::TileWorkList& work, std::set<std::string>& names) {
  for (const low::TileWorkRef& item : program.work(work.work)) {
    if (const auto* copy = std::get_if<low::TileWorkRef::Copy>(&item.value)) {
      // A copy for which no call is returned adds no name.
      if (auto call = tile::local_copy_call(*copy->copy)) names.emplace(call->routine);
    } else if (const auto* kernel = std::get_if<low::TileWorkRef::Kernel>(&item.value)) {
      if (std::holds_alternative<mid::op::TileKernelSpec::FillZero>(kernel->run->metadata->kernel.value)) {
        names.emplace(emit::RUNTIME_FILL_ZERO_ROUTINE);
      }
    } else if (const auto* repeat = std::get_if<low::TileWorkRef::Repeat>(&item.value)) {
      // The body is itself a work list, so nested repeats are followed to their full depth.
      collect(program, repeat->run->body, names);
    }
  }
}

}  // namespace runtime_retained_symbols

// For example, a program with exchange phases and an input, but no repeat runs and no profiling,
// starts with five fixed names: complete, worker barrier, patch row, host run and repeat call.
std::vector<std::string> retained_runtime_routines(const low::LowProgram& program, bool profiling) {
  const low::graph::TileGraph& graph = *program.graph;
  std::vector<std::string> names{std::string(emit::RUNTIME_COMPLETE_ROUTINE)};
  if (!graph.exchange_phases.empty()) {
    names.emplace_back(emit::RUNTIME_WORKER_BARRIER_ROUTINE);
    names.emplace_back(emit::RUNTIME_PATCH_ROW_ROUTINE);
    // Repeats patch exchange rows; without exchanges there is nothing to patch.
    if (!program.repeat_runs.empty()) {
      names.emplace_back(emit::RUNTIME_PATCH_REPEAT_TABLES_ROUTINE);
      names.emplace_back(emit::RUNTIME_PATCH_REPEAT_ARITHMETIC_ROUTINE);
    }
  }
  if (profiling) names.emplace_back(emit::RUNTIME_SAMPLE_CYCLE_ROUTINE);
  if (!graph.inputs.empty() || !graph.outputs.empty()) {
    names.emplace_back(emit::RUNTIME_HOST_RUN_ROUTINE);
    names.emplace_back(emit::RUNTIME_REPEAT_CALL_ROUTINE);
  }
  std::set<std::string> called;
  for (const low::TileWorkList& tile : program.tiles) runtime_retained_symbols::collect(program, tile, called);
  names.insert(names.end(), called.begin(), called.end());
  return names;
}

}  // namespace zur_codegen::package
