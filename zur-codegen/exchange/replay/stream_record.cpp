/*
 * Groups transfers by signature in an ordered map, sorts each group, and walks it with a running
 * word count that yields every member's chunk. Records are written at the transfer's own index, so
 * the result lines up with the input whatever order the streams are visited in.
 */
#include "zur-codegen/exchange/replay/stream_record.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <tuple>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange::replay {

namespace {

// The stream's own signature order; the greedy scheduler's endpoint groups
// and the repair order's groups key transfers differently.
using StreamSignature = std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

// Tiles keep their stored order, so destinations {3, 5} and {5, 3} make two streams. Addresses are
// left out, so transfers between the same tiles share a stream wherever their data lies.
StreamSignature stream_signature_of(const PendingTransfer& t) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(t.destinations.size());
  for (const TransferDestination& d : t.destinations) tiles.push_back(d.tile);
  return {t.source_tile, t.paired_partner, std::move(tiles)};
}

}  // namespace

std::vector<StreamRecord> stream_records(std::span<const PendingTransfer> transfers, std::uint32_t stream_words) {
  ZUR_ASSERT(stream_words != 0, "stream word count is nonzero");
  std::map<StreamSignature, std::vector<std::size_t>> streams;
  for (std::size_t k = 0; k < transfers.size(); ++k) streams[stream_signature_of(transfers[k])].push_back(k);

  std::vector<StreamRecord> records(transfers.size());
  std::uint64_t ordinal = 0;
  for (auto& [signature, members] : streams) {
    // A transfer without destinations sorts first; the index keeps the keys
    // distinct.
    const auto member_key = [&](std::size_t k) {
      const PendingTransfer& t = transfers[k];
      const std::optional<std::uint32_t> destination =
          t.destinations.empty() ? std::nullopt : std::optional<std::uint32_t>(t.destinations.front().address);
      return std::make_tuple(destination, t.source_addresses.front(), k);
    };
    std::sort(members.begin(), members.end(),
              [&](std::size_t a, std::size_t b) { return member_key(a) < member_key(b); });
    // Summed ahead of the second loop because every record carries the stream's full total.
    // Saturating keeps a huge stream at the maximum, where wrapping would make it look small.
    std::uint64_t total = 0;
    for (std::size_t k : members) total = zur_common::saturating_add<std::uint64_t>(total, transfers[k].words);
    std::uint64_t before = 0;
    for (std::size_t rank = 0; rank < members.size(); ++rank) {
      const std::size_t k = members[rank];
      // `before` excludes this transfer's own words. With 8-word chunks and three members of 6
      // words it is 0, 6 and 12, giving chunks 0, 0 and 1; the second stays in chunk 0 although it
      // runs past word 8.
      records[k] = StreamRecord{before / stream_words, total, ordinal, rank};
      before = zur_common::saturating_add<std::uint64_t>(before, transfers[k].words);
    }
    ++ordinal;
  }
  return records;
}

}  // namespace zur_codegen::exchange::replay
