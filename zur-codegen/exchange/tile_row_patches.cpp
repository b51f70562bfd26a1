/*
 * Matches send groups to transfers by position, then recomputes the address words of each group
 * for the iterations of the repeat. iteration_words() does the address arithmetic for one word,
 * while tile_row_patches() decides which sends need it and over how many iterations. The first
 * value goes back into the row, and the full list becomes a patch only where the values differ.
 */
#include "zur-codegen/exchange/tile_row_patches.hpp"

#include <algorithm>

#include "zur-codegen/exchange/relocated_send_word.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {
namespace {

// Address k, or the first one past the list's end: a send with fewer
// iterations than the row reads its first address in the later ones.
std::uint32_t iteration_address(std::span<const std::uint32_t> addresses, std::size_t k) {
  // There is no wrap-around: with two addresses, k = 2 and k = 3 both read the first. The list
  // must not be empty.
  return k < addresses.size() ? addresses[k] : addresses.front();
}

// The word at `word` in every iteration, for a send reading `sources` and
// addressed `step` bytes past the group's SEND.
std::expected<std::vector<std::uint32_t>, ExchangeLoweringError> iteration_words(
    std::uint32_t word, std::uint32_t step, std::span<const std::uint32_t> sources,
    std::span<const std::uint32_t> bases, std::size_t iterations) {
  std::vector<std::uint32_t> values;
  values.reserve(iterations);
  for (std::size_t k = 0; k < iterations; ++k) {
    const std::uint32_t base = bases.empty() ? 0 : iteration_address(bases, k);
    const std::uint32_t source = iteration_address(sources, k);
    // Checked before the subtraction, which would wrap around in unsigned arithmetic. With source
    // 0x5010, base 0x5000 and step 8, the word gets address 0x18.
    if (source < base) return std::unexpected(ExchangeLoweringError::overflow());
    const auto address = zur_common::checked_add(source - base, step);
    if (!address) return std::unexpected(ExchangeLoweringError::overflow());
    // Starts from the same original word in every iteration, so the values do not build on one
    // another.
    const auto value = relocated_send_word(word, *address);
    if (!value) return std::unexpected(ExchangeLoweringError::exchange(value.error()));
    values.push_back(*value);
  }
  return values;
}

}  // namespace

std::expected<PatchedRow, ExchangeLoweringError> tile_row_patches(std::vector<std::uint32_t> row,
                                                                  std::span<const zur_exchange::AddressGroup> groups,
                                                                  std::span<const ExchangeActivity> activities,
                                                                  std::span<const PendingTransfer> transfers,
                                                                  std::span<const std::uint32_t> iteration_bases) {
  std::vector<const PendingTransfer*> sends;
  for (const ExchangeActivity& activity : activities) {
    if (activity.kind != ExchangeActivityKind::Send) continue;
    ZUR_ASSERT(activity.transfer < transfers.size(), "send activity names a scheduled transfer");
    // Keeps the order of the activities, because the k-th pointer is later matched with the k-th
    // group.
    sends.push_back(&transfers[activity.transfer]);
  }
  ZUR_ASSERT(sends.size() == groups.size(), "one send group per scheduled send");

  const bool relative = !iteration_bases.empty();
  PatchedRow patched{std::move(row), {}};
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const std::vector<std::uint32_t>& sources = sends[k]->source_addresses;
    ZUR_ASSERT(!sources.empty(), "a transfer has a source address");
    const bool stationary = std::ranges::all_of(sources, [&](std::uint32_t a) { return a == sources.front(); });
    // With bases even a constant source needs work, as its offset moves with the base: 0x5000
    // against bases 0x4000 and 0x4800 gives 0x1000 and then 0x800.
    if (!relative && stationary) continue;
    // The longer list sets the count, and the shorter one falls back to its first address: one
    // source and four bases make four iterations.
    const std::size_t iterations = relative ? std::max(sources.size(), iteration_bases.size()) : sources.size();

    for (const auto& [index, step] : groups[k]) {
      ZUR_ASSERT(index < patched.row.size(), "send group word inside its row");
      auto values = iteration_words(patched.row[index], step, sources, iteration_bases, iterations);
      if (!values) return std::unexpected(values.error());
      // Absolute rows were encoded with iteration 0's addresses already; a
      // different word means the transfers are not the ones encoded.
      if (!relative && values->front() != patched.row[index]) {
        return std::unexpected(
            ExchangeLoweringError::incompatible_repeat_rows("relocation changes the first iteration"));
      }
      // Changes the row only in the relative case; for absolute rows the check above has shown the
      // two words to be equal.
      patched.row[index] = values->front();
      // A word with one value throughout needs no patch, since the row now holds it.
      if (std::ranges::all_of(*values, [&](std::uint32_t v) { return v == values->front(); })) continue;
      const auto word = zur_common::checked_cast<std::uint32_t>(index);
      if (!word) return std::unexpected(ExchangeLoweringError::overflow());
      patched.patches.push_back(ExchangeRowPatch{*word, std::move(*values)});
    }
  }
  return patched;
}

}  // namespace zur_codegen::exchange
