// The fabric decodes plan words itself; the encoder's classifier and builders
// are the oracle for kinds, cycles and the fields the fabric acts on.
#include "zur-sim/device/fabric/plan_word.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "zur-exchange/encoding/plan_word.hpp"

namespace zur_sim::device::fabric {
namespace {

namespace enc = zur_exchange::encoding;

TEST(FabricPlanWord, KindAndCyclesAgreeWithTheEncoderOnEveryFamilyBoundary) {
  // Random words plus the high-order patterns that pick each family.
  std::mt19937 random(42);
  // The fixed seed gives the same 200000 words on each run, so a failing word printed in hex can
  // be reproduced. Where i % 4 is 0 the word stays fully random.
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t word = random();
    if (i % 4 == 1) word = (word & 0x0FFFFFFF) | (static_cast<std::uint32_t>(i % 16) << 28);
    // Bits 21 to 31 are fixed here. Below them, i % 3 == 1 forces bit 19 on, 2 forces bit 20 on,
    // and 0 leaves both random.
    if (i % 4 == 2) word = (word & 0x001FFFFF) | (0x40A00000 ^ (static_cast<std::uint32_t>(i % 3) << 19));
    if (i % 4 == 3) word = (word & 0xFF) | 0x41800000;
    const PlanWord p = decode_plan_word(word, 0);
    // The two enums are compared by number, so a kind added to one must take the same value in the
    // other.
    ASSERT_EQ(static_cast<int>(p.kind), static_cast<int>(enc::classify(word))) << std::hex << word;
    ASSERT_EQ(p.cycles, enc::word_cycles(word)) << std::hex << word;
  }
}

TEST(FabricPlanWord, FieldsOfBuiltWords) {
  // The control fills the low three bits and the operand sits above them, so the two must come
  // back apart as 0x1234 and 5.
  const PlanWord send = decode_plan_word(enc::send_with_words(0x78000000 | (0x1234 << 3) | 5, 64), 0);
  EXPECT_EQ(send.kind, PlanKind::Send);
  EXPECT_EQ(send.send_words, 64u);
  EXPECT_EQ(send.operand, 0x1234u);
  EXPECT_EQ(send.send_control, 5u);
  EXPECT_EQ(send_unit(send.send_control), 8u);

  const PlanWord off = decode_plan_word(enc::send_off_word(3, 4084), 0);
  EXPECT_EQ(off.kind, PlanKind::SendOff);
  EXPECT_EQ(off.send_words, 4084u);
  EXPECT_EQ(off.send_control, 3u);

  struct PicCase {
    bool pic;
    std::uint32_t value;
  };
  for (const PicCase& c : {PicCase{true, 0x40002}, PicCase{true, 0x14000}, PicCase{false, 0x2000 | 0x5A0},
                           PicCase{false, 0x640}}) {
    const PlanWord p = decode_plan_word(enc::send_pic_word(7, c.pic, c.value), 0);
    EXPECT_EQ(p.kind, PlanKind::SendPic);
    EXPECT_EQ(p.send_words, 7u);
    ASSERT_TRUE(p.first.has_value());
    EXPECT_EQ(p.first->xpic, !c.pic);
    EXPECT_EQ(p.first->value, c.value);
  }

  // The builder takes the Pic value before the Xpic value, but the decoder returns Xpic as `first`
  // and Pic as `second`.
  const auto pair = enc::send_pic_pair(2, 0x3FFFF, 7, 0x40001, 0x2002);
  const PlanWord p = decode_plan_word(pair.first, pair.second);
  EXPECT_EQ(p.kind, PlanKind::SendPicPair);
  EXPECT_EQ(p.send_words, 2u);
  EXPECT_EQ(p.operand, 0x3FFFFu);
  EXPECT_EQ(p.send_control, 7u);
  ASSERT_TRUE(p.first && p.second);
  EXPECT_TRUE(p.first->xpic);
  EXPECT_EQ(p.first->value, 0x2002u);
  EXPECT_FALSE(p.second->xpic);
  EXPECT_EQ(p.second->value, 0x40001u);

  // Writing a cycle count into a control word must leave its value bits as they were.
  const PlanWord xpic = decode_plan_word(enc::xpic_with_cycles(0x64000000 | 0x5A0, 113), 0);
  EXPECT_EQ(xpic.cycles, 113u);
  EXPECT_EQ(xpic.first->value, 0x5A0u);
  const PlanWord pic = decode_plan_word(enc::pic_with_cycles(0x60000000 | 0x14000, 51), 0);
  EXPECT_EQ(pic.cycles, 51u);
  EXPECT_EQ(pic.first->value, 0x14000u);
}

}  // namespace
}  // namespace zur_sim::device::fabric
