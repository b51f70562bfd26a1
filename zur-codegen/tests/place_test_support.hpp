// Hand-built tile programs for the placement tests: shards of any byte size
// and memory class, aliases, kernel runs with their alignments, tails and
// distinct-elements groups, on-tile copies, exchange phases and repeats,
// projected to a LowProgram. Also the event capture and the
// thread-count harness the placement tests share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/mid/layout/layout.hpp"

namespace place_test {

namespace layout = zur_codegen::mid::layout;
namespace lg = zur_codegen::low::graph;
namespace mid = zur_codegen::mid;
using layout::MemoryClass;
using zur_codegen::graph::GraphInputKind;
using zur_codegen::graph::OperationId;

inline constexpr MemoryClass STANDARD = MemoryClass::Zur21Standard;
inline constexpr MemoryClass INTERLEAVED = MemoryClass::Zur21Interleaved;

// Row-major F8 (one byte per element) in the given memory class.
layout::TensorFormat bytes_format(MemoryClass memory_class);

// What a kernel asks of every operand and its output.
struct Access {
  std::uint32_t alignment = 8;
  std::uint32_t tail = 0;
};

// Input(i) of a distinct-elements group; OUTPUT for the output.
mid::op::MemoryOperand input_operand(std::uint16_t index);
inline const mid::op::MemoryOperand OUTPUT{mid::op::MemoryOperand::Output{}};

// Builds a tile graph operation by operation. Shards are [1, bytes] row-major
// F8 shards; every view is a whole shard. Operations are returned, so they
// can go into a repeat body, and added to the top level with `add`.
class GraphBuilder {
 public:
  explicit GraphBuilder(std::uint16_t tiles) { graph_.tile_count = tiles; }

  std::uint32_t shard(std::uint16_t tile, std::uint32_t bytes, MemoryClass memory_class = STANDARD,
                      lg::ShardDefinition definition = {lg::ShardDefinition::Staging{}});
  // A shard with the tile, size and class of `target` that shares its storage.
  std::uint32_t alias(std::uint32_t target, bool writable = false);
  // Changes a shard's definition after the fact (for malformed graphs).
  void define(std::uint32_t shard, lg::ShardDefinition definition);

  void input(std::vector<std::uint32_t> shards, GraphInputKind kind = GraphInputKind::Host);
  void output(std::vector<std::uint32_t> shards);

  lg::BlockOperation kernel(std::uint16_t tile, std::vector<std::uint32_t> inputs, std::uint32_t output,
                            Access access = {}, std::vector<std::vector<mid::op::MemoryOperand>> distinct = {});
  lg::BlockOperation copy(std::uint32_t source, std::uint32_t destination);
  // One phase of transfers (source, destinations), whole shard to whole shard.
  lg::BlockOperation exchange(std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> transfers);
  // A repeat with one (possibly empty) binding per tile.
  lg::BlockOperation repeat(std::vector<lg::BlockRepeatBinding> bindings, std::vector<lg::BlockOperation> body,
                            std::uint32_t count = 2);

  void add(lg::BlockOperation operation);

  lg::ShardView view(std::uint32_t shard) const;
  lg::TileGraph& graph() { return graph_; }

  // The projection alone: the initialisation passes would refuse the
  // malformed graphs some tests build, and find nothing to do in the others.
  zur_codegen::low::LowProgram lower() const;

  static std::vector<layout::ShardExtent> extents(std::uint32_t bytes);
  static std::vector<lg::BlockValueId> ids(const std::vector<std::uint32_t>& shards);

 private:
  lg::TileGraph graph_;
};

inline lg::BlockValueId id(std::uint32_t index) { return lg::BlockValueId{index}; }

// The events `run` logs under `filter`, as "LEVEL target: message fields"
// without the timestamp.
std::vector<std::string> events_of(const std::string& filter, const std::function<void()>& run);

// Runs `run` inside an arena of `threads` workers.
void run_in_arena(int threads, const std::function<void()>& run);

// Runs `f` inside an arena of `threads` workers and returns its result.
template <class F>
auto in_arena(int threads, F&& f) {
  std::optional<std::invoke_result_t<F>> result;
  run_in_arena(threads, [&] { result.emplace(std::forward<F>(f)()); });
  return std::move(*result);
}

}  // namespace place_test
