/*
 * Checks how mid-level sum operations become exchanges, on-tile copies and reduction kernels, both
 * by inspecting the emitted work and by running it on known partials. add_sum turns a SumSpec into
 * shards in a TileGraphBuilder plus an operation, prepare_sum gathers the work of one or more
 * operations in a SumBatch, and append_sum_batch moves that batch into a region of block
 * operations. The builder is the shared state: batch, graph check and Interpreter refer to its
 * tables by index. The batch has to be inspected before emission, which consumes it. The element
 * test executes the region over byte images and compares with directly computed sums.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "low_builder_test_support.hpp"
#include "zur-codegen/low/copy/for_each_copy_span.hpp"
#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-codegen/low/expand/reduce/append_sum_batch.hpp"
#include "zur-codegen/low/expand/reduce/prepare_sum.hpp"
#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"

namespace low_packed_reductions_test {

namespace {

using namespace builder_test;
namespace mid = zur_codegen::mid;
namespace reduce = zur_codegen::low::expand::reduce;
using mid::op::ReductionStaging;
using mid::op::TileKernelSpec;
using reduce::SumBatch;
using ::testing::IsEmpty;
using Operations = std::vector<lg::BlockOperation>;

// With the default 4 rows of 8 columns a whole result has 32 elements, or 64 bytes in F16, and a
// block of a single row still has 8 elements. The expected sizes below are built from these two
// numbers.
constexpr std::uint32_t kRows = 4;
constexpr std::uint32_t kColumns = 8;
// The operation id that add_sum writes into its operations and that the fixture passes on
// emission, so the provenance checks can look for it.
constexpr std::uint32_t kSource = 7;

ReductionStaging complete() { return {ReductionStaging::Complete{}}; }
ReductionStaging streamed() { return {ReductionStaging::Streamed{}}; }
// The result of create is dereferenced without a check, so k has to be a batch size that create
// accepts.
ReductionStaging batched(std::uint16_t k) { return {*ReductionStaging::Batched::create(k)}; }

// Rows [start, end) of a result, on one tile.
struct ResultBlock {
  std::uint16_t tile;
  std::uint32_t start;
  std::uint32_t end;
};

// A sum of partials [n, rows, columns] (partial p on tile partial_tiles[p])
// into a result [rows, columns] cut into `blocks`; both row-major F16.
struct SumSpec {
  // Its length is the number of partials n, and a tile's position is the partial's index along
  // axis 0.
  std::vector<std::uint16_t> partial_tiles;
  // Their order is kept in builder.blocks of the result value, which lets check_reduction pair
  // block b with shard b.
  std::vector<ResultBlock> blocks;
  ReductionStaging staging = complete();
  std::uint32_t rows = kRows;
  std::uint32_t columns = kColumns;
  // Padding rows after the last row, in partials and result alike.
  std::uint32_t padding = 0;
  // Of each partial along the summed axis.
  std::uint32_t partial_width = 1;
  // Empty dimensions mean that add_sum derives the shape from the other fields. A test that wants
  // another element type, order or tiling supplies a complete type instead.
  layout::TensorType partial_type = f16_rows({});
  layout::TensorType result_type = f16_rows({});
};

// Adds the shards of a sum of mid-level values `input` and `input + 1`;
// returns its operation.
mid::MidOperation add_sum(TileGraphBuilder& builder, std::uint32_t input, SumSpec spec) {
  const auto n = static_cast<std::uint32_t>(spec.partial_tiles.size());
  const std::uint32_t w = spec.partial_width;
  // The derived shapes count logical rows only; padding appears in the shard extents further down
  // and never in the tensor shape.
  if (spec.partial_type.shape.dims.empty()) spec.partial_type = f16_rows({n * w, spec.rows, spec.columns});
  if (spec.result_type.shape.dims.empty()) spec.result_type = f16_rows({spec.rows, spec.columns});
  // Partial p covers indices p * w up to p * w + w of the summed axis. With two partials of width
  // 2 these are 0 to 2 and 2 to 4 of an axis of 4, which is how the refusal test gets a summed
  // extent wider than one.
  for (std::uint32_t p = 0; p < n; ++p) {
    add_value_shard(
        builder, input, spec.partial_type,
        extents(
            {{p * w, p * w + w, p * w + w}, {0, spec.rows, spec.rows + spec.padding}, {0, spec.columns, spec.columns}}),
        spec.partial_tiles[p]);
  }
  // Padding belongs to the block that reaches the last row. For 3 rows, 1 padding row and blocks 0
  // to 1 and 1 to 3, the row extents become {0, 1, 1} and {1, 3, 4}.
  for (const ResultBlock& block : spec.blocks) {
    add_value_shard(builder, input + 1, spec.result_type,
                    extents({{block.start, block.end, block.end == spec.rows ? block.end + spec.padding : block.end},
                             {0, spec.columns, spec.columns}}),
                    block.tile);
  }
  // The axis is fixed at 0 here. A test that needs another axis has to hand it to prepare_sum
  // itself, as the refusal test does.
  return mid::MidOperation{.source = zur_codegen::graph::OperationId{kSource},
                           .inputs = {MidValueId{input}},
                           .results = {MidValueId{input + 1}},
                           .kind = {mid::primitive::Primitive{mid::primitive::Primitive::Sum{0, spec.staging}}}};
}

// The builder's tables as a graph with `operations` as its body.
lg::TileGraph graph_of(const TileGraphBuilder& builder, Operations operations) {
  // The tables are copied, not moved, so the builder stays usable for the Interpreter and for
  // later expectations.
  lg::TileGraph graph;
  graph.tile_count = builder.tile_count;
  // Each mid-level value the builder knows gets an entry whose id equals its position, and a
  // storage group of its own, so no two of them are declared to share storage.
  for (std::uint32_t i = 0; i < builder.blocks.size(); ++i) {
    mid::MidValue value;
    value.id = MidValueId{i};
    value.storage_group = MidValueId{i};
    graph.mid_values.push_back(std::move(value));
  }
  graph.values = builder.values;
  graph.exchange_phases = builder.exchange_phases;
  graph.kernel_runs = builder.kernel_runs;
  graph.copies = builder.copies;
  graph.body.operations = std::move(operations);
  return graph;
}

// ----------------------------------------------------------- interpreter

// Integers below 2048 in F16, exactly.
std::uint16_t to_f16(std::uint32_t v) {
  // Zero needs its own case: the general path would leave e at 0 and encode 1.0.
  if (v == 0) return 0;
  // Finds the highest set bit, which becomes the biased exponent, while the bits below it move to
  // the top of the 10-bit fraction. For v = 5, e is 2, the exponent field 17 and the fraction 256,
  // giving 0x4500. From 2048 on, e exceeds 10 and the shift by 10 - e is no longer valid.
  std::uint32_t e = 0;
  while ((v >> (e + 1)) != 0) ++e;
  return static_cast<std::uint16_t>(((e + 15) << 10) | ((v << (10 - e)) & 0x3FF));
}
std::uint32_t from_f16(std::uint16_t bits) {
  // The inverse for values that to_f16 produces: it restores the implicit leading 1024 and scales
  // by e - 25, the exponent bias 15 plus 10 fraction bits. 0x4500 gives 1280 * 2^-8 = 5. The sign
  // bit is ignored.
  if (bits == 0) return 0;
  const int e = (bits >> 10) & 0x1F;
  return static_cast<std::uint32_t>(std::ldexp(1024 + (bits & 0x3FF), e - 25));
}

// Runs exchanges, on-tile copies and F16 reduction sums over byte images
// of every storage root.
class Interpreter {
 public:
  // Keeps a reference, so the builder has to outlive the interpreter, and the tables a region
  // refers to must be filled before run is called.
  explicit Interpreter(const TileGraphBuilder& builder) : builder_(builder) {}

  // Follows alias definitions until it reaches a shard that is no alias. A squeezed partial and
  // the shard it was made from therefore share one byte image, and a write through either is seen
  // by both.
  std::vector<std::uint8_t>& storage(lg::BlockValueId shard) {
    lg::BlockValueId root = shard;
    for (;;) {
      const auto& definition = builder_.values.at(root.index).definition.value;
      if (const auto* alias = std::get_if<lg::ShardDefinition::Alias>(&definition)) {
        root = alias->target;
      } else if (const auto* writable = std::get_if<lg::ShardDefinition::WritableAlias>(&definition)) {
        root = writable->target;
      } else {
        break;
      }
    }
    std::vector<std::uint8_t>& bytes = memory_[root.index];
    // Starts at 2 because an F16 element takes two bytes, then multiplies by the physical lengths,
    // so padding has storage too. The first call creates the image filled with zeros; later calls
    // compute the same size and leave the contents alone.
    std::uint64_t size = 2;
    for (const layout::ShardExtent& e : builder_.values[root.index].extents) size *= e.physical_end - e.start;
    bytes.resize(size);
    return bytes;
  }

  // Element i of a row-major F16 shard.
  std::uint32_t element(lg::BlockValueId shard, std::size_t i) {
    // The low byte comes first, matching set_element. Bounds are checked by at, so an index
    // outside the shard's storage throws instead of reading stray memory.
    const auto& bytes = storage(shard);
    return from_f16(static_cast<std::uint16_t>(bytes.at(2 * i) | (bytes.at(2 * i + 1) << 8)));
  }
  void set_element(lg::BlockValueId shard, std::size_t i, std::uint32_t value) {
    auto& bytes = storage(shard);
    const std::uint16_t bits = to_f16(value);
    bytes.at(2 * i) = static_cast<std::uint8_t>(bits);
    bytes.at(2 * i + 1) = static_cast<std::uint8_t>(bits >> 8);
  }

  // Executes operations strictly in list order, so a sum placed before the exchange or copy that
  // feeds it would read old bytes and give a wrong result.
  void run(const Operations& operations) {
    for (const lg::BlockOperation& operation : operations) {
      if (const auto* exchange = std::get_if<lg::BlockOperation::Exchange>(&operation.value)) {
        for (const lg::LogicalExchange& transfer : builder_.exchange_phases.at(exchange->phase.index).exchanges) {
          // The order is worked out once per transfer and applied to source and destinations
          // alike, since both sides must list their bytes in the same sequence.
          const auto order = zur_codegen::low::expand::span_order(transfer, builder_.values);
          for (const lg::ShardView& destination : transfer.destinations) move(transfer.source, destination, order);
        }
      } else if (const auto* copy = std::get_if<lg::BlockOperation::Copy>(&operation.value)) {
        const auto& c = builder_.copies.at(copy->copy.index);
        // A copy without a strided pattern is treated as one row holding all its bytes, which lets
        // the loop below serve both forms.
        std::uint32_t rows = 1, row = c.bytes, source_stride = 0, destination_stride = 0;
        if (const auto* s = std::get_if<zur_codegen::low::copy::CopyPattern::Strided>(&c.pattern.value)) {
          rows = s->rows;
          row = s->row_bytes;
          source_stride = s->source_stride;
          destination_stride = s->destination_stride;
        }
        // The source is taken by value, so the bytes read are those from before the copy even when
        // both shards resolve to the same root. The destination has to be a reference for the
        // writes to land.
        const std::vector<std::uint8_t> source = storage(c.source);
        auto& destination = storage(c.destination);
        for (std::uint32_t r = 0; r < rows; ++r) {
          for (std::uint32_t k = 0; k < row; ++k) {
            destination.at(c.destination_offset + r * destination_stride + k) =
                source.at(c.source_offset + r * source_stride + k);
          }
        }
      } else if (const auto* kernel = std::get_if<lg::BlockOperation::Kernel>(&operation.value)) {
        // Kernel operations carry an index into the builder's run table, and a run is taken to be
        // a reduction sum; sum itself asserts this.
        sum(builder_.kernel_runs.at(kernel->run));
      } else {
        FAIL() << "unexpected operation " << zur_common::debug_string(operation);
      }
    }
  }

 private:
  void move(const lg::ShardView& from, const lg::ShardView& to, zur_codegen::low::copy::CopyOrder order) {
    using zur_codegen::low::expand::copies::view_byte_traversal;
    // Both views are turned into byte spans within their own shards. The two span lists may be cut
    // differently, and for_each_copy_span walks them together and yields runs that are contiguous
    // on both sides.
    auto source_spans = view_byte_traversal(builder_.values.at(from.shard.index), from, order);
    auto destination_spans = view_byte_traversal(builder_.values.at(to.shard.index), to, order);
    ASSERT_TRUE(source_spans && destination_spans);
    const std::vector<std::uint8_t> source = storage(from.shard);
    auto& destination = storage(to.shard);
    auto walked = zur_codegen::low::copy::for_each_copy_span(source_spans->spans(), destination_spans->spans(),
                                                             [&](std::uint32_t s, std::uint32_t d, std::uint32_t n) {
                                                               for (std::uint32_t k = 0; k < n; ++k)
                                                                 destination.at(d + k) = source.at(s + k);
                                                             });
    // A failed walk may have moved part of the bytes already, so it has to fail the test and not
    // merely be ignored.
    ASSERT_TRUE(walked);
  }

  void sum(const lg::KernelRun& run) {
    const auto* spec = std::get_if<TileKernelSpec::ReductionSum>(&run.metadata->kernel.value);
    // A fatal assertion returns from the enclosing function alone, which must return void for
    // that; run would still go on with its next operation.
    ASSERT_NE(spec, nullptr);
    ASSERT_EQ(run.operands.size(), 2u);
    const lg::BlockValueId accumulator = run.operands[0].views.at(0).shard;
    const lg::BlockValueId staged = run.operands[1].views.at(0).shard;
    // The accumulator is a packed buffer with one axis starting at 0, so its physical end is the
    // element count c.
    const std::size_t c = builder_.values.at(accumulator.index).extents.at(0).physical_end;
    for (std::size_t i = 0; i < c; ++i) {
      std::uint32_t total = element(accumulator, i);
      // The kernel's partial count includes the accumulator, hence partials - 1 slots of c
      // elements in the staging buffer. With c = 32 and 3 partials, element i is accumulator[i] +
      // staged[i] + staged[32 + i]. Writing k + 1 on the left avoids an unsigned wrap for a count
      // of 0.
      for (std::size_t k = 0; k + 1 < spec->partials; ++k) total += element(staged, k * c + i);
      set_element(run.output.shard, i, total);
    }
  }

  const TileGraphBuilder& builder_;
  // Byte images by the index of the storage root. Map nodes do not move, so a reference returned
  // by storage stays valid while later calls add further images.
  std::map<std::uint32_t, std::vector<std::uint8_t>> memory_;
};

// Makes the value depend on sum, partial and element, so most mix-ups change a total. Partial 2 of
// sum 0 holds 22 + 14 % 13 = 23 at element 14. Totals must stay below 2048 for to_f16; the largest
// here, with six partials, is 165 + 72 = 237.
std::uint32_t partial_value(std::uint32_t sum, std::uint32_t partial, std::uint32_t element) {
  return sum * 3 + partial * 11 + element % 13;
}

// Emits the batch of `sums` (spec i on values 2i, 2i + 1), runs it with
// known partials, and checks every result element.
void check_reduction(std::uint16_t tiles, const std::vector<SumSpec>& sums) {
  TileGraphBuilder builder = empty_builder(tiles, 2 * sums.size());
  std::vector<mid::MidOperation> operations;
  // All shards are added before any sum is prepared, and the operations are kept because the
  // preparation loop reads axis and staging back out of them.
  for (std::size_t i = 0; i < sums.size(); ++i) {
    operations.push_back(add_sum(builder, static_cast<std::uint32_t>(2 * i), sums[i]));
  }
  SumBatch batch;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const auto& sum =
        std::get<mid::primitive::Primitive::Sum>(std::get<mid::primitive::Primitive>(operations[i].kind.value).value);
    // Every sum goes into the same batch, so this also covers sums whose stages are merged.
    ASSERT_TRUE(reduce::prepare_sum(builder, operations[i], sum.axis, sum.staging, batch));
  }
  Operations region;
  ASSERT_TRUE(reduce::append_sum_batch(builder, std::move(batch), std::nullopt, std::nullopt, region));
  EXPECT_THAT(lg::check_tile_graph(graph_of(builder, region)), IsEmpty());

  // Created after emission, when the builder already holds the aliases, buffers, copies and kernel
  // runs that the region uses.
  Interpreter interpreter(builder);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const auto& partials = builder.blocks[2 * i];
    for (std::uint32_t p = 0; p < partials.size(); ++p) {
      // Fills the logical elements only. The padding rows lie behind them in row-major order and
      // keep their initial zeros.
      for (std::uint32_t e = 0; e < sums[i].rows * sums[i].columns; ++e) {
        interpreter.set_element(partials[p], e, partial_value(static_cast<std::uint32_t>(i), p, e));
      }
    }
  }
  interpreter.run(region);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const auto n = static_cast<std::uint32_t>(sums[i].partial_tiles.size());
    const auto& results = builder.blocks[2 * i + 1];
    for (std::size_t b = 0; b < results.size(); ++b) {
      const ResultBlock& block = sums[i].blocks[b];
      // Again stops at the logical rows, so the contents of padding are not compared.
      for (std::uint32_t e = 0; e < (block.end - block.start) * sums[i].columns; ++e) {
        std::uint32_t expected = 0;
        for (std::uint32_t p = 0; p < n; ++p) {
          // Turns the block's element number into that of the whole result: in a block starting at
          // row 1, element 0 is element 8 of each partial.
          expected += partial_value(static_cast<std::uint32_t>(i), p, block.start * sums[i].columns + e);
        }
        ASSERT_EQ(interpreter.element(results[b], e), expected) << "sum " << i << " block " << b << " element " << e;
      }
    }
  }
}

// ---------------------------------------------------------------- tests

class PackedReductions : public ::testing::Test {
 protected:
  // Eight tiles and four mid-level values, enough for two sums: values 0 and 1 for one, 2 and 3
  // for the other.
  TileGraphBuilder builder = empty_builder(8, 4);
  SumBatch batch;
  Operations region;

  // Adds one operation's work to the shared batch. Calling it twice before emit packs two sums
  // together.
  std::expected<void, ExpansionError> prepare(const mid::MidOperation& operation) {
    const auto& sum =
        std::get<mid::primitive::Primitive::Sum>(std::get<mid::primitive::Primitive>(operation.kind.value).value);
    return reduce::prepare_sum(builder, operation, sum.axis, sum.staging, batch);
  }

  // Moves the batch away, so a test must finish its expectations on batch first and assign a fresh
  // one before preparing again.
  void emit() {
    ASSERT_TRUE(reduce::append_sum_batch(builder, std::move(batch), zur_codegen::graph::OperationId{kSource},
                                         MidValueId{1}, region));
    EXPECT_THAT(lg::check_tile_graph(graph_of(builder, region)), IsEmpty());
  }

  // The packed buffers made for a chain, in creation order: first
  // accumulator, staging buffer, second accumulator.
  std::vector<lg::BlockValueId> packed_buffers() const {
    std::vector<lg::BlockValueId> out;
    for (const lg::BlockValue& value : builder.values) {
      // One axis is enough to tell these buffers apart, because the shards that add_sum creates
      // and their squeezed aliases have at least two.
      if (value.extents.size() == 1) out.push_back(value.id);
    }
    return out;
  }

  const TileKernelSpec::ReductionSum& reduction(const lg::KernelRun& run) const {
    return std::get<TileKernelSpec::ReductionSum>(run.metadata->kernel.value);
  }
};

// With one partial there is nothing to add, and with source and result on one tile nothing to
// send, so neither a stage nor a kernel may appear.
TEST_F(PackedReductions, SinglePartialOnTheOwningTileIsOneResultCopy) {
  layout::TensorType tiled = f16_rows({1, kRows, kColumns});
  tiled.format.layout.tiling.tile_count = 8;
  ASSERT_TRUE(prepare(add_sum(builder, 0, {.partial_tiles = {3}, .blocks = {{3, 0, kRows}}, .partial_type = tiled})));
  EXPECT_THAT(batch.exchange_stages, IsEmpty());
  EXPECT_THAT(batch.stage_kernels, IsEmpty());
  EXPECT_THAT(batch.staging_copies, IsEmpty());
  ASSERT_EQ(batch.result_copies.size(), 1u);
  EXPECT_EQ(batch.result_copies[0].first, 3);
  // 4 rows * 8 columns * 2 bytes = 64 bytes in a single copy.
  EXPECT_EQ(batch.result_copies[0].second.bytes, kRows * kColumns * 2);
  // The partial is read through its squeezed alias, which has no tiling.
  const lg::BlockValueId alias = batch.result_copies[0].second.source;
  EXPECT_EQ(builder.values[alias.index].definition,
            (lg::ShardDefinition{lg::ShardDefinition::Alias{builder.blocks[0][0]}}));
  EXPECT_EQ(builder.values[alias.index].extents, extents({{0, kRows, kRows}, {0, kColumns, kColumns}}));
  EXPECT_EQ(builder.values[alias.index].tensor_type, f16_rows({kRows, kColumns}));
  EXPECT_EQ(batch.result_copies[0].second.destination, builder.blocks[1][0]);

  emit();
  EXPECT_THAT(builder.exchange_phases, IsEmpty());
  EXPECT_THAT(builder.kernel_runs, IsEmpty());
  EXPECT_EQ(region, (Operations{{lg::BlockOperation::Copy{3, lg::LocalCopyId{0}}}}));
}

TEST_F(PackedReductions, SinglePartialElsewhereIsSentStraightIntoTheResult) {
  ASSERT_TRUE(prepare(add_sum(builder, 0, {.partial_tiles = {2}, .blocks = {{5, 0, kRows}}})));
  ASSERT_EQ(batch.exchange_stages.size(), 1u);
  // The kernel list has an entry for the stage even though it is empty: the two stage vectors run
  // in parallel, and a stage may carry exchanges alone.
  ASSERT_EQ(batch.stage_kernels.size(), 1u);
  EXPECT_THAT(batch.stage_kernels[0], IsEmpty());
  ASSERT_EQ(batch.exchange_stages[0].size(), 1u);
  const auto& [source, destinations] = *batch.exchange_stages[0].begin();
  EXPECT_EQ(builder.values[source.shard.index].tile, 2);
  // The destination is the result shard with its full extents, which shows that no packed buffer
  // lies in between.
  EXPECT_EQ(destinations,
            (std::vector<lg::ShardView>{{builder.blocks[1][0], builder.values[builder.blocks[1][0].index].extents}}));

  emit();
  ASSERT_EQ(builder.exchange_phases.size(), 1u);
  EXPECT_EQ(builder.exchange_phases[0].provenance, (lg::WorkProvenance{zur_codegen::graph::OperationId{kSource},
                                                                       MidValueId{1}, lg::WorkReason::OperatorInputs}));
  EXPECT_EQ(builder.exchange_phases[0].exchanges[0].order, zur_codegen::low::copy::CopyOrder::Physical);
  EXPECT_EQ(region, (Operations{{lg::BlockOperation::Exchange{lg::ExchangePhaseId{0}}}}));
}

TEST_F(PackedReductions, BatchedStagesPingPongBetweenTheAccumulators) {
  // Five partials, the third on the owning tile 2; batches of two.
  ASSERT_TRUE(prepare(
      add_sum(builder, 0, {.partial_tiles = {0, 1, 2, 3, 4}, .blocks = {{2, 0, kRows}}, .staging = batched(2)})));
  // Taken before emission, and relying on creation order to tell the two accumulators from the
  // staging buffer.
  const std::vector<lg::BlockValueId> buffers = packed_buffers();
  ASSERT_EQ(buffers.size(), 3u);
  const lg::BlockValueId first = buffers[0], staged = buffers[1], second = buffers[2];
  constexpr std::uint32_t c = kRows * kColumns;
  EXPECT_EQ(builder.values[first.index].extents, extents({{0, c, c}}));
  // One slot of c elements for each partial received in a stage: 2 * 32 = 64.
  EXPECT_EQ(builder.values[staged.index].extents, extents({{0, 2 * c, 2 * c}}));
  EXPECT_EQ(builder.values[staged.index].definition, (lg::ShardDefinition{lg::ShardDefinition::ExchangeStaging{}}));
  EXPECT_EQ(builder.values[second.index].definition, (lg::ShardDefinition{lg::ShardDefinition::Staging{}}));
  for (const lg::BlockValueId buffer : buffers) EXPECT_EQ(builder.values[buffer.index].tile, 2);

  // The local partial seeds the first accumulator by an on-tile copy.
  ASSERT_EQ(batch.staging_copies.size(), 1u);
  EXPECT_EQ(batch.staging_copies[0].second.destination, first);
  EXPECT_EQ(builder.values[batch.staging_copies[0].second.source.index].definition,
            (lg::ShardDefinition{lg::ShardDefinition::Alias{builder.blocks[0][2]}}));

  // Partials 0 and 1 go to slots 0 and 1 in stage 0, partials 3 and 4 in stage 1.
  ASSERT_EQ(batch.exchange_stages.size(), 2u);
  for (std::size_t stage = 0; stage < 2; ++stage) {
    SCOPED_TRACE(stage);
    const auto& transfers = batch.exchange_stages[stage];
    ASSERT_EQ(transfers.size(), 2u);
    // Relies on the transfers iterating in the order of their partials, so a running counter gives
    // the slot.
    std::uint32_t slot = 0;
    for (const auto& [source, destinations] : transfers) {
      const auto& partial = std::get<lg::ShardDefinition::Alias>(builder.values[source.shard.index].definition.value);
      // Stage 1 adds 3 and not 2 because partial 2 is the seed and is never sent: slots 0 and 1
      // then hold partials 3 and 4.
      EXPECT_EQ(partial.target, builder.blocks[0][stage == 0 ? slot : slot + 3]);
      EXPECT_EQ(destinations,
                (std::vector<lg::ShardView>{{staged, extents({{slot * c, (slot + 1) * c, (slot + 1) * c}})}}));
      ++slot;
    }
    ASSERT_EQ(batch.stage_kernels[stage].size(), 1u);
    const auto& [tile, run] = batch.stage_kernels[stage][0];
    EXPECT_EQ(tile, 2);
    // Two staged partials plus the accumulator.
    EXPECT_EQ(reduction(run).partials, 3);
    // A stage reads one accumulator and writes the other, so input and output never coincide.
    // After two stages the sum is back in the first, from which the result copy below must read.
    EXPECT_EQ(run.operands[0].views[0].shard, stage == 0 ? first : second);
    EXPECT_EQ(run.operands[1].views[0].shard, staged);
    EXPECT_EQ(run.output.shard, stage == 0 ? second : first);
    EXPECT_EQ(run.metadata->provenance, (lg::WorkProvenance{zur_codegen::graph::OperationId{kSource}, MidValueId{1},
                                                            lg::WorkReason::OperatorKernel}));
  }
  ASSERT_EQ(batch.result_copies.size(), 1u);
  EXPECT_EQ(batch.result_copies[0].second.source, first);
  EXPECT_EQ(batch.result_copies[0].second.destination, builder.blocks[1][0]);

  // Phase 0, the seed, stage-0 sum, phase 1, stage-1 sum, the result copy.
  emit();
  ASSERT_EQ(builder.exchange_phases.size(), 2u);
  EXPECT_EQ(region, (Operations{{lg::BlockOperation::Exchange{lg::ExchangePhaseId{0}}},
                                {lg::BlockOperation::Copy{2, lg::LocalCopyId{0}}},
                                {lg::BlockOperation::Kernel{2, 0}},
                                {lg::BlockOperation::Exchange{lg::ExchangePhaseId{1}}},
                                {lg::BlockOperation::Kernel{2, 1}},
                                {lg::BlockOperation::Copy{2, lg::LocalCopyId{1}}}}));
}

TEST_F(PackedReductions, StagingSetsTheFanIn) {
  struct Case {
    const char* name;
    std::size_t partials;
    ReductionStaging staging;
    std::size_t stages;
    // Inputs of each stage's kernel, with the accumulator counted as one of them.
    std::uint16_t per_stage;
    // Holds the sum after the last stage: the second accumulator after an
    // odd number of stages.
    bool ends_in_second;
  };
  // One partial seeds, so n - 1 remain. Streamed adds them singly: 4 partials need 3 stages of 2
  // inputs. Complete takes them together: 1 stage of 4. Batches of 2 split the 4 left from 5
  // partials into 2 stages of 3, while a batch of 8 over 3 partials shrinks to 1 stage of 3.
  const Case cases[] = {
      {"streamed", 4, streamed(), 3, 2, true},          {"complete", 4, complete(), 1, 4, true},
      {"complete over two", 2, complete(), 1, 2, true}, {"batched wider than the partials", 3, batched(8), 1, 3, true},
      {"batched", 5, batched(2), 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's members, so leftovers of the previous case, including a batch
    // that was moved from, have to be replaced.
    builder = empty_builder(8, 4);
    batch = {};
    region = {};
    std::vector<std::uint16_t> tiles;
    for (std::size_t p = 0; p < c.partials; ++p) tiles.push_back(static_cast<std::uint16_t>(p + 1));
    // The owning tile 0 holds no partial: partial 0 seeds by exchange.
    ASSERT_TRUE(
        prepare(add_sum(builder, 0, {.partial_tiles = tiles, .blocks = {{0, 0, kRows}}, .staging = c.staging})));
    ASSERT_EQ(batch.stage_kernels.size(), c.stages);
    EXPECT_THAT(batch.staging_copies, IsEmpty());
    for (const auto& kernels : batch.stage_kernels) {
      ASSERT_EQ(kernels.size(), 1u);
      EXPECT_EQ(reduction(kernels[0].second).partials, c.per_stage);
    }
    const std::vector<lg::BlockValueId> buffers = packed_buffers();
    ASSERT_EQ(buffers.size(), 3u);
    // The staging buffer needs no slot for the accumulator: 4 inputs per stage give 3 * 32 = 96
    // elements.
    EXPECT_EQ(builder.values[buffers[1].index].extents[0].physical_end, (c.per_stage - 1u) * kRows * kColumns);
    EXPECT_EQ(batch.result_copies.at(0).second.source, c.ends_in_second ? buffers[2] : buffers[0]);
    emit();
    // The seed travels in the first stage's phase; a phase of its own would make this count one
    // higher.
    EXPECT_EQ(builder.exchange_phases.size(), c.stages);
  }
}

TEST_F(PackedReductions, LogsOneRootPerAccumulatorChain) {
  static std::ostringstream sink;  // outlives the test: the writer stays installed
  // Clears text that an earlier run of this test in the same process would have left behind.
  sink.str("");
  zur_common::log::install(
      {*zur_common::log::Filter::parse("zur_codegen::low::expand::reduce=debug"), zur_common::log::Format::Json},
      &sink);
  // A region split over two result blocks on different tiles.
  const bool split =
      prepare(add_sum(builder, 0, {.partial_tiles = {0, 1, 2}, .blocks = {{4, 0, 2}, {5, 2, kRows}}})).has_value();
  const bool single = prepare(add_sum(builder, 2, {.partial_tiles = {3}, .blocks = {{6, 0, kRows}}})).has_value();
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  ASSERT_TRUE(split && single);

  std::vector<zur_common::testing::JsonValue> events;
  std::istringstream lines(sink.str());
  for (std::string line; std::getline(lines, line);) events.push_back(zur_common::testing::JsonValue::parse(line));
  // One event for each prepared operation, not one per chain or result block.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], "DEBUG");
  EXPECT_EQ(events[0]["target"], "zur_codegen::low::expand::reduce");
  EXPECT_EQ(events[0]["fields"],
            zur_common::testing::JsonValue::parse(
                R"({"message": "materialized packed parallel reduction", "reduction_roots": "2"})"));
  // A lone partial needs no accumulator, so its event reports zero roots.
  EXPECT_EQ(events[1]["fields"]["reduction_roots"], "0");
  // Each chain lives on its result block's tile and covers its half.
  const std::vector<lg::BlockValueId> buffers = packed_buffers();
  // Three buffers for each of the two chains, and none for the single partial. Indices 0 and 3 are
  // therefore the first accumulators of the two chains.
  ASSERT_EQ(buffers.size(), 6u);
  EXPECT_EQ(builder.values[buffers[0].index].tile, 4);
  EXPECT_EQ(builder.values[buffers[3].index].tile, 5);
  // The block of rows 0 to 2 has 2 * 8 = 16 elements.
  EXPECT_EQ(builder.values[buffers[0].index].extents[0].physical_end, 2 * kColumns);
}

TEST_F(PackedReductions, PackedSumsShareStagePhasesAndKernelLists) {
  ASSERT_TRUE(
      prepare(add_sum(builder, 0, {.partial_tiles = {1, 2, 3, 4}, .blocks = {{0, 0, kRows}}, .staging = streamed()})));
  ASSERT_TRUE(
      prepare(add_sum(builder, 2, {.partial_tiles = {6, 7}, .blocks = {{5, 0, kRows}}, .staging = streamed()})));
  // The batch is as long as its longest chain: 4 streamed partials need 3 stages, while the other
  // sum is finished after one.
  ASSERT_EQ(batch.stage_kernels.size(), 3u);
  EXPECT_EQ(batch.stage_kernels[0].size(), 2u);
  EXPECT_EQ(batch.exchange_stages[0].size(), 4u);  // two seeds and two partials
  for (std::size_t stage = 1; stage < 3; ++stage) {
    ASSERT_EQ(batch.stage_kernels[stage].size(), 1u);
    EXPECT_EQ(batch.stage_kernels[stage][0].first, 0);
    ASSERT_EQ(batch.exchange_stages[stage].size(), 1u);
    // The seed comes from tile 1 and stage 0 takes tile 2, so stages 1 and 2 receive from tiles 3
    // and 4.
    EXPECT_EQ(builder.values[batch.exchange_stages[stage].begin()->first.shard.index].tile, 1 + stage + 1);
  }
  emit();
  // Emitted one after the other, the sums would need 3 + 1 phases; sharing the first stage leaves
  // 3.
  EXPECT_EQ(builder.exchange_phases.size(), 3u);
}

TEST_F(PackedReductions, RefusesWhatItCannotReduce) {
  struct Case {
    const char* name;
    SumSpec spec;
    // Handed to prepare_sum directly, because the operation built by add_sum always names axis 0.
    std::uint16_t axis = 0;
    std::optional<ExpansionError> expected;
  };
  const ExpansionError invalid{ExpansionError::InvalidOperatorPlan{}};
  const Case cases[] = {
      {"piece of 12 elements", {.partial_tiles = {0, 1}, .blocks = {{0, 0, 3}}, .rows = 3, .columns = 4}, 0, invalid},
      {"result not covered", {.partial_tiles = {0, 1}, .blocks = {{0, 0, 2}}}, 0, invalid},
      {"result covered twice", {.partial_tiles = {0, 1}, .blocks = {{0, 0, kRows}, {1, 0, kRows}}}, 0, invalid},
      {"summed extent wider than one",
       {.partial_tiles = {0, 1}, .blocks = {{0, 0, kRows}}, .partial_width = 2},
       0,
       invalid},
      {"rank too small for the axis", {.partial_tiles = {0, 1}, .blocks = {{0, 0, kRows}}}, 1, invalid},
      {"F32 partials",
       {.partial_tiles = {0, 1},
        .blocks = {{0, 0, kRows}},
        .partial_type = tensor(storage_test::f32(), storage_test::row_major(), {2, kRows, kColumns})},
       0,
       invalid},
      {"result in another element order",
       {.partial_tiles = {0, 1},
        .blocks = {{0, 0, kRows}},
        .result_type = tensor(storage_test::f16(), storage_test::amp(layout::AmpOrder::Output), {kRows, kColumns})},
       0,
       invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal is tested on fresh tables, so shards of the previous case cannot affect whether
    // the result counts as covered.
    builder = empty_builder(8, 4);
    batch = {};
    mid::MidOperation operation = add_sum(builder, 0, c.spec);
    auto result = reduce::prepare_sum(builder, operation, c.axis, c.spec.staging, batch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.expected);
  }

  // The worked example's text.
  builder = empty_builder(8, 4);
  batch = {};
  auto twelve = prepare(add_sum(builder, 0, {.partial_tiles = {0, 1}, .blocks = {{0, 0, 3}}, .rows = 3, .columns = 4}));
  ASSERT_FALSE(twelve);
  EXPECT_EQ(text(twelve.error()), "operator plan is incompatible with its values or block dimensions");

  // Arity and missing shards.
  builder = empty_builder(8, 4);
  mid::MidOperation operation = add_sum(builder, 0, {.partial_tiles = {0}, .blocks = {{0, 0, kRows}}});
  // Each variant below is a copy of one valid operation with a single field altered, so the
  // reported error can be traced to that change.
  mid::MidOperation two_results = operation;
  two_results.results.push_back(MidValueId{2});
  EXPECT_EQ(prepare(two_results).error(), ExpansionError{ExpansionError::ResultArity{}});
  mid::MidOperation no_input = operation;
  no_input.inputs.clear();
  EXPECT_EQ(prepare(no_input).error(), ExpansionError{ExpansionError::ResultArity{}});
  mid::MidOperation unused_result = operation;
  // Value 3 is within the builder's four values but has received no shards, and that is reported
  // like an id that does not exist, such as 40 below.
  unused_result.results = {MidValueId{3}};
  EXPECT_EQ(prepare(unused_result).error(), (ExpansionError{ExpansionError::UnknownValue{MidValueId{3}}}));
  mid::MidOperation unknown_input = operation;
  unknown_input.inputs = {MidValueId{40}};
  EXPECT_EQ(prepare(unknown_input).error(), (ExpansionError{ExpansionError::UnknownValue{MidValueId{40}}}));
}

TEST(PackedReductionElements, DeliverTheSumOfThePartials) {
  struct Case {
    const char* name;
    std::vector<SumSpec> sums;
  };
  // The owner's tile decides how a chain is seeded: by an on-tile copy if it holds a partial,
  // otherwise by exchange. In the ragged case partial 4 seeds and four remain, which batches of
  // three do not divide evenly; in the case batched by two, five remain. The last case packs
  // chains of three, one and zero sums.
  const Case cases[] = {
      {"one partial on the owner", {{.partial_tiles = {2}, .blocks = {{2, 0, kRows}}}}},
      {"one partial elsewhere", {{.partial_tiles = {1}, .blocks = {{3, 0, kRows}}}}},
      {"complete, owner holds a partial", {{.partial_tiles = {0, 1, 2, 3}, .blocks = {{1, 0, kRows}}}}},
      {"complete, owner holds none", {{.partial_tiles = {0, 1, 2}, .blocks = {{5, 0, kRows}}}}},
      {"streamed", {{.partial_tiles = {0, 1, 2, 3, 4}, .blocks = {{3, 0, kRows}}, .staging = streamed()}}},
      {"batched by two", {{.partial_tiles = {0, 1, 2, 3, 4, 5}, .blocks = {{6, 0, kRows}}, .staging = batched(2)}}},
      {"batched by three, ragged",
       {{.partial_tiles = {0, 1, 2, 3, 4}, .blocks = {{4, 0, kRows}}, .staging = batched(3)}}},
      {"padded rows", {{.partial_tiles = {0, 1, 2}, .blocks = {{1, 0, 1}, {2, 1, 3}}, .rows = 3, .padding = 1}}},
      {"split result",
       {{.partial_tiles = {0, 1, 2}, .blocks = {{0, 0, 1}, {2, 1, 3}, {7, 3, kRows}}, .staging = streamed()}}},
      {"packed sums of different lengths",
       {{.partial_tiles = {0, 1, 2, 3}, .blocks = {{0, 0, kRows}}, .staging = streamed()},
        {.partial_tiles = {4, 5}, .blocks = {{6, 0, kRows}}, .staging = streamed()},
        {.partial_tiles = {7}, .blocks = {{1, 0, kRows}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight tiles cover the highest tile number used above, which is 7.
    check_reduction(8, c.sums);
  }
}

}  // namespace

}  // namespace low_packed_reductions_test
