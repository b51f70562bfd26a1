// Memory elements of word ranges, of prepared transfers' sources, and the
// shared-element test between two word spans: 16 KiB elements below
// 0x80000, 32 KiB elements from there on.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/spans_share_effective_memory_element.hpp"

namespace exchange_memory_element_test {

namespace {

using namespace zur_codegen::exchange;

ExchangeMemoryElement standard(std::uint32_t index) { return {false, index}; }
ExchangeMemoryElement interleaved(std::uint32_t index) { return {true, index}; }

TEST(ExchangeMemoryElement, WordRangesTable) {
  struct Case {
    std::uint32_t address;
    std::uint32_t words;
    std::vector<ExchangeMemoryElement> elements;
  };
  const std::vector<Case> cases = {
      {0x1000, 0, {}},
      {0x0, 1, {standard(0)}},
      {0x3FFC, 2, {standard(0), standard(1)}},
      {0x4000, 0x1000, {standard(1)}},
      // Ends exactly at the interleaved base.
      {0x80000 - 64, 16, {standard(31)}},
      // Starts in the last standard element and crosses into interleaved memory.
      {0x7FFF0, 8, {standard(31), interleaved(0)}},
      {0x80000, 0x2000, {interleaved(0)}},
      {0x87FFC, 2, {interleaved(0), interleaved(1)}},
      {0x7C000, 0x4000, {standard(31), interleaved(0), interleaved(1)}},
      // The end saturates at 2^32 - 1 instead of wrapping.
      {0xFFFFFFF0u, 0x40000000u, {interleaved((0xFFFFFFF0u - 0x80000u) >> 15)}},
      {0xFFFF0000u, 0x3FFFFFFFu, {interleaved((0xFFFF0000u - 0x80000u) >> 15), interleaved((0xFFFF8000u - 0x80000u) >> 15)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(word_range_elements(c.address, c.words), c.elements) << std::hex << c.address << " " << c.words;
    // A reused list holds exactly the range's elements afterwards.
    std::vector<ExchangeMemoryElement> reused = {standard(99), interleaved(99), standard(0)};
    assign_word_range_elements(c.address, c.words, reused);
    EXPECT_EQ(reused, c.elements) << std::hex << c.address << " " << c.words;
  }
  EXPECT_EQ(memory_element(0x7FFFF), standard(31));
  EXPECT_EQ(memory_element(0x80000), interleaved(0));
  EXPECT_EQ(memory_element(0x8FFFF), interleaved(1));
  // Standard before interleaved, then by index.
  EXPECT_LT(standard(35), interleaved(0));
  EXPECT_LT(interleaved(0), interleaved(1));
}

TEST(ExchangeMemoryElement, SourceElementsCoverEveryIterationSortedOnce) {
  PendingTransfer transfer;
  transfer.words = 8;
  transfer.source_addresses = {0x84000, 0x10000, 0x10010, 0x13FF0};
  transfer.refresh_source_elements();
  EXPECT_EQ(transfer.source_elements, (std::vector{standard(4), standard(5), interleaved(0)}));
  transfer.source_addresses = {0x10000};
  transfer.refresh_source_elements();
  EXPECT_EQ(transfer.source_elements, std::vector{standard(4)});
}

TEST(ExchangeMemoryElement, SpansShareAnElementTable) {
  struct Case {
    std::uint32_t first;
    std::uint32_t first_words;
    std::uint32_t second;
    std::uint32_t second_words;
    bool shared;
  };
  const std::vector<Case> cases = {
      {0x4000, 1, 0x7FFC, 1, true},     // far apart in one 16 KiB element
      {0x3FFC, 1, 0x4000, 1, false},    // touching across an element boundary
      {0x3FFC, 2, 0x4000, 1, true},     // crossing into the other's element
      {0x4000, 1, 0x8000, 1, false},
      {0x80000, 1, 0x87FFC, 1, true},   // one 32 KiB interleaved element
      {0x7FFFC, 1, 0x80000, 1, false},  // last standard against first interleaved
      {0x4000, 0, 0x4000, 4, false},    // no words, no elements
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spans_share_effective_memory_element(c.first, c.first_words, c.second, c.second_words), c.shared)
        << std::hex << c.first << " " << c.second;
    EXPECT_EQ(spans_share_effective_memory_element(c.second, c.second_words, c.first, c.first_words), c.shared)
        << std::hex << c.second << " " << c.first;
  }
}

}  // namespace

}  // namespace exchange_memory_element_test
