// The shared pieces of the stress packages: the seeded random source and the
// draws built on it, payload words, span grouping and the host readback
// check, the receive-address patch, the one-receiver plan shape, the static
// row diagnostic and the readback bindings.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <sstream>

#include "quorvel/exchange_stress/point_plan.hpp"
#include "quorvel/exchange_stress/readback_bindings.hpp"
#include "quorvel/exchange_stress/receive_address_patch.hpp"
#include "quorvel/exchange_stress/stress_package.hpp"
#include "quorvel/exchange_stress/stress_random.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_stress_package_test {

namespace {

using namespace quorvel::exchange_stress;

// These values pin the generator itself. A change to it would make every seed give a different
// package, even if the draws stayed uniform.
TEST(ExchangeStressRandom, NextFollowsTheSeededSequence) {
  StressRandom random(0);
  EXPECT_EQ(random.next(), 0x9a45cd888d59f0d6ULL);
  EXPECT_EQ(random.next(), 0x01445b6a189663f5ULL);
  EXPECT_EQ(random.next(), 0x1842218b97e7a496ULL);
}

TEST(ExchangeStressRandom, UniformDrawsStayInRangeAndCoverIt) {
  StressRandom random(7);
  // The bounds run from 1, where only 0 can come out, to one just above 2^63, where about half of
  // the raw 64-bit draws are rejected and drawn again.
  for (const std::uint64_t n : {1ULL, 2ULL, 3ULL, 9ULL, 1000ULL, (1ULL << 63) + 5}) {
    std::set<std::uint64_t> seen64;
    std::set<std::uint32_t> seen32;
    for (int i = 0; i < 400; ++i) {
      const auto a = random.uniform64(n);
      ASSERT_LT(a, n);
      seen64.insert(a);
      // The bound is clamped before the cast; a plain cast would cut 2^63 + 5 down to 5 and test a
      // different range.
      const auto b = random.uniform32(static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFULL)));
      ASSERT_LT(b, n);
      seen32.insert(b);
    }
    // Full coverage is asked only of the small bounds, where 400 draws are ample; the seed is
    // constant, so the result does not vary between runs.
    if (n <= 9) {
      EXPECT_EQ(seen64.size(), n);
      EXPECT_EQ(seen32.size(), n);
    }
  }
}

// The state that makes the next draw's product with n = 3 have a low part
// below t = 1 (that is, 0), forcing one redraw: both redraw loops must then
// return the result of the second draw, not the first.
TEST(ExchangeStressRandom, UniformRedrawsWhileTheLowPartIsBelowTheThreshold) {
  // With n = 2^63 + 1, t = (2^64 - n) mod n = 2^63 - 1: a draw r gives low
  // part r * n mod 2^64 = r + (r odd ? 2^63 : 0) (mod 2^64). Search a seed
  // whose first draw is rejected; the result then comes from the second.
  const std::uint64_t n = (1ULL << 63) + 1;
  // The unsigned subtraction wraps to 2^64 - n, which avoids needing 2^64 itself. For this n that
  // is 2^63 - 1, already below n, so the remainder leaves it unchanged.
  const std::uint64_t t = (0 - n) % n;
  bool forced = false;
  for (std::uint64_t seed = 0; seed < 64 && !forced; ++seed) {
    StressRandom probe(seed);
    const std::uint64_t first = probe.next();
    // Casting the 128-bit product to 64 bits keeps the low part, which decides rejection; the high
    // part is the result.
    const auto low = static_cast<std::uint64_t>(static_cast<unsigned __int128>(first) * n);
    // Skips seeds whose first draw would be accepted, because they would not exercise the redraw.
    if (low >= t) continue;
    forced = true;
    std::uint64_t second = probe.next();
    // The second draw may be rejected as well, so the expected value comes from the first accepted
    // product, however many draws that takes.
    auto m = static_cast<unsigned __int128>(second) * n;
    while (static_cast<std::uint64_t>(m) < t) m = static_cast<unsigned __int128>(probe.next()) * n;
    StressRandom random(seed);
    EXPECT_EQ(random.uniform64(n), static_cast<std::uint64_t>(m >> 64));
    // Equal states show that both sides used the same number of draws, which equal results alone
    // would not.
    EXPECT_EQ(random.state(), probe.state());
  }
  // Without this the test would pass with nothing checked if none of the 64 seeds led to a
  // rejection.
  ASSERT_TRUE(forced);

  // The same construction one size down: t32 is 2^31 - 1, so again about half of the draws are
  // rejected.
  const std::uint32_t n32 = (1U << 31) + 1;
  const std::uint32_t t32 = (0U - n32) % n32;
  forced = false;
  for (std::uint64_t seed = 0; seed < 64 && !forced; ++seed) {
    StressRandom probe(seed);
    const auto first = static_cast<std::uint32_t>(probe.next());
    // Widening before the multiplication keeps the whole product; the outer cast then takes its
    // low 32 bits for the threshold test.
    if (static_cast<std::uint32_t>(static_cast<std::uint64_t>(first) * n32) >= t32) continue;
    forced = true;
    // Each 32-bit draw uses up a full 64-bit step of the generator and keeps only its low half.
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(probe.next())) * n32;
    while (static_cast<std::uint32_t>(m) < t32) m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(probe.next())) * n32;
    StressRandom random(seed);
    EXPECT_EQ(random.uniform32(n32), static_cast<std::uint32_t>(m >> 32));
    EXPECT_EQ(random.state(), probe.state());
  }
  ASSERT_TRUE(forced);
}

TEST(ExchangeStressRandom, CoinQuarterAndShuffleUseOneDrawEach) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    StressRandom reference(seed);
    const std::uint64_t r = reference.next();
    StressRandom coin(seed);
    // The coin reads the lowest bit and the quarter below the two highest. Seed 0 first gives
    // 0x9a45cd888d59f0d6, which is even, so the coin is true; its top bits are 10, so the quarter
    // is false.
    EXPECT_EQ(coin.coin(), (r & 1) == 0);
    EXPECT_EQ(coin.state(), reference.state());
    StressRandom quarter(seed);
    EXPECT_EQ(quarter.quarter(), (r >> 62) == 0);
    EXPECT_EQ(quarter.state(), reference.state());
  }
  StressRandom random(3);
  std::vector<int> list{0, 1, 2, 3, 4, 5, 6, 7};
  StressRandom replay(3);
  std::vector<int> expected = list;
  // Replays the shuffle with a twin generator: position i, from 1 upwards, is swapped with a
  // position drawn from 0 to i, itself included. Running the loop downwards or drawing from
  // another range would give a different order for the same seed.
  for (std::size_t i = 1; i < expected.size(); ++i) std::swap(expected[i], expected[replay.uniform64(i + 1)]);
  random.shuffle(list);
  EXPECT_EQ(list, expected);
  // Rules out a shuffle that leaves the list alone; it relies on seed 3 not drawing the identity.
  EXPECT_NE(list, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ExchangeStressRandom, RandomWordsStayInRangeAndHitTheEdgeTable) {
  StressRandom random(11);
  // A limit of 1 leaves 1 as the only legal count, so zero must not come out even here.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(random_words(random, 1), 1U);
  bool largest = false;
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 4000; ++i) {
    const auto w = random_words(random, 4148);
    ASSERT_GE(w, 1U);
    ASSERT_LE(w, 4148U);
    largest = largest || w == 4148;
    seen.insert(w);
  }
  EXPECT_TRUE(largest);
  // Every table entry must turn up within the 4000 draws, which also means that no entry may be
  // larger than 4148.
  for (const auto entry : kEdgeWordCounts) EXPECT_TRUE(seen.contains(entry)) << entry;
  // A smaller limit must hold for each draw, whichever way the count was picked.
  for (int i = 0; i < 500; ++i) EXPECT_LE(random_words(random, 52), 52U);
}

TEST(ExchangeStressRandom, AllocateLeavesGapsAndRefusesFullRegionsAndOverflow) {
  StressRandom random(5);
  std::array<std::uint32_t, 3> cursors{0x1000, 0x1000, 0x1000};
  std::set<std::uint32_t> gaps;
  // At most 300 x (8 + 32) = 12000 bytes are used, far below the limit of 0x100000, so no call in
  // this loop can run out of room.
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t before = cursors[1];
    auto start = allocate(cursors, 1, 8, 0x100000, random);
    ASSERT_TRUE(start.has_value());
    gaps.insert(*start - before);
    // The cursor moves to the end of the block, so the next gap is measured from there.
    EXPECT_EQ(cursors[1], *start + 8);
  }
  // The gap is one of nine multiples of 4 from 0 to 32, which keeps word alignment; 300 draws are
  // enough to see each of them.
  EXPECT_EQ(gaps, (std::set<std::uint32_t>{0, 4, 8, 12, 16, 20, 24, 28, 32}));
  EXPECT_EQ(cursors[0], 0x1000U);

  // Even with no gap the block would end at 0x1100, past the limit of 0x1010, so the refusal does
  // not depend on the draw.
  auto full = allocate(cursors, 2, 0x100, 0x1010, random);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message,
            "random stress data exhausted tile 2; reduce --exchange-cases or --exchange-max-words");
  // In 32 bits 0xFFFFFFF0 + 0x100 wraps to 0xF0, which would pass a plain comparison with the
  // limit. The sum has to be caught as an overflow, with its own message.
  cursors[0] = 0xFFFFFFF0U;
  auto overflow = allocate(cursors, 0, 0x100, 0xFFFFFFFFU, random);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message, "test allocation overflow");
}

TEST(ExchangeStressPayload, WordsMixSourceCaseIndexAndDestinations) {
  // At index 0 with a default payload the other terms vanish and only the constant remains.
  EXPECT_EQ(payload_word(Payload{}, 0), 0x9e3779b9U);
  const Payload payload{.destinations = {3, 9}, .case_index = 4, .words = 8, .source = 2};
  // The word index is mixed with a base made from source and case. Each destination then rotates
  // the value left by 5 and is XORed in. The payload's word count of 8 takes no part.
  std::uint32_t x = (5 * 0xc2b2ae35U) ^ ((2U << 16) ^ (4 * 0x85ebca6bU) ^ 0x9e3779b9U);
  x = ((x << 5) | (x >> 27)) ^ 3;
  x = ((x << 5) | (x >> 27)) ^ 9;
  EXPECT_EQ(payload_word(payload, 5), x);
  Payload reversed = payload;
  reversed.destinations = {9, 3};
  // The rotation between destinations makes their order count, so the same set in another order
  // gives other words.
  EXPECT_NE(payload_word(reversed, 5), x);
}

TEST(ExchangeStressSpans, ContiguousWordsJoinTileByTile) {
  std::vector<std::map<std::uint32_t, std::uint32_t>> maps(3);
  // 0x108 is absent, so the run that starts at 0x100 ends after two words and 0x10C opens a new
  // span. The empty map of tile 1 yields no span.
  maps[0] = {{0x100, 1}, {0x104, 2}, {0x10C, 3}};
  maps[2] = {{0x200, 7}};
  EXPECT_EQ(memory_spans(maps), (std::vector<ExpectedSpan>{{0, 0x100, {1, 2}}, {0, 0x10C, {3}}, {2, 0x200, {7}}}));
}

std::vector<std::uint8_t> le_bytes(const std::vector<std::uint32_t>& words) { return word_bytes(words); }

TEST(ExchangeStressReadback, ChecksLengthAndWordsOfEverySpan) {
  StressPackage package;
  package.expected = {{1, 0x60000, {1, 2, 3}}, {2, 0x60010, {4, 5, 6, 7, 8}}};
  const std::vector<std::uint8_t> good = le_bytes({1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
    std::string line;
  };
  std::vector<std::uint8_t> padded = good;
  // Adds eight bytes after the 32 that the spans need; surplus output is ignored, while one byte
  // too few is refused.
  padded.resize(40, 0xEE);
  std::vector<std::uint8_t> one_wrong = good;
  // The first span takes output words 0 to 2, so output word 6 has index 3 in the second. Clearing
  // the low byte of 7 makes it read as 0, hence the reported (3, 7, 0): index, expected, actual.
  one_wrong[4 * 6] = 0;  // word 3 of the second span: expected 7
  const std::vector<Case> cases = {
      {good, "", "exchange hardwareReadback=PASS spans=2 words=8\n"},
      {std::vector<std::uint8_t>(good.begin(), good.end() - 1), "exchange host output is truncated", ""},
      {padded, "", "exchange hardwareReadback=PASS spans=2 words=8\n"},
      {one_wrong, "exchange corrupted logical tile 2 at 0x60010: [(3, 7, 0)]", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    auto checked = validate_readbacks(package, c.bytes, err);
    EXPECT_EQ(checked ? "" : checked.error().message, c.error);
    // The PASS line is written only on success; a failed check leaves the stream empty.
    EXPECT_EQ(err.str(), c.line);
  }
}

TEST(ExchangeStressReadback, ListsTheFirstSixteenDifferencesAndPassesSilentlyWithoutSpans) {
  StressPackage package;
  std::vector<std::uint32_t> words(20);
  for (std::uint32_t i = 0; i < 20; ++i) words[i] = 100 + i;
  package.expected = {{0, 0x10, words}};
  std::ostringstream err;
  // All 20 words come back as zero and differ, yet the message stops after index 15.
  auto checked = validate_readbacks(package, std::vector<std::uint8_t>(80, 0), err);
  ASSERT_FALSE(checked.has_value());
  std::string list;
  for (std::uint32_t i = 0; i < 16; ++i) list += fmt::format("{}({}, {}, 0)", i == 0 ? "" : ", ", i, 100 + i);
  EXPECT_EQ(checked.error().message, fmt::format("exchange corrupted logical tile 0 at 0x10: [{}]", list));

  StressPackage empty;
  // With no spans there is nothing to compare, so output of an odd length is accepted and no PASS
  // line is printed.
  EXPECT_TRUE(validate_readbacks(empty, std::vector<std::uint8_t>{1, 2}, err).has_value());
  EXPECT_EQ(err.str(), "");
}

TEST(ExchangeStressReceivePatch, RewritesTheFirstPointerFieldOnly) {
  // The pointer field holds a word address, so the byte address is divided by 4: 0x60200 becomes
  // 0x18080.
  constexpr std::uint32_t v = 0x60200 / 4;
  struct Case {
    std::string name;
    zur_exchange::NineWordRow row;
    std::optional<zur_exchange::NineWordRow> patched;
    std::optional<zur_exchange::ExchangeError> error;
  };
  const std::uint32_t control = 0x60000000U | 0x1234U | 0x00080000U;
  // The row is read item by item, and the first pointer field found is cleared and filled. The
  // control 0x60081234 becomes 0x60098080, while the identical word after it stays. An item of two
  // words takes its second word along, so a control look-alike in that place is skipped, and an
  // item without its second word is an error.
  const std::vector<Case> cases = {
      {"incoming control", {0x41800003, 0x12345678, control, control, 0, 0, 0, 0, 0x43A00000},
       zur_exchange::NineWordRow{0x41800003, 0x12345678, (control & 0x63F80000U) | v, control, 0, 0, 0, 0, 0x43A00000},
       std::nullopt},
      {"sendpicp item", {0x41800003, 0xF0000001, 0xABCD1234, control, 0, 0, 0, 0, 0x43A00000},
       zur_exchange::NineWordRow{0x41800003, 0xF0000001, (0xABCD1234U & 0xFFFC0000U) | v, control, 0, 0, 0, 0,
                                 0x43A00000},
       std::nullopt},
      {"other two-word items skipped", {0xF8000000, control, control, 0, 0, 0, 0, 0, 0x43A00000},
       zur_exchange::NineWordRow{0xF8000000, control, (control & 0x63F80000U) | v, 0, 0, 0, 0, 0, 0x43A00000},
       std::nullopt},
      {"truncated sendpicp", {0, 0, 0, 0, 0, 0, 0, 0, 0xF0000000}, std::nullopt,
       zur_exchange::ExchangeError::schedule("truncated SENDPICP payload")},
      {"no pointer field", {0x41800003, 0, 0, 0, 0, 0, 0, 0, 0x43A00000}, std::nullopt,
       zur_exchange::ExchangeError::address(0x60200)},
      // A control word with bit 0x40000 set is not an incoming control.
      {"near miss", {0x60040000, 0, 0, 0, 0, 0, 0, 0, 0x43A00000}, std::nullopt,
       zur_exchange::ExchangeError::address(0x60200)},
  };
  for (const Case& c : cases) {
    // The patch works in place, so it gets a copy and the case keeps the original for comparison.
    auto row = c.row;
    auto patched = patch_receive_address(row, 0x60200);
    if (c.patched) {
      EXPECT_TRUE(patched.has_value()) << c.name;
      EXPECT_EQ(row, *c.patched) << c.name;
    } else {
      ASSERT_FALSE(patched.has_value()) << c.name;
      EXPECT_EQ(patched.error(), *c.error) << c.name;
      // A refused patch must leave the row as it was, not partly rewritten.
      EXPECT_EQ(row, c.row) << c.name;
    }
  }
}

TEST(ExchangeStressPointPlan, HasOneFinalizedReceiverAndRefusesAnOutsideSource) {
  const auto topology = zur_exchange::Topology::z600();
  auto plan = point_plan(topology, 0, 5, 16);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->receivers.size(), 1U);
  auto direct = topology.point_to_point(0, 5, 16);
  ASSERT_TRUE(direct.has_value());
  // The sender row must be the one the topology gives for the same source, destination and word
  // count.
  EXPECT_EQ(plan->sender, direct->sender);
  auto small = zur_exchange::Topology::create({0, 1, 2, 3});
  ASSERT_TRUE(small.has_value());
  // A source outside a topology the shape itself accepts.
  auto outside = point_plan(*small, 9, 1, 4);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, zur_exchange::ExchangeError::Kind::Tile);
}

TEST(ExchangeStressStaticDiagnostic, NamesAMissingCaseAndDecodesTheRowOfAPresentOne) {
  StressPackage package;
  auto diagnostic = static_diagnostic(package, 3);
  ASSERT_FALSE(diagnostic.has_value());
  EXPECT_EQ(diagnostic.error().message, "exchange diagnostic case 3 is out of range");

  const auto topology = zur_exchange::Topology::z600();
  auto plan = point_plan(topology, 0, 2, 4);
  ASSERT_TRUE(plan.has_value());
  // The plan's sender row has nine words, or 0x24 bytes, which is why the row below runs from
  // 0x5C000 to 0x5C024.
  std::vector<std::uint32_t> sender(plan->sender.begin(), plan->sender.end());
  package.rows = {StressRow{.case_index = 1, .programs = {{0, sender}}, .start = 0x5C000, .end = 0x5C024}};
  // The fields not set here keep their defaults and show up in the text as source 0, zero offsets
  // and empty receiver lists.
  Transfer transfer;
  transfer.destinations = {2};
  transfer.addresses = {0x60000};
  transfer.case_index = 1;
  transfer.address = 0x65000;
  transfer.words = 4;
  package.transfers = {transfer};
  diagnostic = static_diagnostic(package, 1);
  ASSERT_TRUE(diagnostic.has_value()) << diagnostic.error().message;
  // Only the start of the text is compared, up to the decoded events. Row bounds are printed in
  // hex but the destination addresses in decimal: 393216 is 0x60000.
  EXPECT_TRUE(diagnostic->starts_with("exchangeCase=1 row=0x5c000..0x5c024\ntransfers:\nsource=0 address=0x65000 "
                                      "destinations=[2] addresses=[393216] words=4 requestedOffset=0 "
                                      "encodedOffset=0 sender=0..0 receivers=[]..[]\nprograms:\ntile=0 words=9 events="))
      << *diagnostic;
}

TEST(ExchangeStressReadbackBindings, OneU32OutputPerSpan) {
  const auto topology = zur_exchange::Topology::z600();
  const std::vector<ExpectedSpan> spans = {{2, 0x60000, {1, 2, 3}}, {5, 0x60200, {4}}};
  auto bindings = readback_bindings(spans, topology);
  ASSERT_TRUE(bindings.has_value());
  ASSERT_EQ(bindings->size(), 2U);
  // Each span is an output of its own, so the second one's host offset starts again at 0 instead
  // of following the first span's 12 bytes.
  EXPECT_EQ((*bindings)[1], (zur_package::Binding{.name = "exchange-result-1",
                                                  .precision = "u32",
                                                  .shape = {1},
                                                  .slices = {{.tile = *topology.physical(5),
                                                              .address = 0x60200,
                                                              .host_offset = 0,
                                                              .length = 4}}}));
  EXPECT_EQ((*bindings)[0].name, "exchange-result-0");
  // Tile 2000 has no physical counterpart in this topology, so the whole call is refused.
  const std::vector<ExpectedSpan> outside = {{2000, 0, {1}}};
  auto refused = readback_bindings(outside, topology);
  ASSERT_FALSE(refused.has_value());
  // Words are laid out low byte first, the order in which the readback check takes them apart.
  EXPECT_EQ(word_bytes(std::vector<std::uint32_t>{0x11223344}), (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
}

}  // namespace

}  // namespace exchange_stress_package_test
