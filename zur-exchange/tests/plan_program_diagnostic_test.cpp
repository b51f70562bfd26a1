/*
 * Checks how a row of plan words is decoded into timed instructions and how these are printed.
 * Most tests go through decode, which runs diagnose_plan_program and unwraps the result, and then
 * look at the instruction list, the horizon or the rendered text. Cycles add up along the row, so
 * an instruction starts where the one before it ended. Without a base address the instructions
 * have no address, and their location is printed as a word index. Failures are told apart by the
 * label in the error.
 */
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"

#include <gtest/gtest.h>

#include "zur-exchange/encoding/plan_word.hpp"

namespace plan_program_diagnostic_test {

namespace {

using namespace zur_exchange;
using namespace zur_exchange::diagnostic;
using zur_common::debug_string;

// A failed decode is recorded with its message and an empty diagnostic is returned, because the
// ASSERT macros cannot be used in a function that returns a value. The test goes on after that, so
// tests that index instructions have to assert the size first.
PlanProgramDiagnostic decode(const std::vector<std::uint32_t>& words, std::optional<std::uint32_t> base = std::nullopt) {
  auto d = diagnose_plan_program(words, base);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : PlanProgramDiagnostic{};
}

TEST(PlanProgramDiagnostic, DelaySyncReturn) {
  const auto d = decode({encoding::delay_word(10), 0x41800003, 0x43A00000});
  ASSERT_EQ(d.instructions.size(), 3u);
  // The fields are the operation, the address (none without a base), the word index, and the start
  // and end cycles. Sync and return take no time, so both sit at 10..10 behind the ten-cycle
  // delay.
  EXPECT_EQ(d.instructions[0], (DecodedPlanInstruction{DelayOperation{}, std::nullopt, 0, 0, 10}));
  EXPECT_EQ(d.instructions[1], (DecodedPlanInstruction{SyncOperation{3}, std::nullopt, 1, 10, 10}));
  EXPECT_EQ(d.instructions[2], (DecodedPlanInstruction{ReturnOperation{}, std::nullopt, 2, 10, 10}));
  EXPECT_EQ(d.horizon, 10u);
  EXPECT_EQ(d.word_count, 3u);
}

// One word of every format, in its debug form, with the cycles it takes.
TEST(PlanProgramDiagnostic, EveryWordKind) {
  struct Case {
    std::vector<std::uint32_t> words;
    const char* operation;
    std::uint32_t cycles;
  };
  // The counts written out here are stored less one: 0x7FFFF in the delay gives 524288 cycles,
  // 127u << 19 gives 128 cycles and 63u << 21 gives 64 words. In SENDPIC, 0x80000 selects Pic
  // instead of Xpic, and raw_operand shows the low 18 bits as they stand: 0x40001 prints as 1,
  // 0x3E045 as 254021.
  const Case cases[] = {
      {{0x43A00000}, "Return", 0},
      {{0x40A7FFFF}, "Delay", 524288},
      {{0x64000000 | (4u << 14) | 0x2640}, "IncomingControl(IncomingControl { stream: Xpic, value: 9792 })", 5},
      {{0x60000000 | (127u << 19) | 7}, "IncomingControl(IncomingControl { stream: Pic, value: 7 })", 128},
      {{0xF0000000 | (63u << 21) | (4096u << 3) | 5, (20u << 18) | 300},
       "Send { encoding: PicPair, words: 64, raw_operand: 4096, send_control: Some(5), controls: "
       "[IncomingControl { stream: Xpic, value: 20 }, IncomingControl { stream: Pic, value: 300 }] }",
       64},
      // Bit 27 of the first word is bit 18 of the Pic value.
      {{0xF8000000, 2},
       "Send { encoding: PicPair, words: 1, raw_operand: 0, send_control: Some(0), controls: "
       "[IncomingControl { stream: Xpic, value: 0 }, IncomingControl { stream: Pic, value: 262146 }] }",
       1},
      {{0xF0000000, 0},
       "Send { encoding: PicPair, words: 1, raw_operand: 0, send_control: Some(0), controls: "
       "[IncomingControl { stream: Xpic, value: 0 }, IncomingControl { stream: Pic, value: 0 }] }",
       1},
      // SENDPIC with an Xpic control: bit 18 becomes value bit 13, bits 13..17 are dropped.
      {{0x70100000 | (2u << 21) | (1u << 18) | 0x3E000 | 0x45},
       "Send { encoding: Pic, words: 3, raw_operand: 254021, send_control: None, controls: "
       "[IncomingControl { stream: Xpic, value: 8261 }] }",
       3},
      {{0x70100000 | (0x80000 | 0x40001)},
       "Send { encoding: Pic, words: 1, raw_operand: 1, send_control: None, controls: "
       "[IncomingControl { stream: Pic, value: 262145 }] }",
       1},
      {{0x78000000 | (9u << 21) | (0x100u << 3) | 1},
       "Send { encoding: Explicit, words: 10, raw_operand: 256, send_control: Some(1), controls: [] }", 10},
      {{encoding::send_off_word(3, 4096)},
       "Send { encoding: Offset, words: 4096, raw_operand: 0, send_control: Some(3), controls: [] }", 4096},
      {{0x4180000F}, "Sync(15)", 0},
      {{1}, "Unknown(1)", 0},
  };
  for (const Case& c : cases) {
    const auto d = decode(c.words);
    // This must hold before the first instruction is read. A SENDPICP whose second word was
    // decoded on its own would give two instructions here.
    ASSERT_EQ(d.instructions.size(), 1u) << c.operation;
    EXPECT_EQ(debug_string(d.instructions[0].operation), c.operation);
    // The single instruction starts at cycle 0, so the horizon equals the cycles it takes.
    EXPECT_EQ(d.horizon, c.cycles) << c.operation;
    // Words are counted, not instructions: a SENDPICP row has one instruction but a count of 2.
    EXPECT_EQ(d.word_count, c.words.size()) << c.operation;
  }
}

TEST(PlanProgramDiagnostic, Failures) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    std::optional<std::uint32_t> base;
    const char* label;
  };
  const std::vector<std::uint32_t> long_delays(8193, 0x40A7FFFF);  // 2^32 + 2^19 cycles
  // The SENDPICP behind a return still fails, so decoding runs through the whole row and does not
  // stop at the return word. In the address case the second word would lie at 0xFFFFFFFC + 4 =
  // 2^32, which no longer fits.
  const Case cases[] = {
      {"SENDPICP without its second word", {0xF0000000}, std::nullopt, "truncated SENDPICP payload"},
      {"SENDPICP as the last word", {0x43A00000, 0xF7E00000}, std::nullopt, "truncated SENDPICP payload"},
      {"cycles beyond 32 bits", long_delays, std::nullopt, "diagnostic event horizon overflow"},
      {"second word past the top of memory", {0x43A00000, 0x43A00000}, 0xFFFFFFFC, "diagnostic row address overflow"},
  };
  for (const Case& c : cases) {
    auto d = diagnose_plan_program(c.words, c.base);
    ASSERT_FALSE(d) << c.name;
    // Comparing the label makes sure that the row was refused for the expected reason and not for
    // some other one.
    EXPECT_TRUE(d.error().is_schedule(c.label)) << c.name << ": " << d.error().message();
  }
  // The last word's address may be the top word of memory.
  auto top = diagnose_plan_program(std::vector<std::uint32_t>{0x43A00000}, 0xFFFFFFFC);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->instructions[0].address, 0xFFFFFFFCu);
}

TEST(PlanProgramDiagnostic, RenderLocations) {
  const std::vector<std::uint32_t> row = {encoding::delay_word(10), 0xF0000000, 0, 0x43A00000};
  // A word takes four bytes. The SENDPICP fills words 1 and 2, so the return is word 3, at 0x60000
  // + 12 = 0x6000c.
  EXPECT_EQ(decode(row, 0x60000).render(),
            "0x60000 cycles=0..10 Delay\n"
            "0x60004 cycles=10..11 Send { encoding: PicPair, words: 1, raw_operand: 0, send_control: Some(0), "
            "controls: [IncomingControl { stream: Xpic, value: 0 }, IncomingControl { stream: Pic, value: 0 }] }\n"
            "0x6000c cycles=11..11 Return\n");
  // Addresses are padded to five hex digits. 27 is the length of the first line with its newline,
  // which keeps the other lines out of the comparison.
  EXPECT_EQ(decode(row, 0x1000).render().substr(0, 27), "0x01000 cycles=0..10 Delay\n");
  EXPECT_EQ(decode(row).render().substr(0, 26), "word+0 cycles=0..10 Delay\n");
  EXPECT_EQ(decode({}).render(), "");
}

// The instruction that covers the address becomes the centre and is marked with >, and the context
// counts instructions on either side, not words. The five instructions lie at 0x100, 0x104, 0x10c,
// 0x110 and 0x114 and run over cycles 0..1, 1..2, 2..4, 4..7 and 7..7.
TEST(PlanProgramDiagnostic, RenderAroundAddress) {
  // Words: delay, SENDPICP (two words), delay, delay, return; base 0x100.
  const auto d = decode({encoding::delay_word(1), 0xF0000000, 0, encoding::delay_word(2), encoding::delay_word(3),
                         0x43A00000},
                        0x100);
  // This is a std::string because the expectations below join it to literals with +, which does
  // not work between two literals.
  const std::string pair =
      "Send { encoding: PicPair, words: 1, raw_operand: 0, send_control: Some(0), controls: [IncomingControl { "
      "stream: Xpic, value: 0 }, IncomingControl { stream: Pic, value: 0 }] }";
  // The second word of the SENDPICP belongs to it.
  EXPECT_EQ(d.render_around_address(0x108, 1),
            "  0x00100 cycles=0..1 Delay\n"
            "> 0x00104 cycles=1..2 " + pair + "\n"
            "  0x0010c cycles=2..4 Delay\n");
  // Past the end: the last instruction, with context on the one side there is.
  EXPECT_EQ(d.render_around_address(0x400, 1),
            "  0x00110 cycles=4..7 Delay\n"
            "> 0x00114 cycles=7..7 Return\n");
  // Before the row: the first instruction.
  EXPECT_EQ(d.render_around_address(0x10, 0), "> 0x00100 cycles=0..1 Delay\n");
  // Context 0 prints the centre alone; a huge context prints everything.
  EXPECT_EQ(d.render_around_address(0x110, 0), "> 0x00110 cycles=4..7 Delay\n");
  // Every line gains a two-character marker compared with render(), hence the 2 * size. SIZE_MAX
  // also shows that adding the context to the centre's index must not wrap round and cut the range
  // short.
  EXPECT_EQ(d.render_around_address(0x100, SIZE_MAX).size(), d.render().size() + 2 * d.instructions.size());
  // Without a base nothing covers the address; the first instruction is the centre.
  EXPECT_EQ(decode({encoding::delay_word(1), 0x43A00000}).render_around_address(0x104, 0), "> word+0 cycles=0..1 Delay\n");
  // With no instructions there is no centre to choose, so the text is empty whatever the address
  // and context.
  EXPECT_EQ(decode({}).render_around_address(0, 3), "");
}

}  // namespace

}  // namespace plan_program_diagnostic_test
