/*
 * Pins the exact machine words of generated tile code on two levels: the templates that encode one
 * instruction each, and TileCode, which appends such words to its `words` vector to form longer
 * sequences. Table rows pair an input with the hexadecimal words expected for it, so a changed bit
 * shows up as a mismatch. Refused operands come back as an error value whose text is compared in
 * full. Appended words accumulate, so each case starts from its own TileCode.
 */
#include "zur-codegen/emit/tile_code.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "zur-codegen/emit/instruction_words.hpp"
#include "zur-common/error.hpp"

namespace emit_tile_code_test {

namespace {

using zur_codegen::emit::CodegenError;
using zur_codegen::emit::TileCode;
using Words = std::vector<std::uint32_t>;

std::string message_of(const std::expected<void, CodegenError>& r) { return r ? "ok" : r.error().message(); }

// A value of up to 20 bits fits one setzi word; a larger one is split into its upper 20 and lower
// 12 bits. For 0x80000ABC that is setzi 0x80000, a shift left by 12 to 0x80000000, then an add of
// 0xABC. The low part is at most 0xFFF, so the signed add field cannot turn it negative. The add
// stays even when the low part is 0, as 0x100000 shows.
TEST(TileCode, SetziPicksOneOrThreeWords) {
  struct Case {
    std::uint8_t reg;
    std::uint32_t immediate;
    Words words;
  };
  const Case cases[] = {
      {15, 0xFFFFF, {0x19FFFFFF}},
      {15, 0x100000, {0x19F00100, 0x42FFA00C, 0x22FF0000}},
      {0, 0, {0x19000000}},
      {2, 0x5C123, {0x1925C123}},
      {3, 0xFFFFFFFF, {0x193FFFFF, 0x4233A00C, 0x22330FFF}},
      {8, 0x80000ABC, {0x19880000, 0x4288A00C, 0x22880ABC}},
  };
  for (const Case& c : cases) {
    TileCode code;
    ASSERT_TRUE(code.setzi(c.reg, c.immediate)) << c.immediate;
    EXPECT_EQ(code.words, c.words) << int{c.reg} << " " << c.immediate;
  }
}

// The two immediates take the one-word and the three-word path, and register 16 is one past the
// last that fits a 4-bit field. The word already in the buffer must be the only one afterwards: a
// failed call leaves no part of a sequence behind.
TEST(TileCode, SetziOfAnInvalidRegisterAppendsNothing) {
  for (const std::uint32_t immediate : {0x1u, 0x100000u}) {
    TileCode code{{0xAAAAAAAA}};
    const auto r = code.setzi(16, immediate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exchange encoding failed: exchange schedule is not encodable: setzi operand");
    EXPECT_EQ(r.error(), CodegenError::exchange(zur_exchange::ExchangeError::schedule("setzi operand")));
    const auto chain = zur_common::chain_of(r.error());
    ASSERT_NE(chain.source, nullptr);
    EXPECT_EQ(chain.source->message, "exchange schedule is not encodable: setzi operand");
    EXPECT_EQ(code.words, Words{0xAAAAAAAA});
  }
}

// A jump overwrites register 0, so nothing still needed may live there. Its length is not fixed:
// two words up to 0xFFFFF, four beyond.
TEST(TileCode, JumpLoadsRegisterZeroThenJumps) {
  TileCode code;
  ASSERT_TRUE(code.jump(0x5C010));
  EXPECT_EQ(code.words, (Words{0x1905C010, 0x43000000}));
  TileCode far;
  ASSERT_TRUE(far.jump(0x100000));
  EXPECT_EQ(far.words, (Words{0x19000100, 0x4200A00C, 0x22000000, 0x43000000}));
}

// The 16-bit add field is read as signed, so one word adds at most 0x7FFF. Larger values take full
// chunks and a remainder: 0x10000 is 0x7FFF + 0x7FFF + 2. Adding 0 appends nothing.
TEST(TileCode, AddInChunksSplitsAtTheSignedFieldLimit) {
  struct Case {
    std::uint8_t reg;
    std::uint32_t value;
    Words words;
  };
  const Case cases[] = {
      {2, 0, {}},
      {2, 4, {0x22220004}},
      {0, 0x7FFF, {0x22007FFF}},
      {0, 0x8000, {0x22007FFF, 0x22000001}},
      {5, 0x10000, {0x22557FFF, 0x22557FFF, 0x22550002}},
  };
  for (const Case& c : cases) {
    TileCode code;
    ASSERT_TRUE(code.add_in_chunks(c.reg, c.value));
    EXPECT_EQ(code.words, c.words) << c.value;
  }
  TileCode code;
  EXPECT_EQ(message_of(code.add_in_chunks(16, 4)),
            "exchange encoding failed: exchange schedule is not encodable: add immediate operand");
}

// An address is base + 4 × index, with a separate text for each way to leave 32 bits: the index
// itself, the byte offset, then the sum. Index 0x3FFFFFFF still gives offset 0xFFFFFFFC, while
// 0x40000000 gives 2^32 and is refused even with base 0.
TEST(TileCode, AddressOfAWordIndex) {
  struct Case {
    std::uint64_t index;
    std::uint32_t base;
    const char* result;
  };
  const Case cases[] = {
      {3, 0x5C000, "0x5c00c"},
      {0, 0xFFFFFFFF, "0xffffffff"},
      {3, 0xFFFFFFF0, "0xfffffffc"},
      {4, 0xFFFFFFF0, "invalid tile program: generated code address overflow"},
      {0x3FFFFFFF, 0, "0xfffffffc"},
      {0x40000000, 0, "invalid tile program: generated code size overflow"},
      {0xFFFFFFFF, 0, "invalid tile program: generated code size overflow"},
      {std::uint64_t{1} << 32, 0, "invalid tile program: generated code exceeds u32"},
  };
  for (const Case& c : cases) {
    const auto address = TileCode::address(c.index, c.base);
    const std::string got = address ? fmt::format("{:#x}", *address) : address.error().message();
    EXPECT_EQ(got, c.result) << c.index;
  }
}

// Every word template with its operand limits: the largest accepted operand
// and the first refused one, and the label a refusal carries.
TEST(InstructionWords, EveryTemplateAtAndBeyondItsLimit) {
  using namespace zur_codegen::emit;
  using Encode = std::function<std::expected<std::uint32_t, CodegenError>()>;
  struct Case {
    const char* row;
    Encode at_limit;
    std::uint32_t word;
    Encode beyond;
    const char* label;
  };
  // Reserving a frame encodes the negated size, so 0x8000 still fits as -0x8000, while releasing
  // encodes it as a positive number and ends at 0x7FF8. Calls and branches hold the address
  // divided by 4 in 19 bits: 0x5C010 becomes 0x17004. Unaligned targets are therefore refused as
  // well as those from 0x200000 on.
  const Case cases[] = {
      {"setzi", [] { return setzi_word(15, 0xFFFFF); }, 0x19FFFFFF, [] { return setzi_word(15, 0x100000); },
       "setzi operand"},
      {"setzi register", [] { return setzi_word(0, 1); }, 0x19000001, [] { return setzi_word(16, 1); },
       "setzi operand"},
      {"shift left 12", [] { return shift_left_12_word(15); }, 0x42FFA00C, [] { return shift_left_12_word(16); },
       "setzi operand"},
      {"add immediate", [] { return add_immediate_word(0, 0xFFFF); }, 0x2200FFFF,
       [] { return add_immediate_word(0, 0x10000); }, "add immediate operand"},
      {"add immediate register", [] { return add_immediate_word(15, 0xFFF); }, 0x22FF0FFF,
       [] { return add_immediate_word(16, 1); }, "add immediate operand"},
      {"reserve frame", [] { return reserve_frame_word(0x8000); }, 0x22BB8000,
       [] { return reserve_frame_word(0x8008); }, "add immediate operand"},
      {"release frame", [] { return release_frame_word(0x7FF8); }, 0x22BB7FF8,
       [] { return release_frame_word(0x8000); }, "add immediate operand"},
      {"ld32 slot", [] { return load_slot_word(0, 4095); }, 0x01B0FFFF, [] { return load_slot_word(0, 4096); },
       "ld32 operand"},
      {"ld32 register", [] { return load_slot_word(15, 1); }, 0x01BFF001, [] { return load_slot_word(16, 1); },
       "ld32 operand"},
      {"st32", [] { return store_slot_word(4095); }, 0x4FB0FFFF, [] { return store_slot_word(4096); },
       "st32 operand"},
      {"call field 10", [] { return call_word(CallForm::Field10, 0x1FFFFC); }, 0x18A7FFFF,
       [] { return call_word(CallForm::Field10, 0x200000); }, "call operand"},
      {"call field 9", [] { return call_word(CallForm::Field9, 0x5C010); }, 0x18917004,
       [] { return call_word(CallForm::Field9, 0x5C011); }, "call operand"},
      {"call field 7", [] { return call_word(CallForm::Field7, 0); }, 0x18700000,
       [] { return call_word(CallForm::Field7, 0x5C002); }, "call operand"},
      {"brz r0", [] { return branch_if_zero_word(BranchRegister::R0, 0x1FFFFC); }, 0x1307FFFF,
       [] { return branch_if_zero_word(BranchRegister::R0, 0x200000); }, "brz operand"},
      {"brz r2", [] { return branch_if_zero_word(BranchRegister::R2, 0x5C004); }, 0x13217001,
       [] { return branch_if_zero_word(BranchRegister::R2, 0x5C006); }, "brz operand"},
  };
  for (const Case& c : cases) {
    const auto word = c.at_limit();
    ASSERT_TRUE(word) << c.row << ": " << word.error().message();
    EXPECT_EQ(*word, c.word) << c.row;
    const auto refused = c.beyond();
    ASSERT_FALSE(refused) << c.row;
    // Templates can share a label: the shift reports a setzi operand and the frame words report an
    // add immediate, so the text alone does not single out the template.
    EXPECT_EQ(refused.error().message(),
              std::string("exchange encoding failed: exchange schedule is not encodable: ") + c.label)
        << c.row;
  }
}

TEST(InstructionWords, FixedWordsAndFrames) {
  using namespace zur_codegen::emit;
  // Comparing an expected with a plain word holds only if it has a value, so success is checked
  // too. Reserving 8 bytes adds -8, or 0xFFF8 in 16 bits, to register 11; releasing them is the
  // same word as adding 8 to that register.
  EXPECT_EQ(reserve_frame_word(8), 0x22BBFFF8u);
  EXPECT_EQ(release_frame_word(8), 0x22BB0008u);
  EXPECT_EQ(reserve_frame_word(12), 0x22BBFFF4u);
  EXPECT_EQ(load_slot_word(0, 0), 0x01B0F000u);
  EXPECT_EQ(load_slot_word(4, 0), 0x01B4F000u);
  EXPECT_EQ(load_slot_word(2, 7), 0x01B2F007u);
  EXPECT_EQ(store_slot_word(1), 0x4FB0F001u);
  EXPECT_EQ(add_immediate_word(11, 8), 0x22BB0008u);
  EXPECT_EQ(control_write_word(ControlRegister::A0), 0x438080A0u);
  EXPECT_EQ(control_write_word(ControlRegister::A1), 0x438080A1u);
  EXPECT_EQ(control_write_word(ControlRegister::A3), 0x438080A3u);
  EXPECT_EQ(control_write_word(ControlRegister::A4), 0x438080A4u);
  EXPECT_EQ(control_write_word(ControlRegister::A6), 0x438080A6u);
  EXPECT_EQ(control_write_word(ControlRegister::A7), 0x438080A7u);
  EXPECT_EQ(checkpoint_word(false), 0x41801000u);
  EXPECT_EQ(checkpoint_word(true), 0x41801001u);
}

}  // namespace

}  // namespace emit_tile_code_test
