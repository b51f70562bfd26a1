/*
 * Builds one line of failure text that sets a tile's exchange row in the package beside the same
 * row read back from the device. The debug region holding the program counter leads to the segment
 * with the row's bytes, and the region's extent then drives the device read. A missing region,
 * segment or readback yields no text instead of an error.
 */
#include "quorvel/exchange_row_comparison.hpp"

#include <fmt/format.h>

#include <vector>

#include "quorvel/printed_result.hpp"
#include "quorvel/word_differences.hpp"
#include "zur-common/checked.hpp"
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kExchangeRowRegion = "exchange row";
constexpr std::uint32_t kDiagnosticWorker = 1;
constexpr std::size_t kDecodeWindow = 12;

using Decode = PrintedResult<std::string, zur_exchange::ExchangeError>;

// The end is exclusive: a region at 0x5C000 of size 0x40 holds 0x5C03C but not 0x5C040. Saturating
// keeps the end from wrapping to a small address.
bool region_holds(const zur_package::DebugRegion& region, std::uint32_t pc) {
  return region.start <= pc && pc < zur_common::saturating_add(region.start, region.size);
}

// A decode error is kept as the result, so a corrupted row still gets a report line, with the
// error printed in place of the decode.
Decode decode_row(const std::vector<std::uint32_t>& words, std::uint32_t start, std::uint32_t pc) {
  auto diagnostic = zur_exchange::diagnostic::diagnose_plan_program(words, start);
  if (!diagnostic) return Decode{std::unexpected(diagnostic.error())};
  return Decode{diagnostic->render_around_address(pc, kDecodeWindow)};
}

}  // namespace

std::optional<std::string> compare_exchange_row(const zur_driver::Device& device,
                                                const zur_package::Application& application,
                                                const zur_package::TileImage& image, std::uint16_t tile,
                                                std::uint32_t pc) {
  const zur_package::DebugRegion* region = nullptr;
  for (const auto& r : application.debug_regions) {
    if (r.name == kExchangeRowRegion && r.tile == tile && region_holds(r, pc)) {
      region = &r;
      break;
    }
  }
  if (region == nullptr) return std::nullopt;
  const zur_package::Segment* segment = nullptr;
  for (const auto& s : image.segments) {
    // Requiring the data to be as long as the memory rules out a zero-filled tail, so package and
    // device word lists cover the same range.
    if (s.address == region->start && s.memory_size == region->size && s.data.size() == region->size) {
      segment = &s;
      break;
    }
  }
  if (segment == nullptr) return std::nullopt;

  const std::vector<std::uint32_t> package = little_endian_words(segment->data);
  auto device_words =
      device.read_tile_words_from_inactive_context(tile, kDiagnosticWorker, region->start, region->size / 4);
  if (!device_words) return std::nullopt;
  const WordDifferences differences = word_differences(package, *device_words, 0);
  const Decode expected = decode_row(package, region->start, pc);
  std::optional<Decode> actual;
  if (*device_words != package) actual = decode_row(*device_words, region->start, pc);
  return fmt::format(
      "exchangeRow=0x{:x}..0x{:x} pc=0x{:x} readbackDifferences={} firstDifferences={} expectedDecode={} "
      "actualDecode={}",
      region->start, std::uint64_t{region->start} + region->size, pc, differences.count,
      zur_common::dbg(differences.first), zur_common::dbg(expected), zur_common::dbg(actual));
}

}  // namespace quorvel
