// Exchange multiplicities and the tile-mapping model: counts through nested
// repeats, the blocked transposes, which block sizes and widths are tried,
// which candidate wins, and the events and errors of the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "zur-codegen/package/placement/exchange_multiplicities.hpp"
#include "zur-codegen/package/placement/model_mapping.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/logged_events.hpp"

namespace {

using exchange_fixture::ProgramBuilder;
using zur_codegen::low::LowProgram;
using zur_codegen::low::TileWork;
using zur_codegen::package::placement::MappingLoad;
namespace placement = zur_codegen::package::placement;
namespace lg = zur_codegen::low::graph;

// These two maxima are the values that counts and cycles (64 bits) and pressures (128 bits) stick
// at when they overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned __int128 kMax128 = ~static_cast<unsigned __int128>(0);

std::string mapping_log(const std::function<void()>& run) {
  return zur_common::testing::logged_text("zur_codegen::package::placement=debug", run);
}

// The lines of `log` holding `message`, from the message on.
std::vector<std::string> events(const std::string& log, const std::string& message) {
  std::istringstream lines(log);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    // Cuts off the level and module name in front of the message, so callers can use fixed
    // positions counted from its first character.
    const auto at = line.find(message);
    if (at != std::string::npos) found.push_back(line.substr(at));
  }
  return found;
}

TileWork exchange_item(std::uint32_t phase) { return {TileWork::Exchange{lg::ExchangePhaseId{phase}}}; }
// The number is an index into the program's repeat_runs, not an iteration count; the count is
// stored in the run itself.
TileWork repeat_item(std::uint32_t run) { return {TileWork::Repeat{run}}; }

// Three phases on two tiles. Tile 0 runs phase 0 once, then a repeat of 3
// whose body runs phase 2 and a repeat of 10 around phase 1; tile 1 runs
// phase 1 twice and phase 2 once.
LowProgram nested_repeats() {
  ProgramBuilder b(2);
  // The phases carry no exchanges, since counting depends on the work lists alone.
  for (int k = 0; k < 3; ++k) b.phase({});
  LowProgram program = b.program();
  zur_codegen::low::RepeatRun inner;
  inner.count = 10;
  inner.body.work = {exchange_item(1)};
  zur_codegen::low::RepeatRun outer;
  outer.count = 3;
  outer.body.work = {exchange_item(2), repeat_item(0), {TileWork::Kernel{0}}};
  // The order matters: repeat_item(0) inside the outer body refers to inner, and repeat_item(1) in
  // tile 0's list refers to outer.
  program.repeat_runs = {inner, outer};
  program.tiles[0].work = {exchange_item(0), repeat_item(1)};
  program.tiles[1].work = {exchange_item(1), exchange_item(1), exchange_item(2)};
  return program;
}

TEST(ExchangeMultiplicities, TheBusiestTileCountsEveryNestedIteration) {
  const LowProgram program = nested_repeats();
  // The result is the largest count over the tiles, not their sum. Phase 0 gives max(1, 0) = 1,
  // phase 1 gives max(3 * 10, 2) = 30, and phase 2 gives max(3, 1) = 3. The kernel item adds
  // nothing.
  EXPECT_EQ(placement::exchange_multiplicities(program), (std::vector<std::uint64_t>{1, 30, 3}));
  EXPECT_TRUE(placement::exchange_multiplicities(ProgramBuilder(4).program()).empty());
}

TEST(ExchangeMultiplicities, CountingAddsToTheCountsAndSaturates) {
  const LowProgram program = nested_repeats();
  std::vector<std::uint64_t> counts{7, 0, kMax - 1};
  // The third argument multiplies everything in the list. Phase 0 adds 2^62 to its 7 without
  // overflow. Phase 1 needs 30 * 2^62, which overflows as a product. Phase 2's 3 * 2^62 still fits
  // in 64 bits, but adding it to kMax - 1 overflows.
  placement::count_exchanges(program, program.tiles[0].work, std::uint64_t{1} << 62, counts);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{(std::uint64_t{1} << 62) + 7, kMax, kMax}));
}

TEST(ModelMapping, BlockedTransposesReadEachCompleteBlockColumnByColumn) {
  struct Case {
    std::uint16_t tiles, block, width;
    std::vector<std::uint16_t> expected;
  };
  // Entry t is the new tile for t. Within a block laid out in rows of the given width, the tile at
  // row r and column c moves to c * (block / width) + r. With block 6 and width 3, tile 4 is at
  // row 1, column 1 and goes to 1 * 2 + 1 = 3. Later blocks do the same from their own first tile.
  const Case cases[] = {
      {4, 4, 2, {0, 2, 1, 3}},
      {6, 6, 3, {0, 2, 4, 1, 3, 5}},
      {6, 6, 2, {0, 3, 1, 4, 2, 5}},
      // The last block is incomplete and stays.
      {10, 4, 2, {0, 2, 1, 3, 4, 6, 5, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tiles << " tiles, block " << c.block << ", width " << c.width);
    EXPECT_EQ(placement::blocked_transpose_mapping(c.tiles, c.block, c.width), c.expected);
  }
  const auto hundred = placement::blocked_transpose_mapping(100, 64, 8);
  // An 8 by 8 block is square, so its transpose simply swaps pairs: tile 1 goes to 8 and tile 8 to
  // 1.
  EXPECT_EQ(hundred[1], 8);
  EXPECT_EQ(hundred[8], 1);
  for (std::uint16_t t = 64; t < 100; ++t) EXPECT_EQ(hundred[t], t);
  // Sorting the block's entries must give 0 to 63 again; a repeated target would put two tiles'
  // work on one tile.
  std::vector<std::uint16_t> sorted(hundred.begin(), hundred.begin() + 64);
  std::sort(sorted.begin(), sorted.end());
  for (std::uint16_t t = 0; t < 64; ++t) EXPECT_EQ(sorted[t], t);
}

TEST(ModelMapping, AggregatesWeighPhasesByMultiplicityAndSaturate) {
  // With multiplicities 2 and 3 the cycles are 2 * 10 + 3 * 7 = 41 and the pressure 2 * 100 + 3 *
  // 5 = 215. The third score has no multiplicity and is left out.
  const std::vector<zur_codegen::exchange::traffic::MappingScore> scores = {{10, 100}, {7, 5}, {1000, 1000}};
  // Only the phases both lists cover count.
  EXPECT_EQ(placement::aggregate_mapping_load(scores, std::vector<std::uint64_t>{2, 3}), (MappingLoad{41, 215}));
  EXPECT_EQ(placement::aggregate_mapping_load(scores, std::vector<std::uint64_t>{}), (MappingLoad{0, 0}));
  // Multiplicity 3 overflows in the product. Multiplicity 2 gives kMax - 1, which still fits, and
  // the second phase's 5 then overflows the sum, so both steps have to saturate.
  const std::vector<zur_codegen::exchange::traffic::MappingScore> huge = {{kMax / 2, kMax128 / 2}, {1, 1}};
  EXPECT_EQ(placement::aggregate_mapping_load(huge, std::vector<std::uint64_t>{3, 1}), (MappingLoad{kMax, kMax128}));
  EXPECT_EQ(placement::aggregate_mapping_load(huge, std::vector<std::uint64_t>{2, 5}),
            (MappingLoad{kMax, kMax128}));
}

TEST(ModelMapping, ACandidateWinsOnlyWithFewerCyclesThanTheIdentityAndALowerLoad) {
  struct Case {
    const char* name;
    MappingLoad candidate, best;
    bool replaces;
  };
  const std::uint64_t identity = 100;
  // Cycles are compared first and pressure breaks ties, so 90 cycles beat 100 despite the higher
  // pressure, and an exact tie keeps the current winner. The last case has lower pressure than the
  // winner but fails because its 100 cycles are not below the identity's 100.
  const Case cases[] = {
      {"fewer cycles, more pressure than the identity", {90, 60}, {100, 50}, true},
      {"same cycles as the winner, more pressure", {90, 70}, {90, 60}, false},
      {"equal to the winner", {90, 60}, {90, 60}, false},
      {"same cycles as the winner, less pressure", {90, 50}, {90, 60}, true},
      {"less pressure but the identity's cycles", {100, 10}, {100, 50}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placement::replaces_best_mapping(c.candidate, c.best, identity), c.replaces);
  }
}

// 64 tiles; tile t sends 64 bytes to tile (t + 9) mod 64.
ProgramBuilder ring_of_64() {
  ProgramBuilder b(64);
  std::vector<lg::LogicalExchange> exchanges;
  std::vector<std::uint32_t> sources;
  // All sources are created before any sink, so the first 64 values belong to tiles 0 to 63 in
  // order.
  for (std::uint16_t t = 0; t < 64; ++t) sources.push_back(b.bytes(t, 64, 0x60000));
  for (std::uint16_t t = 0; t < 64; ++t) {
    // The target wraps around, for example from tile 55 to tile 0, so each tile sends once and
    // receives once.
    const auto sink = b.bytes(static_cast<std::uint16_t>((t + 9) % 64), 64, 0x70000);
    exchanges.push_back(ProgramBuilder::exchange(b.whole(sources[t]), {b.whole(sink)}));
  }
  b.phase(std::move(exchanges));
  return b;
}

zur_codegen::mid::layout::AxisTiling strided(std::uint16_t stride, std::uint16_t partitions) {
  namespace layout = zur_codegen::mid::layout;
  // Only the partition count and the stride vary; the other fields are fixed because the tests
  // choose candidate blocks through these two.
  return layout::AxisTiling{layout::TensorAxis{}, partitions, 1, 1, 1, 1, layout::Padding::Reject, stride};
}

// "block=… width=…" of every "modelled tile mapping" event.
std::vector<std::string> modelled_blocks(const std::string& log) {
  std::vector<std::string> found;
  for (const std::string& line : events(log, "modelled tile mapping ")) {
    // 22 is the length of "modelled tile mapping ", so what remains is the text from "block=" up
    // to the cycles field.
    found.push_back(line.substr(22, line.find(" cycles=") - 22));
  }
  return found;
}

TEST(ModelMapping, TriesEveryWidthOfTheTileCountAndOfTheGraphsTileStrides) {
  const std::vector<std::string> of_64 = {"block=64 width=2", "block=64 width=4", "block=64 width=8",
                                          "block=64 width=16", "block=64 width=32"};
  std::vector<std::string> strided_blocks = {"block=4 width=2", "block=16 width=2", "block=16 width=4",
                                             "block=16 width=8"};
  // The widths are the divisors of 48 other than 1 and 48. With 1 for block 4, 3 for block 16 and
  // 5 for block 64, this makes 17 candidates in all.
  for (const int w : {2, 3, 4, 6, 8, 12, 16, 24}) strided_blocks.push_back("block=48 width=" + std::to_string(w));
  strided_blocks.insert(strided_blocks.end(), of_64.begin(), of_64.end());

  for (const bool with_strides : {false, true}) {
    SCOPED_TRACE(with_strides);
    ProgramBuilder b = ring_of_64();
    // The strides are spread over two values and two axes of one value, so candidates must be
    // gathered from the whole graph and then tried in ascending block order.
    if (with_strides) {
      // Stride 4 over 4 partitions offers 4 and 16; stride 1 offers nothing
      // and 2 x 1 is too small to try; 48 x 2 exceeds the tile count.
      b.graph().values[0].tensor_type.format.layout.tiling.axes = {strided(4, 4), strided(1, 2)};
      b.graph().values[5].tensor_type.format.layout.tiling.axes = {strided(48, 2)};
    }
    const LowProgram program = b.program();
    std::expected<placement::ModelledMapping, zur_codegen::package::PackageBuildError> result =
        std::unexpected(zur_codegen::package::PackageBuildError::invalid("not run"));
    const std::string log = mapping_log([&] { result = placement::model_mapping(program, b.placement(), true); });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto expected = with_strides ? strided_blocks : of_64;
    // The exact comparison also catches a block that is tried twice or out of order.
    EXPECT_EQ(modelled_blocks(log), expected);
    const auto screened = events(log, "screened tile mappings by exchange resource load ");
    ASSERT_EQ(screened.size(), 1u);
    // The space after the number keeps a count of 5 from matching 50 or more.
    EXPECT_NE(screened[0].find("candidates=" + std::to_string(expected.size()) + " "), std::string::npos);
    // A mapping is returned just when a candidate beats the identity, so its absence is accepted
    // here. If there is one, it must use each of the 64 tiles once.
    if (result->mapping) {
      std::vector<std::uint16_t> sorted = *result->mapping;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::uint16_t> identity(64);
      std::iota(identity.begin(), identity.end(), std::uint16_t{0});
      EXPECT_EQ(sorted, identity);
    }
  }
}

TEST(ModelMapping, WithTheSearchOffOnlyTheIdentityIsModelled) {
  const ProgramBuilder b = ring_of_64();
  const LowProgram program = b.program();
  std::expected<placement::ModelledMapping, zur_codegen::package::PackageBuildError> result =
      std::unexpected(zur_codegen::package::PackageBuildError::invalid("not run"));
  // The flag turns the search off, yet the summary event is still logged, with zero candidates.
  const std::string log = mapping_log([&] { result = placement::model_mapping(program, b.placement(), false); });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->mapping.has_value());
  EXPECT_TRUE(events(log, "modelled tile mapping").empty());
  const auto screened = events(log, "screened tile mappings by exchange resource load ");
  ASSERT_EQ(screened.size(), 1u);
  // Nothing won: the candidate figures are the identity's.
  const std::string& line = screened[0];
  // Reads one field of the summary line. The leading space stops a name from matching the end of a
  // longer one, and the 2 skips that space and the equals sign. For the last field no space
  // follows, and the oversized length makes substr take the rest of the line.
  const auto field = [&](const std::string& name) {
    const auto at = line.find(" " + name + "=");
    const auto start = at + name.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  };
  EXPECT_EQ(field("candidates"), "0");
  // Without a winner the candidate figures fall back to the baseline's, so a reader of the log
  // sees no gain instead of zeros.
  EXPECT_EQ(field("candidate_cycles"), field("baseline_cycles"));
  EXPECT_EQ(field("candidate_pressure"), field("baseline_pressure"));
}

TEST(ModelMapping, AnUnpreparableExchangeIsAnExchangeLoweringError) {
  ProgramBuilder b = ring_of_64();
  // Removes one placement from a ring that is otherwise valid, so the failure comes from preparing
  // its exchanges.
  b.unplace(0);
  const auto result = placement::model_mapping(b.program(), b.placement(), true);
  ASSERT_FALSE(result.has_value());
  // Checks the kind of error and not its text, so callers can tell a lowering failure from a
  // placement failure.
  EXPECT_TRUE(std::holds_alternative<zur_codegen::package::PackageBuildError::ExchangeLowering>(result.error().value))
      << result.error().message();
}

}  // namespace
