/*
 * Checks that an encoded word has a source address field and that the address fits it, then swaps
 * the field.
 */
#include "zur-codegen/exchange/relocated_send_word.hpp"

#include "zur-exchange/encoding/plan_word.hpp"

namespace zur_codegen::exchange {

std::expected<std::uint32_t, zur_exchange::ExchangeError> relocated_send_word(std::uint32_t word,
                                                                              std::uint32_t address) {
  namespace encoding = zur_exchange::encoding;
  const bool send_pic_pair = word >= encoding::kSendPicPairWord && encoding::send_control(word) != 0;
  if (!encoding::is_send(word) && !send_pic_pair) return std::unexpected(zur_exchange::ExchangeError::address(address));
  const std::uint32_t scale = (word & 4) != 0 ? 3 : 2;
  const std::uint32_t operand = address >> scale;
  if ((address & ((1u << scale) - 1)) != 0 || operand > encoding::kMaxSourceOperand) {
    return std::unexpected(zur_exchange::ExchangeError::address(address));
  }
  // The mask clears bits 3 to 20. With bit 2 set, address 0x100 gives operand 0x20 and field
  // 0x100; with it clear, 0x40 and 0x200.
  return (word & 0xFFE00007u) + (operand << 3);
}

}  // namespace zur_codegen::exchange
