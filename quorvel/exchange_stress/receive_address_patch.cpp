/*
 * Walks the row item by item and overwrites the first receive-pointer field found; on an error the
 * row is unchanged.
 */
#include "quorvel/exchange_stress/receive_address_patch.hpp"

namespace quorvel::exchange_stress {

std::expected<void, zur_exchange::ExchangeError> patch_receive_address(zur_exchange::NineWordRow& row,
                                                                       std::uint32_t destination) {
  // Merged below without masking, so it must fit 18 bits, meaning a destination under 0x100000.
  // For example, 0x50000 is stored as 0x14000.
  const std::uint32_t value = destination / 4;
  std::size_t i = 0;
  while (i < row.size()) {
    const std::uint32_t word = row[i];
    if (word < 0xF0000000U) {
      if ((word & 0xFC040000U) == 0x60000000U) {
        row[i] = (word & 0x63F80000U) | value;
        return {};
      }
      ++i;
    } else if ((word & 0x08000000U) != 0) {
      // This two-word item holds no pointer, so its second word is skipped and not mistaken for an
      // item of its own.
      i += 2;
    } else {
      if (i + 1 >= row.size()) return std::unexpected(zur_exchange::ExchangeError::schedule("truncated SENDPICP payload"));
      row[i + 1] = (row[i + 1] & 0xFFFC0000U) | value;
      return {};
    }
  }
  return std::unexpected(zur_exchange::ExchangeError::address(destination));
}

}  // namespace quorvel::exchange_stress
