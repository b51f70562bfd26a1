/*
 * Folds the transfer list from left to right: a transfer either lengthens the last kept one or
 * becomes the new last one. The checks change nothing, so a refused join leaves both transfers as
 * they were. Since only neighbours are compared, the order of the input decides what can merge.
 */
#include "zur-codegen/exchange/coalesce_pending_transfers.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "zur-common/checked.hpp"

namespace zur_codegen::exchange {
namespace {

// `address` + 4 × `words`, if it fits 32 bits.
std::optional<std::uint32_t> word_end(std::uint32_t address, std::uint32_t words) {
  const auto bytes = zur_common::checked_mul(words, std::uint32_t{4});
  return bytes ? zur_common::checked_add(address, *bytes) : std::nullopt;
}

bool continues(const PendingTransfer& p, const PendingTransfer& t) {
  if (p.source_tile != t.source_tile || p.width != t.width || p.source_shard != t.source_shard) return false;
  // An end that overflows is an empty optional, which is unequal to any address, so the comparison
  // itself refuses the join. With offset 100 and 8 words, the next transfer must start at 132.
  if (word_end(p.source_offset, p.words) != t.source_offset) return false;
  if (p.destinations.size() != t.destinations.size() || p.source_addresses.size() != t.source_addresses.size()) {
    return false;
  }
  for (std::size_t i = 0; i < p.source_addresses.size(); ++i) {
    if (word_end(p.source_addresses[i], p.words) != t.source_addresses[i]) return false;
  }
  return true;
}

// Compares entry by entry, so the same destinations in another order do not join. Call it only
// after `continues`, which has established that both lists have the same length.
bool destinations_continue(const PendingTransfer& p, const PendingTransfer& t) {
  for (std::size_t i = 0; i < p.destinations.size(); ++i) {
    if (p.destinations[i].tile != t.destinations[i].tile) return false;
    if (word_end(p.destinations[i].address, p.words) != t.destinations[i].address) return false;
  }
  return true;
}

// A destination on the sending tile must not overlap what the joined
// transfer reads there: the fabric would read bytes it already overwrote.
bool loopback_apart(const PendingTransfer& p, std::uint32_t words) {
  // Computed in 64 bits so that address plus length cannot wrap. Two 4-word transfers from 0 to 16
  // and from 16 to 32 are each apart, but joined they read [0, 32) and write [16, 48), so the join
  // is refused.
  const std::uint64_t bytes = std::uint64_t{4} * words;
  for (const TransferDestination& destination : p.destinations) {
    if (destination.tile != p.source_tile) continue;
    const std::uint64_t d = destination.address;
    for (const std::uint32_t source : p.source_addresses) {
      const std::uint64_t e = source;
      if (e < d + bytes && d < e + bytes) return false;
    }
  }
  return true;
}

// The joined word count, when `t` may join `p`.
std::optional<std::uint32_t> joined_words(const PendingTransfer& p, const PendingTransfer& t) {
  if (!continues(p, t)) return std::nullopt;
  const auto words = zur_common::checked_add(p.words, t.words);
  if (!words || !destinations_continue(p, t) || !loopback_apart(p, *words) || *words > kMaxTransferWords) {
    return std::nullopt;
  }
  return words;
}

}  // namespace

std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers) {
  std::vector<PendingTransfer> kept;
  kept.reserve(transfers.size());
  for (PendingTransfer& transfer : transfers) {
    if (!kept.empty()) {
      if (const auto words = joined_words(kept.back(), transfer)) {
        kept.back().words = *words;
        // Runs after the new word count is stored, so that the refresh sees the joined length.
        kept.back().refresh_source_elements();
        continue;
      }
    }
    kept.push_back(std::move(transfer));
  }
  return kept;
}

}  // namespace zur_codegen::exchange
