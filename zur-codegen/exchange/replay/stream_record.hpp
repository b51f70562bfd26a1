// Where one transfer stands in a compact stream schedule. A stream is every
// transfer of one endpoint signature (source tile, pair partner, destination
// tiles in destination order); it is cut into chunks of a fixed number of
// words, and a transfer belongs to the chunk its first word falls in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange::replay {

struct StreamRecord {
  // Words of the stream's members before this one, over the chunk size.
  std::uint64_t chunk = 0;
  // The stream's total words; balancing sets it to 0.
  std::uint64_t group_words = 0;
  // The stream's place in signature order; balancing replaces it by the
  // place its chunk took within the chunk index.
  std::uint64_t group_order = 0;
  // The transfer's place among its stream's members, which are ordered by
  // (first destination address, first source address, index).
  std::uint64_t rank = 0;

  friend bool operator==(const StreamRecord&, const StreamRecord&) = default;
};

// One record per transfer, in transfer order. Streams are ordered by source,
// then partner (absent first), then destination tiles compared element by
// element (a prefix first). `stream_words` is not 0.
std::vector<StreamRecord> stream_records(std::span<const PendingTransfer> transfers, std::uint32_t stream_words);

}  // namespace zur_codegen::exchange::replay
