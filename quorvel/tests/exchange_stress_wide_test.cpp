// The "wide" stress package read without a device: the option checks in
// their order, the sixteen-case address matrix and its fit rule, the join and
// case rows, the receiver mask, the explicit pair configuration that reaches
// the tile code, and the data and spans that shared blocks get once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>

#include "quorvel/exchange_stress/build_wide.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-exchange/topology.hpp"

namespace {

namespace qes = quorvel::exchange_stress;

// Standard error of the build, where the per-case lines go.
class WideStderr {
 public:
  // Calling rdbuf with a new buffer returns the old one, so this single call both redirects
  // std::cerr and keeps what the destructor needs to undo it.
  WideStderr() : saved_(std::cerr.rdbuf(text_.rdbuf())) {}
  // Puts the old buffer back before text_ is destroyed. Without it std::cerr would go on writing
  // through a dangling pointer after the capture ends.
  ~WideStderr() { std::cerr.rdbuf(saved_); }
  WideStderr(const WideStderr&) = delete;
  WideStderr& operator=(const WideStderr&) = delete;
  std::string str() const { return text_.str(); }

 private:
  // Must stay declared before saved_: members are initialised in declaration order, and the
  // initialiser of saved_ already takes the buffer of text_.
  std::ostringstream text_;
  std::streambuf* saved_;
};

// A valid baseline that the tests change field by field. Source 0 sends one case to the receiver
// pair 2 and 3. Its word count of 256 lies inside the accepted 128 to 8296, so a refusal comes
// from the changed fields alone.
qes::WideStressOptions wide_options() {
  return qes::WideStressOptions{.active_tiles = 64,
                                .first_case = 0,
                                .cases = 1,
                                .max_words = 256,
                                .validate = true,
                                .receiver_mask = 3,
                                .explicit_config = false,
                                .all_active = false,
                                .pairs = 1,
                                .source = 0,
                                .first_destination = 2};
}

// Result and captured text travel together, so a test can also check what was printed, or that
// nothing was, when the build is refused.
struct WideBuilt {
  std::expected<qes::StressPackage, zur_common::Error> package;
  std::string err;
};

// The text is copied out while the capture is still alive. The redirection ends when the function
// returns, so failure messages of later assertions reach the real standard error.
WideBuilt build_wide_capturing(const qes::WideStressOptions& options) {
  WideStderr err;
  auto built = qes::build_wide(options, zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk()),
                               zur_common::testing::source_dir() / "device/static_runtime.S");
  return WideBuilt{std::move(built), err.str()};
}

// All sixteen cases with 256-word payloads, built once for the suite.
const WideBuilt& whole_matrix() {
  // The first test to ask pays for the build and the others read the same object. A failed build
  // is kept as well, which is why each user asserts has_value before it dereferences the package.
  static const WideBuilt built = [] {
    auto options = wide_options();
    options.cases = 16;
    return build_wide_capturing(options);
  }();
  return built;
}

// Expected payload word at index i. The product wraps modulo 2^32: word 0 is 0x64000000, and word
// 1 is 0x9E3779B9 ^ 0x64000000 = 0xFA3779B9.
std::uint32_t wide_payload_word(std::uint32_t i) { return (i * 0x9E3779B9U) ^ 0x64000000U; }

// Rows that break several rules at once fix the order of the checks: active tile count, case
// range, receiver mask, tile placement, then payload size. The first row breaks the first three
// and must report only the tile count. Moving a check in the builder therefore changes a message
// here.
TEST(ExchangeStressWide, RefusesBadOptionsInOrder) {
  using Change = void (*)(qes::WideStressOptions&);
  // Several rows sit on arithmetic edges. First case 1 plus 0xFFFFFFFF cases wraps to 0 in 32
  // bits, and 2 + 2 * 0xFFFF is 0x20000, which is 0 in 16 bits, yet both must be refused. With 32
  // pairs the receivers would run from 2 to 65, past the 64 active tiles. Source 4 with three
  // pairs from tile 0 lies among its own receivers 0 to 5.
  const std::vector<std::pair<Change, std::string>> cases = {
      {[](auto& o) { o.active_tiles = 3, o.cases = 128, o.receiver_mask = 4; },
       "the paired 64-bit exchange matrix requires at least four active tiles"},
      {[](auto& o) { o.cases = 128, o.receiver_mask = 4; }, "the paired 64-bit exchange matrix selects cases from 0..16"},
      {[](auto& o) { o.cases = 0; }, "the paired 64-bit exchange matrix selects cases from 0..16"},
      {[](auto& o) { o.first_case = 16; }, "the paired 64-bit exchange matrix selects cases from 0..16"},
      {[](auto& o) { o.first_case = 15, o.cases = 2; }, "the paired 64-bit exchange matrix selects cases from 0..16"},
      {[](auto& o) { o.first_case = 1, o.cases = 0xFFFFFFFF; },
       "the paired 64-bit exchange matrix selects cases from 0..16"},
      {[](auto& o) { o.receiver_mask = 4, o.pairs = 0; }, "paired 64-bit receiver mask must fit in two bits"},
      {[](auto& o) { o.pairs = 0, o.max_words = 1; }, "paired 64-bit diagnostic has invalid source or receiver-pair tiles"},
      {[](auto& o) { o.active_tiles = 5, o.source = 4; },
       "paired 64-bit diagnostic has invalid source or receiver-pair tiles"},
      {[](auto& o) { o.first_destination = 3; }, "paired 64-bit diagnostic has invalid source or receiver-pair tiles"},
      {[](auto& o) { o.pairs = 32; }, "paired 64-bit diagnostic has invalid source or receiver-pair tiles"},
      {[](auto& o) { o.pairs = 0xFFFF; }, "paired 64-bit diagnostic has invalid source or receiver-pair tiles"},
      {[](auto& o) { o.source = 3; }, "paired 64-bit diagnostic has invalid source or receiver-pair tiles"},
      {[](auto& o) { o.source = 4, o.first_destination = 0, o.pairs = 3; },
       "paired 64-bit diagnostic has invalid source or receiver-pair tiles"},
      {[](auto& o) { o.max_words = 126; }, "paired 64-bit exchange payload must contain 128..=8296 even u32 words"},
      {[](auto& o) { o.max_words = 257; }, "paired 64-bit exchange payload must contain 128..=8296 even u32 words"},
      {[](auto& o) { o.max_words = 8298; }, "paired 64-bit exchange payload must contain 128..=8296 even u32 words"},
  };
  for (const auto& [change, message] : cases) {
    // Fresh options for each row, so that changes do not pile up and trip an earlier check.
    auto options = wide_options();
    change(options);
    const auto built = build_wide_capturing(options);
    ASSERT_FALSE(built.package.has_value()) << message;
    EXPECT_EQ(built.package.error().message, message);
    // A refused option is an error of its own, with no underlying cause attached.
    EXPECT_EQ(built.package.error().source, nullptr);
    // No case line may appear before the options have been accepted.
    EXPECT_EQ(built.err, "");
  }
}

// The limit depends on the case, not just on the general word range: 8296 words pass the option
// check but do not fit case 0. In case 3, 4096 words are 0x4000 bytes and fit, while 4098 words
// are 0x4008 bytes and do not. Case 4 takes 8192 words, or 0x8000 bytes, and case 15 takes 2048,
// or 0x2000 bytes.
TEST(ExchangeStressWide, PayloadsMustFitTheirSelectedElements) {
  // (first case, words): the largest payload of each group of cases, and one
  // pair of words more.
  struct Case {
    std::uint32_t first_case;
    std::uint32_t words;
    bool fits;
  };
  const std::vector<Case> cases = {{0, 8296, false}, {3, 4098, false}, {4, 8194, false}, {8, 2050, false},
                                   {15, 2050, false}, {3, 4096, true}, {4, 8192, true},  {15, 2048, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_case << " " << c.words);
    auto options = wide_options();
    options.first_case = c.first_case;
    options.max_words = c.words;
    const auto built = build_wide_capturing(options);
    // The message is read only when the build failed, because error() may not be called on an
    // expected that holds a value. The assertion also guards both branches below, which
    // dereference one side or the other.
    ASSERT_EQ(built.package.has_value(), c.fits) << (built.package ? "" : built.package.error().message);
    if (!c.fits) {
      EXPECT_EQ(built.package.error().message,
                "paired exchange bank matrix payloads do not fit within their selected memory elements");
      EXPECT_EQ(built.err, "");
      continue;
    }
    ASSERT_EQ(built.package->transfers.size(), 1U);
    EXPECT_EQ(built.package->transfers[0].words, c.words);
    ASSERT_FALSE(built.package->expected.empty());
    EXPECT_EQ(built.package->expected[0].words.size(), c.words);
    // The last word shows that the payload runs to its full length and was not cut or padded.
    EXPECT_EQ(built.package->expected[0].words.back(), wide_payload_word(c.words - 1));
  }
}

// The case number is a bit field: bit 0 picks the destination element, bit 1 the source element,
// and the two bits above them the pair of regions. Case 6 is 0b0110, so it is interleaved to
// interleaved, from source element 1 at 0x90000 to destination element 0 at 0x98000.
TEST(ExchangeStressWide, MatrixCasesSendFromTheirSourceToTheirDestinationElements) {
  const auto& built = whole_matrix();
  ASSERT_TRUE(built.package.has_value()) << built.package.error().message;
  const auto& package = *built.package;
  struct Cell {
    const char* region;
    std::uint32_t source_address;
    std::uint32_t destination_address;
  };
  // Mixed-region cases start 0x400 above the same-region ones. That is exactly 256 words of 4
  // bytes, so the block at 0x65000 ends where the one at 0x65400 begins and the two never overlap
  // at this payload size.
  const std::vector<Cell> cells = {
      {"standard->standard", 0x65000, 0x60000},       {"standard->standard", 0x65000, 0x64000},
      {"standard->standard", 0x69000, 0x60000},       {"standard->standard", 0x69000, 0x64000},
      {"interleaved->interleaved", 0x88000, 0x98000}, {"interleaved->interleaved", 0x88000, 0xA0000},
      {"interleaved->interleaved", 0x90000, 0x98000}, {"interleaved->interleaved", 0x90000, 0xA0000},
      {"standard->interleaved", 0x65400, 0x98400},    {"standard->interleaved", 0x65400, 0xA0400},
      {"standard->interleaved", 0x69400, 0x98400},    {"standard->interleaved", 0x69400, 0xA0400},
      {"interleaved->standard", 0x88400, 0x60400},    {"interleaved->standard", 0x88400, 0x64400},
      {"interleaved->standard", 0x90400, 0x60400},    {"interleaved->standard", 0x90400, 0x64400},
  };
  ASSERT_EQ(package.transfers.size(), cells.size());
  std::string lines;
  for (std::uint32_t n = 0; n < cells.size(); ++n) {
    const auto& t = package.transfers[n];
    EXPECT_EQ(t.case_index, n);
    EXPECT_EQ(t.source, 0);
    EXPECT_EQ(t.address, cells[n].source_address) << n;
    EXPECT_EQ(t.destinations, (std::vector<std::uint16_t>{2, 3}));
    EXPECT_EQ(t.addresses, (std::vector<std::uint32_t>{cells[n].destination_address, cells[n].destination_address}))
        << n;
    EXPECT_EQ(t.words, 256U);
    EXPECT_EQ(t.requested_offset, 0U);
    EXPECT_EQ(t.encoded_offset, 0U);
    EXPECT_EQ(t.timing.receiver_ends.size(), 2U);
    lines += fmt::format(
        "exchangeWide case={} region={} sourceElement={} destinationElement={} source=0 destinations=[2, 3]\n", n,
        cells[n].region, (n >> 1) & 1, n & 1);
  }
  // The whole text is compared at once, so a missing, extra or reordered case line fails, as does
  // any other output on standard error.
  EXPECT_EQ(built.err, lines);
  EXPECT_EQ(package.active_tiles, 64);
}

TEST(ExchangeStressWide, JoinRowThenOneCaseRowEachInsideTheRowRegion) {
  const auto& built = whole_matrix();
  ASSERT_TRUE(built.package.has_value());
  const auto& rows = built.package->rows;
  ASSERT_EQ(rows.size(), 17U);
  // The idle program is three words, so the join row is 12 bytes long and ends at 0x5C00C.
  const std::vector<std::uint32_t> idle = {0x41800003, 0x40A00000, 0x43A00000};
  EXPECT_EQ(rows[0].case_index, std::nullopt);
  EXPECT_EQ(rows[0].start, 0x5C000U);
  EXPECT_EQ(rows[0].end, 0x5C00CU);
  // The join row covers every tile of the topology, not just the 64 active ones.
  EXPECT_EQ(rows[0].programs.size(), zur_exchange::Topology::z600().tile_count());
  for (const auto& [tile, words] : rows[0].programs) ASSERT_EQ(words, idle) << tile;
  // The end of the join row, 0x5C00C, rounded up to the next multiple of 8.
  std::uint32_t cursor = 0x5C010;
  for (std::uint32_t n = 0; n < 16; ++n) {
    const auto& row = rows[1 + n];
    EXPECT_EQ(row.case_index, std::optional<std::uint32_t>(n));
    EXPECT_EQ(row.start, cursor);
    std::size_t longest = 0;
    for (const auto& [tile, words] : row.programs) {
      longest = std::max(longest, words.size());
      EXPECT_EQ(words.front(), 0x41800003U) << tile;
      EXPECT_EQ(words.back(), 0x43A00000U) << tile;
    }
    // A row is as long as its longest program, since the programs of all its tiles start at the
    // same address.
    EXPECT_EQ(row.end, row.start + 4 * longest);
    // 0x60000 is the lowest payload address in the matrix, so a row that passed it would run into
    // a destination block.
    EXPECT_LE(row.end, 0x60000U);
    // The source, its pair partner and both receivers; no idle tile joins.
    std::vector<std::uint16_t> tiles;
    for (const auto& [tile, words] : row.programs) tiles.push_back(tile);
    EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 1, 2, 3})) << n;
    // Rows start on 8-byte boundaries: an end of 0x5C034 would put the next start at 0x5C038,
    // while an end already on a multiple of 8 stays as it is.
    cursor = (row.end + 7) & ~7U;
  }
}

TEST(ExchangeStressWide, SharedBlocksGetOneSpanAndEverySpanHoldsThePayload) {
  const auto& built = whole_matrix();
  ASSERT_TRUE(built.package.has_value());
  const auto& expected = built.package->expected;
  // Eight source blocks on tile 0 and eight destination blocks on each receiver.
  ASSERT_EQ(expected.size(), 24U);
  // Spans appear in order of first use. Case 0 adds its source and two destinations, case 1 reuses
  // the source and adds only 0x64000 on both receivers, case 2 adds only source 0x69000, case 3
  // adds nothing, and case 4 opens with 0x88000.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> first = {
      {0, 0x65000}, {2, 0x60000}, {3, 0x60000}, {2, 0x64000}, {3, 0x64000}, {0, 0x69000}, {0, 0x88000}};
  std::set<std::pair<std::uint16_t, std::uint32_t>> seen;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i < first.size()) {
      EXPECT_EQ(std::make_pair(expected[i].tile, expected[i].address), first[i]) << i;
    }
    // insert reports false for a pair already present, so a block listed twice fails here.
    EXPECT_TRUE(seen.insert({expected[i].tile, expected[i].address}).second) << i;
    ASSERT_EQ(expected[i].words.size(), 256U);
    for (std::uint32_t w = 0; w < 256; ++w) ASSERT_EQ(expected[i].words[w], wide_payload_word(w)) << i;
  }
  // A literal value, so that the check does not rest on wide_payload_word alone.
  EXPECT_EQ(expected[0].words[1], 0xFA3779B9U);
  ASSERT_EQ(built.package->application.outputs.size(), expected.size() + 2);
  // Result 23 sits at index 24, so the number in the name trails the output index by one.
  EXPECT_EQ(built.package->application.outputs[24].name, "exchange-result-23");
}

// The words of a tile's code and data, in address order.
std::vector<std::uint32_t> tile_words(const zur_package::Application& application, std::uint16_t logical) {
  // Images carry physical tile numbers while the tests speak of logical ones. The dereference
  // requires a logical number that the topology knows.
  const std::uint16_t physical = *zur_exchange::Topology::z600().physical(logical);
  std::vector<std::uint32_t> words;
  for (const auto& image : application.tiles) {
    if (image.physical_tile != physical) continue;
    for (const auto& segment : image.segments) {
      // Adding 4 on the left avoids the unsigned underflow that size() - 4 would give for a short
      // segment. Up to three trailing bytes are ignored.
      for (std::size_t b = 0; b + 4 <= segment.data.size(); b += 4) {
        // Words are little-endian. The top byte is widened first, because shifting a promoted int
        // by 24 could reach its sign bit.
        words.push_back(segment.data[b] | (segment.data[b + 1] << 8) | (segment.data[b + 2] << 16) |
                        (std::uint32_t{segment.data[b + 3]} << 24));
      }
    }
  }
  return words;
}

// How often `value` is loaded into register 8 right before it is written to
// exchange control register `reg`.
std::size_t control_writes(const std::vector<std::uint32_t>& words, std::uint32_t reg, std::uint32_t value) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    // Both words must be neighbours. Value 2 for register 0xA3 matches 0x19800002 followed
    // directly by 0x438080A3. The sum adds 1 for each match.
    count += words[i] == (0x19800000U | value) && words[i + 1] == (0x43808000U | reg);
  }
  return count;
}

TEST(ExchangeStressWide, ReceiverMaskKeepsRowsAndSpansOfTheChosenHalves) {
  struct Case {
    std::uint8_t mask;
    bool all_active;
    bool validate;
  };
  // Together the rows cover each mask value, dropped receivers with and without all_active, and
  // one build without validation.
  const std::vector<Case> cases = {{0, false, true}, {1, true, true}, {2, false, true}, {3, false, false}};
  const std::vector<std::uint32_t> idle = {0x41800003, 0x40A00000, 0x43A00000};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.mask} << " " << c.all_active << " " << c.validate);
    auto options = wide_options();
    options.receiver_mask = c.mask;
    options.all_active = c.all_active;
    options.validate = c.validate;
    options.max_words = 128;
    const auto built = build_wide_capturing(options);
    ASSERT_TRUE(built.package.has_value()) << built.package.error().message;
    const auto& package = *built.package;
    // Row 0 is the join row, so the single selected case is row 1.
    const auto& row = package.rows.at(1);
    const bool first_kept = (c.mask & 1) != 0;
    const bool second_kept = (c.mask & 2) != 0;
    for (const auto& [tile, kept] : {std::pair<std::uint16_t, bool>{2, first_kept}, {3, second_kept}}) {
      // A dropped receiver leaves the row altogether, unless all_active keeps every tile in it;
      // then it gets the bare idle program.
      ASSERT_EQ(row.programs.contains(tile), kept || c.all_active) << tile;
      if (!kept && c.all_active) {
        EXPECT_EQ(row.programs.at(tile), idle);
      }
      if (kept) {
        EXPECT_GT(row.programs.at(tile).size(), 3U);
      }
    }
    // The 2 counts the source and its pair partner, which stay whatever the mask: mask 0 leaves
    // two programs and mask 3 gives four.
    EXPECT_EQ(row.programs.size(), c.all_active ? zur_exchange::Topology::z600().tile_count()
                                                : 2 + std::size_t{first_kept} + std::size_t{second_kept});
    // The transfer still names both receivers.
    EXPECT_EQ(package.transfers.at(0).destinations, (std::vector<std::uint16_t>{2, 3}));
    std::vector<std::uint16_t> span_tiles;
    for (const auto& span : package.expected) span_tiles.push_back(span.tile);
    std::vector<std::uint16_t> wanted;
    // Without validation there are no spans at all, not even for the source, and only the two
    // fixed outputs remain.
    if (c.validate) {
      wanted.push_back(0);
      if (first_kept) wanted.push_back(2);
      if (second_kept) wanted.push_back(3);
    }
    EXPECT_EQ(span_tiles, wanted);
    EXPECT_EQ(package.application.outputs.size(), wanted.size() + 2);
  }
}

TEST(ExchangeStressWide, ExplicitConfigurationWritesPartnerAndOrderToTheReceivers) {
  // Receivers 4..7 of source 1: some of them are reached after their pair
  // partner, so the late order 2 must reach their code.
  auto options = wide_options();
  options.explicit_config = true;
  options.source = 1;
  options.first_destination = 4;
  options.pairs = 2;
  options.max_words = 128;
  const auto built = build_wide_capturing(options);
  ASSERT_TRUE(built.package.has_value()) << built.package.error().message;
  const auto& application = built.package->application;
  const auto topology = zur_exchange::Topology::z600();
  // The partner value is the physical number of the source with bit 1 flipped, not the number of
  // its logical neighbour.
  const std::uint32_t partner = *topology.physical(1) ^ 2;
  std::set<std::uint32_t> orders;
  for (std::uint16_t r = 4; r < 8; ++r) {
    const auto words = tile_words(application, r);
    // Order 1 stands for a receiver reached early and 2 for a late one, so 3 - order below is the
    // value that must be absent.
    const std::uint32_t order = *topology.paired_receiver_is_early(r, 1) ? 1 : 2;
    orders.insert(order);
    EXPECT_EQ(control_writes(words, 0xA3, order), 1U) << r;
    EXPECT_EQ(control_writes(words, 0xA3, 3 - order), 0U) << r;
    EXPECT_EQ(control_writes(words, 0xA1, partner), 1U) << r;
  }
  // Both orders have to occur among the four receivers, otherwise the loop would have passed
  // without testing one of them.
  EXPECT_EQ(orders, (std::set<std::uint32_t>{1, 2}));
  // The source pair, a tile between it and the receivers, and the first tile past the last
  // receiver must stay free of order writes.
  for (const std::uint16_t t : {0, 1, 2, 8}) {
    const auto words = tile_words(application, t);
    EXPECT_EQ(control_writes(words, 0xA3, 1) + control_writes(words, 0xA3, 2), 0U) << t;
  }
  // Only this flag changes, so the missing writes on receiver 5 can be put down to it.
  options.explicit_config = false;
  const auto implicit = build_wide_capturing(options);
  ASSERT_TRUE(implicit.package.has_value());
  const auto words = tile_words(implicit.package->application, 5);
  EXPECT_EQ(control_writes(words, 0xA3, 1) + control_writes(words, 0xA3, 2), 0U);
}

}  // namespace
