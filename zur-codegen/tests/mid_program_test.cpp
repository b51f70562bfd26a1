/*
 * Checks pieces of the mid-level program representation by value: composing two copy mappings into
 * one, the message and debug text of lowering errors, and which values an operation reads. It also
 * checks that copying an operation shares its planned implementation instead of duplicating it.
 * The first two tests are tables, where a new case is one more row.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/mid/lowering_error.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/primitive.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace {

using zur_codegen::graph::OperationId;
using zur_codegen::graph::TensorShape;
using zur_codegen::graph::ValueId;
using zur_codegen::graph::view::AxisFactorView;
using zur_codegen::mid::LoweringError;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidRepeat;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::primitive::CoordinateMapping;
using zur_common::debug_string;

// Largest 32-bit value, used to push a scaled offset past its range.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

AxisFactorView view(std::size_t split, std::size_t merge, std::uint32_t factor, bool reversed = false) {
  return AxisFactorView{.split_axis = split, .merge_axis = merge, .factor = factor, .reversed = reversed};
}

// `compose` folds `first` (source to middle) and `second` (middle to result) into a single mapping
// from source to result, or returns nothing when no single mapping is accepted for the pair.
TEST(MidProgram, ComposeCopyMappings) {
  struct Case {
    std::string name;
    CoordinateMapping first;
    CoordinateMapping second;
    TensorShape source, middle, result;
    std::optional<CoordinateMapping> expected;
  };
  // An offset taken before a view is scaled by the factor on the merge axis: with `view(1, 0, 2)`
  // each source row becomes two, so row offset 1 turns into 2. Views over the same axes multiply
  // their factors, 2 x 2 = 4, while 65536 x 65536 is 2^32 and no longer fits. A second window of 2
  // elements at offset 3 ends at 5, past a middle of 4, and is refused after an offset, but
  // accepted when the first mapping is a view alone.
  const std::vector<Case> cases = {
      {"offsets add", {{1, 0}, {}}, {{0, 2}, {}}, {4, 8}, {3, 6}, {2, 4}, CoordinateMapping{{1, 2}, {}}},
      {"short offsets pad with zeros", {{1}, {}}, {{2}, {}}, {8, 8}, {6, 8}, {4, 8}, CoordinateMapping{{3}, {}}},
      {"zero offsets vanish", {{0, 0}, {}}, {{0}, {}}, {4, 8}, {4, 8}, {4, 8}, CoordinateMapping{{}, {}}},
      {"offset through a second view",
       {{1}, {}}, {{}, view(1, 0, 2)}, {4, 6}, {2, 6}, {4, 3}, CoordinateMapping{{2}, view(1, 0, 2)}},
      {"offset on the merge axis scaled",
       {{0, 1}, {}}, {{}, view(0, 1, 2)}, {4, 4}, {4, 2}, {2, 4}, CoordinateMapping{{0, 2}, view(0, 1, 2)}},
      {"second window outside the middle", {{1}, {}}, {{3}, {}}, {8}, {4}, {2}, std::nullopt},
      {"pure re-view lets an outside window through",
       {{}, view(1, 0, 2)}, {{5}, {}}, {2, 8}, {4, 4}, {2, 4}, CoordinateMapping{{5}, view(1, 0, 2)}},
      {"reversed second view", {{}, {}}, {{}, view(1, 0, 2, true)}, {2, 8}, {2, 8}, {4, 4}, std::nullopt},
      {"reversed first view survives",
       {{}, view(0, 1, 2, true)}, {{1}, {}}, {4, 4}, {8, 2}, {1, 2}, CoordinateMapping{{1}, view(0, 1, 2, true)}},
      {"views over other axes", {{}, view(1, 0, 2)}, {{}, view(0, 1, 2)}, {2, 8}, {4, 4}, {2, 8}, std::nullopt},
      {"views over the same axes multiply",
       {{}, view(1, 0, 2)}, {{}, view(1, 0, 2)}, {1, 8}, {2, 4}, {4, 2}, CoordinateMapping{{}, view(1, 0, 4)}},
      {"factor product overflows",
       {{}, view(1, 0, 65536)}, {{}, view(1, 0, 65536)}, {0, 0}, {0, 0}, {0, 0}, std::nullopt},
      {"result rank differs", {{}, {}}, {{}, {}}, {4, 4}, {4, 4}, {4}, std::nullopt},
      {"scaled offset overflows", {{0, kMax - 1}, {}}, {{}, view(0, 1, 2)}, {2, kMax}, {2, 1}, {1, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto composed = CoordinateMapping::compose(c.first, c.second, c.source, c.middle, c.result);
    EXPECT_EQ(composed, c.expected) << c.name << ": " << debug_string(composed);
  }
  // Equality compares the stored offsets as they are, although a missing offset counts as zero
  // when composing. The expected mappings above must therefore have exactly the length `compose`
  // returns, such as no offsets at all when they are all zero.
  EXPECT_NE((CoordinateMapping{{1}, {}}), (CoordinateMapping{{1, 0}, {}}));
}

TEST(MidProgram, LoweringErrorTexts) {
  const zur_codegen::mid::layout::LayoutError layout{zur_codegen::mid::layout::LayoutError::EmptyTileGroup{}};
  struct Case {
    LoweringError error;
    std::string message;
    std::string debug;
  };
  // The layout and storage rows take their expected message from the wrapped error itself, so they
  // check that it is passed on unchanged and do not depend on its wording. `NoCandidate` appears
  // twice because its shortfall is optional: with one, the message gains the needed and the
  // available bytes, and the debug text gains both numbers.
  const std::vector<Case> cases = {
      {{LoweringError::InvalidImplementation{}}, "selected operator implementation is invalid", "InvalidImplementation"},
      {{LoweringError::MemoryProfile{"disk full"}}, "cannot write planner memory profile: disk full",
       "MemoryProfile(\"disk full\")"},
      {{LoweringError::Layout{layout}}, layout.message(), "Layout(" + debug_string(layout) + ")"},
      {{LoweringError::Storage{zur_codegen::storage::StorageError::overflow()}},
       zur_codegen::storage::StorageError::overflow().message(), "Storage(Overflow)"},
      {{LoweringError::EmptyTileGroup{}}, "mid-level lowering requires a nonzero tile count", "EmptyTileGroup"},
      {{LoweringError::MissingInputType{ValueId{4}}}, "no tensor type was supplied for graph input ValueId(4)",
       "MissingInputType(ValueId(4))"},
      {{LoweringError::MissingShape{ValueId{3}}}, "graph has no stored shape for value ValueId(3)",
       "MissingShape(ValueId(3))"},
      {{LoweringError::NoCandidate{OperationId{7}}}, "operation OperationId(7) has no legal format candidate",
       "NoCandidate(OperationId(7))"},
      {{LoweringError::NoCandidate{OperationId{0}, LoweringError::MemoryShortfall{565248, 424880}}},
       "operation OperationId(0) has no legal format candidate: its result needs at least 565248 bytes on every "
       "tile, more than the 424880 bytes of the largest allocation a tile can make",
       "NoCandidate(OperationId(0), 565248, 424880)"},
      {{LoweringError::UnsupportedGemmBatching{OperationId{2}}},
       "GEMM operation OperationId(2) has per-batch right operands; only weights broadcast across every batch "
       "dimension are currently supported",
       "UnsupportedGemmBatching(OperationId(2))"},
      {{LoweringError::UnknownValue{ValueId{9}}}, "internal lowering error: value ValueId(9) is unavailable",
       "UnknownValue(ValueId(9))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(debug_string(c.error), c.debug);
    // No variant reports a cause of its own: the chain ends at the lowering error.
    EXPECT_EQ(zur_common::chain_of(c.error).source, nullptr);
  }
}

TEST(MidProgram, ReadValuesAndSharedImplementations) {
  MidRepeat repeat;
  // Groups of iterated inputs may differ in length. `read_values` lists the operation's own inputs
  // first, then these groups flattened in order, and leaves out the result, value 8.
  repeat.iterated_inputs = {{MidValueId{5}, MidValueId{6}}, {MidValueId{7}}};
  const MidOperation operation{.source = OperationId{1},
                               .inputs = {MidValueId{1}, MidValueId{2}},
                               .results = {MidValueId{8}},
                               .kind = {repeat}};
  EXPECT_EQ(debug_string(operation.read_values()),
            "[MidValueId(1), MidValueId(2), MidValueId(5), MidValueId(6), MidValueId(7)]");

  auto implementation = std::make_shared<zur_codegen::mid::MidProgram>();
  implementation->tile_count = 4;
  zur_codegen::mid::OperatorOperation planned;
  planned.implementation = implementation;
  const MidOperation op{.source = std::nullopt, .inputs = {}, .results = {}, .kind = {planned}};
  const MidOperation copy = op;
  // Comparing addresses proves that the copy points at the same program; comparing contents would
  // also pass for a deep copy.
  EXPECT_EQ(std::get<zur_codegen::mid::OperatorOperation>(copy.kind.value).implementation.get(), implementation.get());
  const std::string text = debug_string(copy.kind);
  // The debug text follows the pointer and prints the whole program, not an address. Searching for
  // a part of the text leaves the fields printed before `implementation` free to change, while the
  // closing braces require it to come last.
  EXPECT_NE(text.find("implementation: Some(MidProgram { tile_count: 4, inputs: [], values: [], operations: [], "
                      "outputs: [], estimated_cycles: 0, estimated_exchange_cycles: 0, peak_memory: MemoryPeaks { "
                      "standard: 0, interleaved: 0, total: 0, exchange_rows: 0, maximum_standard_allocation: 0 } }) }"),
            std::string::npos)
      << text;
}

}  // namespace
