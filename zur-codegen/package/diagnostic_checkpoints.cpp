/*
 * Walks the operations of the tile graph and turns each one's values into diagnostic tensors,
 * which become one checkpoint. An operation's tensors are all built before it is decided whether
 * to keep it, and a tensor that can't be built ends the whole walk with its error.
 */
#include "zur-codegen/package/diagnostic_checkpoints.hpp"

#include <algorithm>
#include <optional>

#include "zur-common/log.hpp"

namespace zur_codegen::package {

namespace {

// The layout and extents are taken from the first shard alone; a tensor without shards logs them
// as empty optionals.
void log_recorded_tensor(graph::OperationId operation, const DiagnosticTensor& tensor) {
  const DiagnosticShard* first = tensor.shards.empty() ? nullptr : &tensor.shards.front();
  ZUR_LOG(Debug, "zur_codegen::package", "recorded diagnostic tensor",
          zur_common::log::field("operation", operation.index), zur_common::log::field("value", tensor.value),
          zur_common::log::field("shape", tensor.shape), zur_common::log::field("precision", tensor.precision),
          zur_common::log::field("shards", tensor.shards.size()),
          zur_common::log::field("order", first ? std::optional(first->tensor_type.format.layout.order) : std::nullopt),
          zur_common::log::field("memory_class",
                                 first ? std::optional(first->tensor_type.format.layout.memory_class) : std::nullopt),
          zur_common::log::field("first_extents", first ? std::optional(first->extents) : std::nullopt));
}

}  // namespace

std::expected<std::vector<DiagnosticCheckpoint>, PackageBuildError> diagnostic_checkpoints(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology) {
  std::vector<DiagnosticCheckpoint> checkpoints;
  for (const auto& [operation, values] : program.graph->operations) {
    std::vector<DiagnosticTensor> tensors;
    for (const mid::MidValueId value : values) {
      auto tensor = diagnostic_tensor(program, placement, topology, value, std::nullopt);
      if (!tensor) return std::unexpected(std::move(tensor.error()));
      tensors.push_back(std::move(*tensor));
    }
    // all_of is true for an empty list, so an operation without values is skipped too. A tensor
    // without shards stays in when another of the same operation has some.
    if (std::ranges::all_of(tensors, [](const DiagnosticTensor& t) { return t.shards.empty(); })) continue;
    // Logging has to come before the push below, which moves the tensors away.
    for (const DiagnosticTensor& tensor : tensors) log_recorded_tensor(operation, tensor);
    // Read before the push, so recorded checkpoints get 0, 1, 0 and so on, and a skipped operation
    // does not break the alternation.
    const auto parity = static_cast<std::uint8_t>(checkpoints.size() % 2);
    checkpoints.push_back(DiagnosticCheckpoint{.tensors = std::move(tensors), .operation = operation, .parity = parity});
  }
  return checkpoints;
}

}  // namespace zur_codegen::package
