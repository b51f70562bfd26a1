/*
 * Builds a text report on the exchange rows of a package. For each matching debug region,
 * inspect_exchange_rows finds the tile and the segment holding the row, turns its bytes into
 * words, decodes them and counts the instructions by kind. The counts feed the totals and one
 * RowEntry per row, and the entries are sorted at the end to pick the longest. A region that
 * cannot be matched or decoded fails the whole report, so no partial text is returned.
 */
#include "quorvel/inspect_exchange_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"

namespace quorvel {

namespace {

using zur_common::Error;
namespace xdiag = zur_exchange::diagnostic;

// send, sendoff, sendpic, sendpicp, standaloneControl, unknown.
using KindCounts = std::array<std::uint64_t, 6>;

// (word count, horizon, tile, start, counts): the order the longest list is
// sorted and printed in.
using RowEntry = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, KindCounts>;

// This limits the printed list, not the totals or the row count.
constexpr std::size_t kLongestRows = 16;

// An operation of a type not tested here adds to no count, so the six counts can sum to less than
// the number of instructions.
KindCounts count_row_kinds(const xdiag::PlanProgramDiagnostic& decoded) {
  KindCounts counts{};
  for (const auto& instruction : decoded.instructions) {
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, xdiag::SendOperation>) {
            // The encoding's numeric value is the index, which the assertions below pin to 0
            // through 3; slots 4 and 5 belong to the other two kinds.
            counts[static_cast<std::size_t>(op.encoding)] += 1;
          } else if constexpr (std::is_same_v<Op, xdiag::IncomingControlOperation>) {
            counts[4] += 1;
          } else if constexpr (std::is_same_v<Op, xdiag::UnknownOperation>) {
            counts[5] += 1;
          }
        },
        instruction.operation);
  }
  return counts;
}

// The send encodings index the first four counts in their declared order.
static_assert(static_cast<std::size_t>(xdiag::SendEncoding::Explicit) == 0);
static_assert(static_cast<std::size_t>(xdiag::SendEncoding::Offset) == 1);
static_assert(static_cast<std::size_t>(xdiag::SendEncoding::Pic) == 2);
static_assert(static_cast<std::size_t>(xdiag::SendEncoding::PicPair) == 3);

// The whole words of a row segment, little-endian.
std::vector<std::uint32_t> row_words(const std::vector<std::uint8_t>& data, std::uint32_t size) {
  // The division drops a trailing partial word: 10 bytes give 2 words. The data must hold at least
  // size bytes, which the caller's segment match ensures.
  std::vector<std::uint32_t> words(size / 4);
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::size_t b = 4 * w;
    // The bytes 78 56 34 12 become 0x12345678. Each byte is widened to unsigned before its shift,
    // since a plain uint8_t would promote to int and a high top byte would reach the sign bit.
    words[w] = static_cast<std::uint32_t>(data[b]) | (static_cast<std::uint32_t>(data[b + 1]) << 8) |
               (static_cast<std::uint32_t>(data[b + 2]) << 16) | (static_cast<std::uint32_t>(data[b + 3]) << 24);
  }
  return words;
}

}  // namespace

std::expected<std::string, Error> inspect_exchange_rows(const zur_package::Application& application,
                                                        std::optional<std::uint32_t> inspect_tile) {
  KindCounts totals{};
  std::vector<RowEntry> rows;
  std::string decode_text;
  for (const auto& region : application.debug_regions) {
    if (region.name != "exchange row") continue;
    // The tile is looked up by its physical number, not by its position in the list.
    const auto image = std::ranges::find_if(
        application.tiles, [&](const zur_package::TileImage& t) { return t.physical_tile == region.tile; });
    if (image == application.tiles.end()) {
      return std::unexpected(Error::msg("exchange debug region refers to a missing tile"));
    }
    // Address and both sizes must match, so a row that is only part of a larger segment, or one
    // whose stored data is shorter than its memory, is refused.
    const auto segment = std::ranges::find_if(image->segments, [&](const zur_package::Segment& s) {
      return s.address == region.start && s.memory_size == region.size && s.data.size() == region.size;
    });
    if (segment == image->segments.end()) {
      return std::unexpected(Error::msg("exchange debug region has no exact package segment"));
    }
    const auto words = row_words(segment->data, region.size);
    auto decoded = xdiag::diagnose_plan_program(words, region.start);
    if (!decoded) return std::unexpected(zur_common::chain_of(decoded.error()));
    const KindCounts counts = count_row_kinds(*decoded);
    for (std::size_t k = 0; k < totals.size(); ++k) totals[k] += counts[k];
    rows.emplace_back(words.size(), decoded->horizon, region.tile, region.start, counts);
    // An empty optional equals no tile number, so without a chosen tile the decode text stays
    // empty.
    if (inspect_tile == region.tile) {
      decode_text += fmt::format("tile={} row=0x{:x} words={} events={} counts={}\n", region.tile, region.start,
                                 words.size(), decoded->horizon, zur_common::dbg(counts));
      decode_text += decoded->render();
    }
  }
  // Equal rows keep the order of their debug regions, so the text is the same
  // from run to run.
  std::ranges::stable_sort(rows, [](const RowEntry& a, const RowEntry& b) {
    // Swapping to greater-than sorts in descending order, by word count and then horizon: (40,
    // 900), (52, 300), (40, 950) become (52, 300), (40, 950), (40, 900).
    return std::tie(std::get<0>(a), std::get<1>(a)) > std::tie(std::get<0>(b), std::get<1>(b));
  });
  // The span views rows without copying, and the minimum keeps it within bounds when there are
  // fewer than 16 rows or none.
  const std::span<const RowEntry> longest(rows.data(), std::min(rows.size(), kLongestRows));
  return fmt::format(
      "exchangeRows={} counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]={} longest={}\n{}",
      rows.size(), zur_common::dbg(totals), zur_common::dbg(longest), decode_text);
}

}  // namespace quorvel
