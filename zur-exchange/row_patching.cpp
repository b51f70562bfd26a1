/*
 * Rewrites and reads operand fields inside encoded plan words. A source operand sits in bits 3 to
 * 20 above a three-bit send control, and that control decides whether the operand counts 4- or
 * 8-byte units, so address and control have to be read together. The functions that walk a word
 * list step over a SENDPICP as two words, because its second word is data that could otherwise be
 * taken for an instruction.
 */
#include "zur-exchange/row_patching.hpp"

#include <algorithm>

#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/failures.hpp"

namespace zur_exchange {

namespace {

using namespace encoding;

// The byte address a SEND or sending SENDPICP reads from.
std::uint32_t source_address(std::uint32_t word) {
  // Controls 4 to 7 have bit 2 set and count 8-byte units: operand 0xC000 then means 0x60000,
  // which a 4-byte control writes as 0x18000.
  return source_operand(word) << ((word & 4) != 0 ? 3 : 2);
}

}  // namespace

std::expected<void, ExchangeError> patch_sender_address(NineWordRow& row, std::uint32_t address) {
  const auto send = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return is_send(w); });
  if (send == row.end()) return std::unexpected(ExchangeError::address(address));
  const std::uint32_t unit = source_unit(*send);
  // Checked before the write, since a misaligned address would be rounded down and an oversized
  // operand would spill into the bits above the field.
  if (address % unit != 0 || address / unit > kMaxSourceOperand) {
    return std::unexpected(ExchangeError::address(address));
  }
  *send = (*send & 0xFFE00007) | ((address / unit) << 3);
  return {};
}

std::expected<NineWordRow, ExchangeError> finalize_point_receiver(const PointReceiver& receiver,
                                                                  std::uint16_t value) {
  // 0x2000 is the first value that no longer fits in 13 bits and would alter the rest of the word.
  if (receiver.patch_index >= receiver.words.size() || value >= 0x2000) {
    return fail("point receiver patch index");
  }
  NineWordRow row{};
  std::copy(receiver.words.begin(), receiver.words.end(), row.begin());
  row[receiver.patch_index] = (row[receiver.patch_index] & 0xFFFFE000) | value;
  return row;
}

std::expected<void, ExchangeError> set_sender_control(NineWordRow& row, std::uint8_t control) {
  // A control above 7 would run into the source operand, which starts at bit 3.
  if (control < 1 || control > 7) return fail("send control");
  bool changed = false;
  for (std::uint32_t& w : row) {
    if (is_send(w) || is_send_off(w) || (w >= kSendPicPairWord && (w & 3) != 0)) {
      w = (w & ~7u) | control;
      changed = true;
    }
  }
  if (!changed) return fail("sender payload");
  return {};
}

std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> out(words.begin(), words.end());
  for (std::size_t i = 0; i < out.size();) {
    std::uint32_t& w = out[i];
    if (w >= kSendPicPairWord) {
      // With control 0 the SENDPICP sends nothing, so its first word is left as it is.
      if (send_control(w) != 0) w &= 0xFFE00007;
      // Bit 27 clear: the Pic value is a receive pointer, not a paired format.
      if ((w & (1u << 27)) == 0 && i + 1 < out.size()) out[i + 1] &= ~0x3FFFFu;
      i += 2;
      continue;
    }
    if (w >= kSendWord && w <= 0x7FFFFFFF) {
      w &= 0x7FE00007;
    } else if ((w & 0xFC040000) == kPicControl || (w & 0xF81C0000) == 0x70180000) {
      w &= 0xFFFC0000;
    }
    ++i;
  }
  return out;
}

std::expected<std::vector<AddressGroup>, ExchangeError> sender_address_instruction_groups(
    std::span<const std::uint32_t> words) {
  std::vector<AddressGroup> groups;
  std::uint32_t base = 0;
  for (std::size_t i = 0; i < words.size();) {
    const std::uint32_t w = words[i];
    if (w >= kSendPicPairWord) {
      if (send_control(w) != 0) {
        if (groups.empty()) return fail("SENDPICP precedes initial outgoing SEND");
        const std::uint32_t address = source_address(w);
        // Tested first because the unsigned difference below would wrap. A SEND at word 2 from
        // 0x60000 and a SENDPICP at word 4 from 0x60040 give the group (2, 0), (4, 0x40).
        if (address < base) return fail("SENDPICP precedes outgoing source");
        groups.back().emplace_back(i, address - base);
      }
      i += 2;
      continue;
    }
    if (is_send(w)) {
      // Each SEND resets the base, so offsets are relative to their own message.
      base = source_address(w);
      groups.push_back(AddressGroup{{i, 0}});
    }
    ++i;
  }
  return groups;
}

}  // namespace zur_exchange
