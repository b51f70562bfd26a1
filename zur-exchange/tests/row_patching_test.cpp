/*
 * Tests edits to rows that are already encoded: filling in a sender address, a receiver's control
 * value or a send control, and blanking addresses. It also tests how the instructions that hold a
 * source address are grouped. The edits change single bit fields, so whole rows are compared to
 * show that the other bits and words survive. A SENDPICP counts as sending when its control is not
 * 0; with control 0 it belongs to the receive side and is left alone.
 */
#include "zur-exchange/row_patching.hpp"

#include <gtest/gtest.h>

#include "zur-exchange/encoding/plan_word.hpp"

namespace row_patching_test {

namespace {

using namespace zur_exchange;
using namespace zur_exchange::encoding;

constexpr std::uint32_t S = kPhaseEntrySync;
constexpr std::uint32_t R = kReturnWord;

TEST(RowPatching, PatchSenderAddress) {
  struct Case {
    std::uint32_t control;
    std::uint32_t address;
    std::optional<std::uint32_t> operand;  // none: refused with the address
  };
  // The control sets the unit of the 18-bit operand: 8 bytes for control 6, 4 bytes for control 2.
  // So 0x58004 is refused with 6 because it is no multiple of 8, and 0x100000 is refused with 2
  // because 0x100000 / 4 = 0x40000 needs a nineteenth bit.
  const Case cases[] = {
      {6, 0x58008, 0x58008 / 8}, {6, 0x58004, std::nullopt}, {2, 0xFFFFC, 0x3FFFF},
      {2, 0x100000, std::nullopt}, {2, 0x58002, std::nullopt}, {6, 0x1FFFF8, 0x3FFFF},
  };
  for (const Case& c : cases) {
    // The SENDOFF has a control but no address, so word 2 is the one word that may change.
    const NineWordRow original = {S, delay_word(5), 0x78E00000 | c.control, send_off_word(c.control, 90), R};
    NineWordRow row = original;
    auto ok = patch_sender_address(row, c.address);
    if (!c.operand) {
      ASSERT_FALSE(ok) << c.address;
      EXPECT_EQ(ok.error(), ExchangeError::address(c.address));
      EXPECT_EQ(row, original);
      continue;
    }
    ASSERT_TRUE(ok) << c.address;
    NineWordRow expected = original;
    expected[2] = 0x78E00000 | (*c.operand << 3) | c.control;
    EXPECT_EQ(row, expected) << c.address;
  }
  // The address is in order here; it is refused because no SEND can take it, and the error still
  // carries the address.
  NineWordRow no_send = {S, delay_word(3), R};
  EXPECT_EQ(patch_sender_address(no_send, 0x100).error(), ExchangeError::address(0x100));
}

TEST(RowPatching, FinalizePointReceiver) {
  PointReceiver receiver;
  // The receiver has eight words and the finished row nine, so the last one is filled with 0. The
  // default patch index is word 1.
  receiver.words = {S, 0x641C0000, 0x64000640, 0x61900000, delay_word(6), R, 0, 0};
  auto row = finalize_point_receiver(receiver, 0x5BF);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (NineWordRow{S, 0x641C05BF, 0x64000640, 0x61900000, delay_word(6), R, 0, 0, 0}));
  receiver.words[1] = 0x641DFFFF;  // the upper 19 bits survive, the low 13 are replaced
  EXPECT_EQ((*finalize_point_receiver(receiver, 0x5BF))[1], 0x641DE5BFu);

  // The field has 13 bits and 0x2000 needs a fourteenth. The index 8 set below is one past the
  // eight words; both failures share a label.
  EXPECT_TRUE(finalize_point_receiver(receiver, 0x2000).error().is_schedule("point receiver patch index"));
  receiver.patch_index = 8;
  EXPECT_TRUE(finalize_point_receiver(receiver, 1).error().is_schedule("point receiver patch index"));
}

TEST(RowPatching, SetSenderControl) {
  // The arguments are the word count, send operand, send control, Pic value and Xpic value.
  const auto pair = send_pic_pair(4, 0x10, 1, 0x40, 3);
  const auto receive_pair = send_pic_pair(4, 0, 0, 0x40, 3);
  const NineWordRow original = {S, kSendWord | 0x3F001, send_off_word(1, 100), pair.first, pair.second,
                                receive_pair.first, receive_pair.second, send_pic_word(2, true, 7), R};
  NineWordRow row = original;
  ASSERT_TRUE(set_sender_control(row, 6));
  NineWordRow expected = original;
  // The low three bits change in the SEND, the SENDOFF and the first word of the sending SENDPICP.
  // Its second word holds receive controls, so it must stay as it is.
  expected[1] = (original[1] & ~7u) | 6;
  expected[2] = (original[2] & ~7u) | 6;
  expected[3] = (original[3] & ~7u) | 6;
  EXPECT_EQ(row, expected);

  // Controls run from 1 to 7: 0 marks a SENDPICP that does not send, and 8 does not fit in three
  // bits. The check has to come before the first write, or a refused row would be half changed.
  for (std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{8}}) {
    NineWordRow unchanged = original;
    EXPECT_TRUE(set_sender_control(unchanged, bad).error().is_schedule("send control"));
    EXPECT_EQ(unchanged, original);
  }
  NineWordRow idle = {S, delay_word(4), R};
  EXPECT_TRUE(set_sender_control(idle, 3).error().is_schedule("sender payload"));
}

TEST(RowPatching, NormalizedAddressWords) {
  const auto sending_pointer = send_pic_pair(4, 0x123, 5, 0x456, 3);
  const auto receive_format = send_pic_pair(4, 0, 0, 0x40002, 3);
  const std::vector<std::uint32_t> words = {
      kSendWord | (0x777 << 3) | 1,
      sending_pointer.first,
      sending_pointer.second,
      receive_format.first,
      receive_format.second,
      kPicControl | (5 << 19) | 0x1234,
      kPicControl | 0x40001,
      kXpicControl | 0x55,
      send_pic_word(3, true, 0x789),
      send_pic_word(3, true, 0x40002),
      R,
  };
  // 0xFFE00007 keeps the count from bit 21 up and the control in the low three bits, and clears
  // the operand between them. A pointer loses its value but keeps its cycle count, as in 5 << 19.
  // Pic values with bit 18 set are formats and are kept.
  const std::vector<std::uint32_t> expected = {
      kSendWord | 1,
      sending_pointer.first & 0xFFE00007,
      sending_pointer.second & ~0x3FFFFu,
      receive_format.first,
      receive_format.second,  // a paired-format value, not an address
      kPicControl | (5 << 19),
      kPicControl | 0x40001,
      kXpicControl | 0x55,
      send_pic_word(3, true, 0),
      send_pic_word(3, true, 0x40002),
      R,
  };
  EXPECT_EQ(normalized_exchange_address_words(words), expected);
  // A trailing SENDPICP without its second word keeps its length.
  EXPECT_EQ(normalized_exchange_address_words(std::vector<std::uint32_t>{sending_pointer.first}).size(), 1u);
}

TEST(RowPatching, SenderAddressInstructionGroups) {
  const std::vector<std::uint32_t> words = {
      kSendWord | (0x100 << 3) | 1,  // byte 0x400
      send_off_word(1, 100),
      kSendWord | (0x200 << 3) | 6,  // byte 0x1000
      0,
      send_pic_pair(4, 0x210, 6, 1, 1).first,  // byte 0x1080
      send_pic_pair(4, 0x210, 6, 1, 1).second,
      send_pic_pair(4, 0, 0, 1, 1).first,  // receive-side: no group
      send_pic_pair(4, 0, 0, 1, 1).second,
      R,
  };
  auto groups = sender_address_instruction_groups(words);
  ASSERT_TRUE(groups);
  // An entry is a word index and a byte offset from the SEND that opened the group. With control 6
  // the operand counts 8 bytes, so 0x210 * 8 = 0x1080 lies 0x80 after 0x200 * 8 = 0x1000.
  EXPECT_EQ(*groups, (std::vector<AddressGroup>{{{0, 0}}, {{2, 0}, {4, 0x80}}}));

  // There is a SEND at word 2, but a group must already be open when the SENDPICP is reached.
  const std::vector<std::uint32_t> early = {send_pic_pair(4, 0x10, 1, 1, 1).first, 0, kSendWord | 1, R};
  EXPECT_TRUE(sender_address_instruction_groups(early).error().is_schedule("SENDPICP precedes initial outgoing SEND"));
  // Control 1 counts 4 bytes, so the SEND is at 0x80 and the SENDPICP at 0x40, and the offset
  // would be negative.
  const std::vector<std::uint32_t> below = {kSendWord | (0x20 << 3) | 1, send_pic_pair(4, 0x10, 1, 1, 1).first, 0, R};
  EXPECT_TRUE(sender_address_instruction_groups(below).error().is_schedule("SENDPICP precedes outgoing source"));
}

}  // namespace

}  // namespace row_patching_test
