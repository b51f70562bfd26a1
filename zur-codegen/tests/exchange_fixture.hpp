// Small placed programs for the exchange scheduler's tests: matrix and byte
// shards on chosen tiles at chosen SRAM addresses, views of any rectangle of
// them, exchange phases in any copy order, and structured repeats whose
// iterated bindings read one block shard per iteration. The program is made
// directly (every tile lists every top-level phase; a repeat's phases sit in
// its body on its tile), so each test states exactly the shards, addresses
// and exchanges it needs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-common/error.hpp"

namespace exchange_fixture {

namespace layout = zur_codegen::mid::layout;
namespace lg = zur_codegen::low::graph;
using zur_codegen::low::copy::CopyOrder;

// `precision` in `order`, standard memory, one-tile tiling.
layout::TensorFormat format(layout::Precision precision, layout::ElementOrder order);
layout::TensorFormat row_major(layout::Precision precision);
// Blocks of `row_block` x `column_block` elements, block after block.
layout::TensorFormat block_major(layout::Precision precision, std::uint16_t row_block, std::uint16_t column_block);
inline const layout::Precision F8{layout::Precision::F8F143{0}};
inline const layout::Precision F16{layout::Precision::F16{}};
inline const layout::Precision F32{layout::Precision::F32{}};

class ProgramBuilder {
 public:
  explicit ProgramBuilder(std::uint16_t tiles) { graph_.tile_count = tiles; }

  // A [rows, columns] shard of `format` on `tile`, placed at `address` unless
  // none; returns its id.
  std::uint32_t shard(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns, layout::TensorFormat format,
                      std::optional<std::uint32_t> address,
                      lg::ShardDefinition definition = {lg::ShardDefinition::Staging{}});
  // A [1, bytes] row-major F8 shard: column c is byte c.
  std::uint32_t bytes(std::uint16_t tile, std::uint32_t bytes, std::optional<std::uint32_t> address);
  // A read-only alias of `target`: same tile, type and address.
  std::uint32_t alias(std::uint32_t target);
  void place(std::uint32_t shard, std::uint32_t address);
  void unplace(std::uint32_t shard);
  std::optional<std::uint32_t> placed(std::uint32_t shard) const;

  // The whole shard.
  lg::ShardView whole(std::uint32_t shard) const;
  // Rows [r0, r1) by columns [c0, c1) of a shard.
  lg::ShardView rect(std::uint32_t shard, std::uint32_t r0, std::uint32_t r1, std::uint32_t c0,
                     std::uint32_t c1) const;
  // Bytes [begin, end) of a byte shard.
  lg::ShardView byte_range(std::uint32_t shard, std::uint32_t begin, std::uint32_t end) const;

  static lg::LogicalExchange exchange(lg::ShardView source, std::vector<lg::ShardView> destinations,
                                      CopyOrder order = CopyOrder::Physical);
  // A phase of these exchanges; returns its id. Unless a repeat claims it,
  // every tile's top-level list takes part in it.
  std::uint32_t phase(std::vector<lg::LogicalExchange> exchanges,
                      lg::WorkProvenance provenance = {std::nullopt, std::nullopt, lg::WorkReason::OperatorInputs});
  // A repeat run on `tile` whose body takes part in `phases`, binding each
  // (argument shard, block shards) pair as iterated: iteration i reads block i.
  void repeat(std::uint16_t tile, std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> iterated,
              std::vector<std::uint32_t> phases = {});

  // Direct access, for graphs a test breaks on purpose.
  lg::TileGraph& graph() { return graph_; }
  const zur_codegen::place::Placement& placement() const { return placement_; }

  // The program as built so far; the builder stays usable.
  zur_codegen::low::LowProgram program() const;

 private:
  lg::TileGraph graph_;
  zur_codegen::place::Placement placement_;
  std::vector<zur_codegen::low::RepeatRun> runs_;
  std::map<std::uint32_t, bool> in_repeat_;
};

}  // namespace exchange_fixture
