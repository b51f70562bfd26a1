/*
 * Generates the payload words of a stress run, groups expected memory into spans, checks the
 * host's readback against them and renders reports. The span order ties the pieces together:
 * validation walks the output bytes in the order of the package's expected list. The static report
 * needs only the package, while the two device reports match live tile state against the package's
 * rows and transfers. Those two drop tiles they cannot look up, and the failure report also drops
 * tiles whose reads fail, so a partly unreadable device still yields a text.
 */
#include "quorvel/exchange_stress/stress_package.hpp"

#include <algorithm>
#include <bit>
#include <tuple>

#include <fmt/format.h>

#include "zur-common/debug.hpp"
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"
#include "zur-exchange/topology.hpp"

namespace quorvel::exchange_stress {
namespace {

// Ok(value) / Err(error) in the debug form of every report.
template <class T, class E>
struct DebugResult {
  // Only a reference, so the result must outlive the wrapper; result_text builds and prints it
  // within one expression.
  const std::expected<T, E>& result;
};

template <class T, class E>
void write_debug(zur_common::DebugWriter& w, const DebugResult<T, E>& r) {
  if (r.result) {
    w.tuple("Ok").item(*r.result).finish();
  } else {
    w.tuple("Err").item(r.result.error()).finish();
  }
}

template <class T, class E>
std::string result_text(const std::expected<T, E>& result) {
  return zur_common::debug_string(DebugResult<T, E>{result});
}

// Returns the earliest created row when several share a case, and null when none matches. The
// pointer refers into the package's row list.
const StressRow* first_row_of_case(const StressPackage& package, std::optional<std::uint32_t> case_index) {
  auto found = std::ranges::find_if(package.rows, [&](const StressRow& row) { return row.case_index == case_index; });
  return found == package.rows.end() ? nullptr : &*found;
}

// Caps the word differences listed per span in validation and per tile in the failure report,
// keeping the message readable when a whole buffer is wrong.
constexpr std::size_t kListedDifferences = 16;

}  // namespace

// The index multiplier is odd and the later xor and rotate steps are reversible, so two different
// indexes of one payload never give the same word. A shifted or repeated word therefore shows up
// as a mismatch. Destination order matters because of the rotation; the payload's word count does
// not enter.
std::uint32_t payload_word(const Payload& payload, std::uint32_t index) {
  std::uint32_t x = (index * 0xc2b2ae35U) ^
                    ((static_cast<std::uint32_t>(payload.source) << 16) ^ (payload.case_index * 0x85ebca6bU) ^ 0x9e3779b9U);
  for (const std::uint16_t d : payload.destinations) x = std::rotl(x, 5) ^ d;
  return x;
}

std::vector<ExpectedSpan> memory_spans(std::span<const std::map<std::uint32_t, std::uint32_t>> maps) {
  // The map's position becomes the 16-bit tile number below; 0x10000 maps end at tile 0xFFFF, the
  // last that fits.
  ZUR_ASSERT(maps.size() <= 0x10000, "stress tiles fit 16 bits");
  std::vector<ExpectedSpan> spans;
  for (std::size_t tile = 0; tile < maps.size(); ++tile) {
    std::optional<ExpectedSpan> current;
    for (const auto& [address, word] : maps[tile]) {
      // A word extends the run only when it sits exactly at the run's end. Addresses 0x100, 0x104
      // and 0x10c give a two-word span at 0x100, whose end 0x108 does not match 0x10c, and a
      // one-word span at 0x10c.
      if (current && static_cast<std::uint64_t>(current->address) + 4ULL * current->words.size() == address) {
        current->words.push_back(word);
        continue;
      }
      if (current) spans.push_back(std::move(*current));
      current = ExpectedSpan{.tile = static_cast<std::uint16_t>(tile), .address = address, .words = {word}};
    }
    // The last run has no successor to close it, so it is stored here; an empty map leaves nothing
    // to store.
    if (current) spans.push_back(std::move(*current));
  }
  return spans;
}

// Stops at the first span that is cut short or differs, so a failure names one tile and later
// spans stay unchecked.
std::expected<void, zur_common::Error> validate_readbacks(const StressPackage& package,
                                                          std::span<const std::uint8_t> output, std::ostream& err) {
  if (package.expected.empty()) return {};
  std::size_t cursor = 0;
  std::size_t total_words = 0;
  for (const ExpectedSpan& span : package.expected) {
    const std::size_t bytes = 4 * span.words.size();
    // Checked before the span's bytes are touched, which keeps the pointer reads below inside the
    // output.
    if (output.size() < cursor + bytes) {
      return std::unexpected(zur_common::Error::msg("exchange host output is truncated"));
    }
    std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> differences;
    // Entries are word index, expected word, actual word. Scanning ends once the list is full, so
    // its length is not the total number of differences.
    for (std::size_t i = 0; i < span.words.size() && differences.size() < kListedDifferences; ++i) {
      const std::uint8_t* b = output.data() + cursor + 4 * i;
      // Rebuilds the word least significant byte first, the order word_bytes writes: 44 33 22 11
      // reads as 0x11223344.
      const std::uint32_t actual = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                   (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
      if (actual != span.words[i]) differences.emplace_back(i, span.words[i], actual);
    }
    if (!differences.empty()) {
      return std::unexpected(zur_common::Error::msg(fmt::format("exchange corrupted logical tile {} at 0x{:x}: {}",
                                                                span.tile, span.address,
                                                                zur_common::debug_string(differences))));
    }
    cursor += bytes;
    total_words += span.words.size();
  }
  err << fmt::format("exchange hardwareReadback=PASS spans={} words={}\n", package.expected.size(), total_words)
      << std::flush;
  return {};
}

// Lists the case's transfers in scheduling order, then decodes the programs of its first row. One
// program that does not decode fails the whole text.
std::expected<std::string, zur_common::Error> static_diagnostic(const StressPackage& package, std::uint32_t case_index) {
  const StressRow* row = first_row_of_case(package, case_index);
  if (row == nullptr) {
    return std::unexpected(zur_common::Error::msg(fmt::format("exchange diagnostic case {} is out of range", case_index)));
  }
  std::vector<std::string> lines;
  for (const Transfer& t : package.transfers) {
    if (t.case_index != case_index) continue;
    lines.push_back(fmt::format(
        "source={} address=0x{:x} destinations={} addresses={} words={} requestedOffset={} encodedOffset={} "
        "sender={}..{} receivers={}..{}",
        t.source, t.address, zur_common::debug_string(t.destinations), zur_common::debug_string(t.addresses), t.words,
        t.requested_offset, t.encoded_offset, t.timing.sender_start, t.timing.sender_end,
        zur_common::debug_string(t.timing.receiver_pointers), zur_common::debug_string(t.timing.receiver_ends)));
  }
  std::string programs;
  for (const auto& [tile, words] : row->programs) {
    auto decoded = zur_exchange::diagnostic::diagnose_plan_program(words, row->start);
    if (!decoded) return std::unexpected(zur_common::chain_of(decoded.error()));
    programs += fmt::format("tile={} words={} events={}\n{}", tile, words.size(), decoded->horizon, decoded->render());
  }
  return fmt::format("exchangeCase={} row=0x{:x}..0x{:x}\ntransfers:\n{}\nprograms:\n{}", case_index, row->start,
                     row->end, fmt::join(lines, "\n"), programs);
}

// Works in stages: program counters from context 0 select the tiles that stopped inside a row,
// their cases select the transfers to list, and each such tile's row memory is then compared with
// the planned words.
std::string failure_context(const StressPackage& package, const zur_driver::Device& device) {
  const auto topology = zur_exchange::Topology::z600();
  using Stopped = std::tuple<std::uint16_t, std::uint16_t, std::optional<std::uint32_t>, std::uint32_t>;
  std::vector<Stopped> stopped;
  for (std::uint16_t t = 0; t < package.active_tiles; ++t) {
    const auto physical = topology.physical(t);
    if (!physical) continue;
    const auto pc = device.read_tile_program_counter(*physical, 0);
    if (!pc) continue;
    // The end is exclusive: a five-word row at 0x100 ends at 0x114, so a counter of 0x110 matches
    // and 0x114 does not. Tiles stopped outside the rows are left out of the report.
    auto row = std::ranges::find_if(package.rows, [&](const StressRow& r) { return r.start <= *pc && *pc < r.end; });
    if (row != package.rows.end()) stopped.emplace_back(t, *physical, row->case_index, *pc);
  }
  std::vector<std::uint32_t> stopped_cases;
  for (const auto& entry : stopped) {
    // Rows without a case add no transfers, but their tiles still reach the row comparison below.
    if (std::get<2>(entry)) stopped_cases.push_back(*std::get<2>(entry));
  }
  using TransferEntry = std::tuple<std::uint32_t, std::uint16_t, std::vector<std::uint16_t>, std::uint32_t,
                                   std::uint32_t, std::vector<std::uint32_t>>;
  std::vector<TransferEntry> transfers;
  for (const Transfer& t : package.transfers) {
    if (std::ranges::find(stopped_cases, t.case_index) == stopped_cases.end()) continue;
    transfers.emplace_back(t.case_index, t.source, t.destinations, t.words, t.address, t.addresses);
  }
  std::vector<std::string> diagnostics;
  for (const auto& [tile, physical, case_index, pc] : stopped) {
    const StressRow* row = first_row_of_case(package, case_index);
    if (row == nullptr) continue;
    const auto program = row->programs.find(tile);
    if (program == row->programs.end() || program->second.size() > UINT32_MAX) continue;
    const auto& expected = program->second;
    // Goes through context 1, not context 0 whose counter was read above. A failed read drops only
    // this tile's diagnostic.
    auto actual = device.read_tile_words_from_inactive_context(physical, 1, row->start,
                                                                static_cast<std::uint32_t>(expected.size()));
    if (!actual) continue;
    std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> differing;
    // Bounded by both lengths, so a short read compares just the words that arrived.
    for (std::size_t i = 0; i < expected.size() && i < actual->size(); ++i) {
      if (expected[i] != (*actual)[i]) differing.emplace_back(i, expected[i], (*actual)[i]);
    }
    // The count is taken before trimming: with 40 differing words the report says 40 and lists 16.
    const std::size_t count = differing.size();
    differing.resize(std::min(count, kListedDifferences));
    // Decodes the planned words, not those read back, so the text around the counter shows what
    // the tile was meant to run. A decode error is printed in its place.
    auto decoded = zur_exchange::diagnostic::diagnose_plan_program(expected, row->start);
    const std::expected<std::string, zur_exchange::ExchangeError> rendered =
        decoded ? std::expected<std::string, zur_exchange::ExchangeError>(decoded->render_around_address(pc, 16))
                : std::unexpected(decoded.error());
    diagnostics.push_back(fmt::format("({}, {}, {}, {}, {}, {}, {})", tile, physical,
                                      zur_common::debug_string(case_index), pc, count,
                                      zur_common::debug_string(differing), result_text(rendered)));
  }
  return fmt::format("random exchange failure; stoppedRows={}; transfers={}; rowDiagnostics=[{}]",
                     zur_common::debug_string(stopped), zur_common::debug_string(transfers),
                     fmt::join(diagnostics, ", "));
}

// Gathers sources, destinations and the sources' paired tiles, then prints one entry per active
// tile.
std::string live_exchange_state(const StressPackage& package, const zur_driver::Device& device) {
  const auto topology = zur_exchange::Topology::z600();
  std::vector<std::uint16_t> tiles;
  for (const Transfer& t : package.transfers) {
    tiles.push_back(t.source);
    tiles.insert(tiles.end(), t.destinations.begin(), t.destinations.end());
    if (auto partner = topology.paired_logical(t.source)) tiles.push_back(*partner);
  }
  // Erasing duplicates removes only adjacent equals, so the sort must come first; it also puts the
  // report in logical tile order.
  std::ranges::sort(tiles);
  tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
  std::vector<std::string> lines;
  for (const std::uint16_t t : tiles) {
    if (t >= package.active_tiles) continue;
    const auto physical = topology.physical(t);
    if (!physical) continue;
    const auto context = device.tile_context_state(*physical, 0);
    const auto receive_error = device.tile_exchange_receive_error(*physical);
    const auto exchange = device.tile_exchange_state(*physical);
    std::string status = "None";
    std::string pc = "None";
    // Status and counter are read only in context states 2 and 3. Otherwise, or when the state
    // itself could not be read, both print None, which stays distinct from a failed read printed
    // as Some(Err(...)).
    if (context && (*context == 2 || *context == 3)) {
      status = fmt::format("Some({})", result_text(device.read_tile_context_status(*physical, 0)));
      pc = fmt::format("Some({})", result_text(device.read_tile_program_counter(*physical, 0)));
    }
    lines.push_back(fmt::format("logical={} physical={} context={} ererr={} exchange={} status={} pc={}", t, *physical,
                                result_text(context), result_text(receive_error), result_text(exchange), status, pc));
  }
  return fmt::format("{}", fmt::join(lines, "; "));
}

}  // namespace quorvel::exchange_stress
