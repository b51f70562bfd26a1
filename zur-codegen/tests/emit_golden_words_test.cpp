// Emitted words of small programs, each worked out by hand from the
// instruction templates: code base 0x5C000, the runtime routines and the
// kernel add_f16 at the addresses of emit_test_support.hpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/emit/emit.hpp"
#include "zur-codegen/tests/emit_code_checker.hpp"
#include "zur-codegen/tests/emit_test_support.hpp"
#include "zur-common/debug.hpp"

namespace emit_golden_test {

using namespace zur_codegen;
using zur_codegen::tile::CheckpointStep;
using zur_codegen::tile::ComputeStep;
using zur_codegen::tile::ExchangePatch;
using zur_codegen::tile::ExchangeSetupPatch;
using zur_codegen::tile::ExchangeStep;
using zur_codegen::tile::PlacedExchangeRow;
using zur_codegen::tile::RepeatStep;
using zur_codegen::tile::TileAddress;
using zur_codegen::tile::TileProgram;
using zur_codegen::tile::TileStep;
using emit::EmitOptions;
using emit::GeneratedProgram;
using emit::WordRange;
using host::HostPhaseCall;
using host::HostProgram;
using Words = std::vector<std::uint32_t>;

// Each exchange row in these cases ends with this word; a row made of it alone has nothing to
// transfer.
constexpr std::uint32_t kReturn = 0x43A00000;
// setzi r0 = tarnwick_static_complete, jump.
const Words kFinalJump{0x1904C100, 0x43000000};

// Wraps any step kind and leaves out both sample addresses unless a case gives them.
TileStep plain(auto value, std::optional<std::uint32_t> start = std::nullopt,
               std::optional<std::uint32_t> end = std::nullopt) {
  return TileStep{std::move(value), start, end};
}

// Both addresses are absolute. The default of one halfword lets neighbouring copies share an
// inline table, while the case with three halfwords expects the register form.
ComputeStep halfword_copy(std::uint32_t source, std::uint32_t destination, std::uint32_t halfwords = 1) {
  return ComputeStep{"static_copy_u16", {TileAddress::absolute(source)}, {halfwords}, TileAddress::absolute(destination)};
}

// The words must not be empty, because the first one is read to set leading_sync.
ExchangeStep exchange_on(Words words, std::uint32_t address, bool active, std::uint32_t base_value = 0) {
  ExchangeStep step;
  step.words = std::move(words);
  step.address = address;
  step.active = active;
  // Read from step.words, since the parameter has been moved from by now. A row that brings its
  // own 0x41800003 must not get a second one from the calling code.
  step.leading_sync = step.words.front() == 0x41800003;
  step.base_value = base_value;
  return step;
}

Words concat(std::initializer_list<Words> parts) {
  Words all;
  for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Steps, host and options go into emit; words, rows and inline_data are what must come out. The
// rows list holds exchange rows and their data lists together, ascending by address, and the
// inline ranges are half-open word indexes. The cases fill the members by position, so their order
// matters.
struct Golden {
  const char* name;
  std::vector<TileStep> steps;
  HostProgram host;
  EmitOptions options;
  Words words;
  std::vector<PlacedExchangeRow> rows;
  std::vector<WordRange> inline_data;
};

// Branch and jump targets are absolute: word k lies at 0x5C000 + 4k, so adding or removing a word
// shifts the targets of the loops around and after it. A frame has one 4-byte slot for the
// countdown, then one for the first-iteration flag or for each pointer, rounded up to 8 bytes: one
// or two slots take 8, three take 16.
std::vector<Golden> golden_cases() {
  // The first two options are the sample addresses of an invocation, the last is the number of
  // invocations. A single invocation needs no loop, so the words of such a case hold just the
  // steps and the final jump.
  const EmitOptions once{std::nullopt, std::nullopt, emit_test::kCodeBase, 1};
  const EmitOptions twice{std::nullopt, std::nullopt, emit_test::kCodeBase, 2};
  std::vector<Golden> cases;

  cases.push_back({"the empty program", {}, {}, once, kFinalJump, {}, {}});
  // Frame, countdown from 2 at slot 0, loop start 0x5C00C, exit 0x5C024.
  const Words two_invocations{0x22BBFFF8, 0x19000002, 0x4FB0F000, 0x01B0F000, 0x2200FFFF, 0x4FB0F000,
                              0x13017009, 0x1905C00C, 0x43000000, 0x22BB0008, 0x1904C100, 0x43000000};
  // The count is loaded, lowered and stored before the test, so the body runs twice: 2 becomes 1
  // and jumps back to word 3, then 1 becomes 0 and the brz 0x13017009 goes to 0x17009 * 4 =
  // 0x5C024, word 9, which releases the frame.
  cases.push_back({"the empty program twice", {}, {}, twice, two_invocations, {}, {}});
  Words repeat_three = two_invocations;
  // Word 1 is the setzi of the countdown. A repeat step uses the same loop template as the
  // invocations, so nothing else differs.
  repeat_three[1] = 0x19000003;
  cases.push_back({"an empty repeat of 3", {plain(RepeatStep{{}, {}, 3})}, {}, once, repeat_three, {}, {}});

  const Words send_row{0x78000008, kReturn};
  // The base 0x80000 goes through r8 into the A4 register, then the barrier call precedes the A6
  // write with its default of 1. The row has no sync of its own, so 0x41800003 is emitted before
  // the call 0x18A17200, which reaches 0x17200 * 4 = 0x5C800.
  cases.push_back({"an active exchange",
                   {plain(exchange_on(send_row, 0x5C800, true, 0x80000))},
                   {},
                   once,
                   {0x19880000, 0x438080A4, 0x43F080A7, 0x18713100, 0x19800001, 0x438080A6, 0x41800003, 0x18A17200,
                    0x1904C100, 0x43000000},
                   {{send_row, 0x5C800}},
                   {}});
  // The base is still written and the row still called, but the barrier call and the A6 write are
  // gone, and 0x40C00000 with 0x41800001 takes the place of the sync.
  cases.push_back({"an inactive exchange",
                   {plain(exchange_on({kReturn}, 0x5C800, false, 0x80000))},
                   {},
                   once,
                   {0x19880000, 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001, 0x18A17200, 0x1904C100, 0x43000000},
                   {{{kReturn}, 0x5C800}},
                   {}});

  const std::vector<TileStep> copies{plain(halfword_copy(0x60000, 0x61000)), plain(halfword_copy(0x60002, 0x61002)),
                                     plain(halfword_copy(0x60004, 0x61004))};
  // The setzi loads 3 into r4 and the pairs follow the call as source, then destination. They fill
  // words 2 to 7, so the next instruction is word 8.
  cases.push_back({"three halfword copies in one table",
                   copies,
                   {},
                   once,
                   {0x19400003, 0x18A13080, 0x60000, 0x61000, 0x60002, 0x61002, 0x60004, 0x61004, 0x1904C100, 0x43000000},
                   {},
                   {{2, 8}}});
  std::vector<TileStep> split = copies;
  // The sample has to be taken before the second copy, so the first table must close after one
  // pair and a new one opens behind the sample call.
  split[1].start_sample = 0x58100;
  cases.push_back({"a start sample splits the copy table",
                   split,
                   {},
                   once,
                   {0x19400001, 0x18A13080, 0x60000, 0x61000,                            // run of one
                    0x19258100, 0x18A13240,                                              // the sample
                    0x19400002, 0x18A13080, 0x60002, 0x61002, 0x60004, 0x61004,          // run of two
                    0x1904C100, 0x43000000},
                   {},
                   {{2, 4}, {8, 12}}});
  std::vector<TileStep> end_split = copies;
  // An end sample of the first copy falls at the same place as a start sample of the second, so
  // the expected words equal those of the case before.
  end_split[0].end_sample = 0x58100;
  cases.push_back({"an end sample splits it after its copy",
                   end_split,
                   {},
                   once,
                   {0x19400001, 0x18A13080, 0x60000, 0x61000, 0x19258100, 0x18A13240, 0x19400002, 0x18A13080,
                    0x60002, 0x61002, 0x60004, 0x61004, 0x1904C100, 0x43000000},
                   {},
                   {{2, 4}, {8, 12}}});
  // Here r2 takes the destination, r3 the source and r4 the count of 3 halfwords; nothing lies
  // inline, so the range list is empty.
  cases.push_back({"a six-byte copy takes the register form",
                   {plain(halfword_copy(0x60000, 0x61000, 3))},
                   {},
                   once,
                   {0x19261000, 0x19360000, 0x19400003, 0x18A13080, 0x1904C100, 0x43000000},
                   {},
                   {}});

  // Pointers (0x60000, 0x10000) and (0x70000, 4): a 16-byte frame, loop
  // start 0x5C01C; strides and offsets above 0x7FFF are added in chunks.
  cases.push_back(
      {"a repeat with pointers and relative operands",
       {plain(RepeatStep{{{0x60000, 0x10000}, {0x70000, 4}},
                         {plain(ComputeStep{"add_f16",
                                            {TileAddress::relative(0, 0), TileAddress::relative(1, 0x8004)},
                                            {},
                                            TileAddress::relative(0, 0x20)})},
                         2})},
       {},
       once,
       {0x22BBFFF0, 0x19000002, 0x4FB0F000, 0x19060000, 0x4FB0F001, 0x19070000, 0x4FB0F002,
        0x01B2F001, 0x22220020,                          // r2 = pointer 0 + 0x20
        0x01B3F001,                                      // r3 = pointer 0
        0x01B4F002, 0x22447FFF, 0x22440005,              // r4 = pointer 1 + 0x8004
        0x18A13400,                                      // add_f16
        0x01B0F001, 0x22007FFF, 0x22007FFF, 0x22000002, 0x4FB0F001,  // pointer 0 += 0x10000
        0x01B0F002, 0x22000004, 0x4FB0F002,              // pointer 1 += 4
        0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1301701C, 0x1905C01C, 0x43000000, 0x22BB0010, 0x1904C100,
        0x43000000},
       {},
       {}});

  // A sampled body: slot 1 is the first-iteration flag; loop start 0x5C014.
  cases.push_back({"samples in a repeat body are taken in the first iteration",
                   {plain(RepeatStep{{},
                                     {plain(ComputeStep{"add_f16", {TileAddress::absolute(0x60000)}, {},
                                                        TileAddress::absolute(0x61000)},
                                            0x59000, 0x59004)},
                                     2})},
                   {},
                   once,
                   {0x22BBFFF8, 0x19000002, 0x4FB0F000, 0x19000001, 0x4FB0F001,
                    0x01B2F001, 0x13217009, 0x19259000, 0x18A13240,  // start sample unless slot 1 is 0
                    0x19261000, 0x19360000, 0x18A13400,
                    0x01B2F001, 0x13217010, 0x19259004, 0x18A13240,  // end sample
                    0x19000000, 0x4FB0F001,                          // later iterations skip them
                    0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13017018, 0x1905C014, 0x43000000, 0x22BB0008,
                    0x1904C100, 0x43000000},
                   {},
                   {}});

  // A shared row rewritten by a setup patch, then a repeat whose row has an
  // arithmetic and a table patch; the two patch lists follow the final jump
  // at 0x5C08C and 0x5C094.
  ExchangeStep shared = exchange_on({0x41800003, 0x78000008, kReturn}, 0x5C800, true, 0x100);
  // The lists follow the row directly: its three words end at 0x5C80C, where the one offset lies,
  // and the one value lies at 0x5C810. The code loads the row, both list addresses and the count 1
  // into r2 to r5 before calling the patch routine.
  shared.setup = ExchangeSetupPatch{{4}, 0x5C80C, {0x78000010}, 0x5C810};
  // Four words from 0x5C818 end at 0x5C828, which is where the table of the second patch is
  // placed.
  ExchangeStep patched = exchange_on({0x41800003, 0x78000008, 0x20000000, kReturn}, 0x5C818, true, 0x101);
  // The first number is the word index in the row: word 1 is at 0x5C81C and word 2 at 0x5C820. The
  // table has three values, one for each iteration of the repeat. In the emitted code the table
  // patches come first, whatever their order here.
  patched.patches = {ExchangePatch{1, ExchangePatch::Arithmetic{0x78000008, 0x100}},
                     ExchangePatch{2, ExchangePatch::Table{{1, 2, 4}, 0x5C828}}};
  // The shared row is patched once, before the loop, while the repeat patches are applied inside
  // it ahead of each exchange. The 35 instruction words end at 0x5C08C, so the pair takes words 35
  // and 36 and the triple words 37 to 39, and both addresses must move if an instruction is added.
  cases.push_back({"setup and repeat patches",
                   {plain(shared), plain(RepeatStep{{}, {plain(patched)}, 3})},
                   {},
                   once,
                   {0x1925C800, 0x1935C80C, 0x1945C810, 0x19500001, 0x189130C0,  // patch the shared row
                    0x19800100, 0x438080A4, 0x43F080A7, 0x18713100, 0x18A17200,  // leading Sync 3: no A6, no Sync
                    0x22BBFFF8, 0x19000003, 0x4FB0F000,
                    0x01B4F000, 0x19500003,                                      // r4 remaining, r5 count
                    0x1925C08C, 0x19300001, 0x18913140,                          // one table pair
                    0x1925C094, 0x19300001, 0x18913180,                          // one arithmetic triple
                    0x19800101, 0x438080A4, 0x43F080A7, 0x18713100, 0x18A17206,
                    0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13017020, 0x1905C034, 0x43000000, 0x22BB0008,
                    0x1904C100, 0x43000000,
                    0x5C820, 0x5C828,                                            // (word 2, table)
                    0x5C81C, 0x78000008, 0x100},                                 // (word 1, start, step)
                   {{{0x41800003, 0x78000008, kReturn}, 0x5C800},
                    {{4}, 0x5C80C},
                    {{0x78000010}, 0x5C810},
                    {{0x41800003, 0x78000008, 0x20000000, kReturn}, 0x5C818},
                    {{1, 2, 4}, 0x5C828}},
                   {{35, 37}, {37, 40}}});

  // Every further control register write, in order; a second row keeps the
  // bases; a checkpoint is its word alone, samples or not.
  ExchangeStep controlled = exchange_on(send_row, 0x5C800, true, 0x80000);
  // A0, A3 and A1 are written in this order after the A4 base and before the barrier call, each
  // through its own load of r8.
  controlled.control_a0 = 5;
  controlled.control_a3 = 2;
  controlled.control_a1 = 7;
  // This replaces the default of 1 in the A6 write, which stays behind the barrier call and
  // directly before the sync.
  controlled.control_a6 = 0x12345;
  ExchangeStep preserved = exchange_on({kReturn}, 0x5C808, false);
  // Without this the exchange would start with the A4 write and 0x43F080A7, as the inactive case
  // above does; with it those words are left out and the bases of the row before stay in force.
  preserved.preserve_bases = true;
  // The second number of a checkpoint ends up in its word, 0x41801001 for 1 and 0x41801000 for 0;
  // the first number leaves no trace in the code. The addresses 0x59000 and 0x59004 must not
  // appear either.
  cases.push_back({"control registers and checkpoints",
                   {plain(controlled), plain(preserved), plain(CheckpointStep{3, 1}, 0x59000, 0x59004),
                    plain(CheckpointStep{4, 0})},
                   {},
                   once,
                   {0x19880000, 0x438080A4, 0x19800005, 0x438080A0, 0x19800002, 0x438080A3, 0x19800007, 0x438080A1,
                    0x43F080A7, 0x18713100, 0x19812345, 0x438080A6, 0x41800003, 0x18A17200,
                    0x40C00000, 0x41800001, 0x18A17202,
                    0x41801001, 0x41801000, 0x1904C100, 0x43000000},
                   {{send_row, 0x5C800}, {{kReturn}, 0x5C808}},
                   {}});

  ExchangeStep relocated = exchange_on(send_row, 0x5C800, true, 0);
  // The base can't be a constant here, so r8 is loaded from the pointer's slot, raised by 0x20 and
  // written with 0x438080A7 where other exchanges have 0x43F080A7. The A4 write of the plain base
  // value, 0, stays.
  relocated.relocated_base = TileAddress::relative(0, 0x20);
  // The stride is added after the row call, so the first iteration uses 0x60020 and the second
  // 0x60120.
  cases.push_back({"a relocated base follows its repeat pointer",
                   {plain(RepeatStep{{{0x60000, 0x100}}, {plain(relocated)}, 2})},
                   {},
                   once,
                   {0x22BBFFF8, 0x19000002, 0x4FB0F000, 0x19060000, 0x4FB0F001,
                    0x19800000, 0x438080A4, 0x01B8F001, 0x22880020, 0x438080A7,  // r8 = pointer 0 + 0x20
                    0x18713100, 0x19800001, 0x438080A6, 0x41800003, 0x18A17200,
                    0x01B0F001, 0x22000100, 0x4FB0F001,
                    0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13017018, 0x1905C014, 0x43000000, 0x22BB0008,
                    0x1904C100, 0x43000000},
                   {{send_row, 0x5C800}},
                   {}});

  // Host phases: the weights once, then per invocation the inputs, the
  // start sample, the end sample and the outputs; loop start 0x5C018.
  HostProgram host;
  // Two equal phases without a buffer collapse into one call with count 2 and the program address.
  // Weights run before the frame is reserved and so stay outside the invocation loop.
  host.weights = {HostPhaseCall{std::nullopt, 0x5B000, false}, HostPhaseCall{std::nullopt, 0x5B000, false}};
  // The first two phases share the program 0x5B010 and become one run; only the first buffer
  // address, 0x60000, is loaded. The third lies another 12 bytes on but has a different program,
  // so it starts a new run, and the idle one takes the short form without a buffer.
  host.inputs = {HostPhaseCall{0x60000, 0x5B010, true}, HostPhaseCall{0x6000C, 0x5B010, true},
                 HostPhaseCall{0x60018, 0x5B020, true}, HostPhaseCall{std::nullopt, 0x5B008, false}};
  host.outputs = {HostPhaseCall{0x60024, 0x5B030, true}};
  // With no steps in the program the two sample calls stand side by side, between inputs and
  // outputs. The loop exit 0x1301701F reaches 0x5C07C, word 31, which releases the frame.
  cases.push_back({"host phase runs and invocation samples",
                   {},
                   host,
                   EmitOptions{0x58004, 0x58008, emit_test::kCodeBase, 2},
                   {0x19200002, 0x1935B000, 0x189131C0,              // two idle weights phases
                    0x22BBFFF8, 0x19000002, 0x4FB0F000,
                    0x19200002, 0x19360000, 0x1945B010, 0x18913200,  // two active phases of one program
                    0x19200001, 0x19360018, 0x1945B020, 0x18913200,
                    0x19200001, 0x1935B008, 0x189131C0,
                    0x19258004, 0x18A13240, 0x19258008, 0x18A13240,  // start and end cycle
                    0x19200001, 0x19360024, 0x1945B030, 0x18913200,
                    0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1301701F, 0x1905C018, 0x43000000, 0x22BB0008,
                    0x1904C100, 0x43000000},
                   {},
                   {}});
  return cases;
}

// Each case is compared word for word and then also run through the checker, so the checker is
// shown to accept the hand-worked code. A failed emission ends the test, while a mismatch lets the
// remaining cases run.
TEST(EmitGoldenWords, HandWorkedPrograms) {
  const auto symbols = emit_test::routine_symbols();
  for (const Golden& c : golden_cases()) {
    const TileProgram program{c.steps, 5};
    const auto generated = emit::emit(program, symbols, c.host, c.options);
    ASSERT_TRUE(generated) << c.name << ": " << generated.error().message();
    const Words words = emit_checker::code_words(*generated);
    // code_words drops leftover bytes, so the comparison of words alone would not notice them.
    EXPECT_EQ(generated->code.size(), 4 * words.size()) << c.name;
    EXPECT_EQ(words, c.words) << c.name;
    EXPECT_EQ(generated->rows, c.rows) << c.name;
    EXPECT_EQ(generated->inline_data, c.inline_data) << c.name;

    emit_checker::LayoutRows layout{c.rows, {}};
    // c.rows keeps rows and data lists in one sequence, so the addresses of both go into the
    // callable set here, unlike in layout_rows.
    for (const PlacedExchangeRow& row : c.rows) layout.callable.insert(row.address);
    const auto problems = emit_checker::check_generated_code(*generated, c.options.code_base, symbols, layout);
    EXPECT_TRUE(problems.empty()) << c.name << ": " << zur_common::debug_string(problems);
  }
}

// Compares raw bytes without code_words, so a byte order mistake shared by emitter and decoder
// can't cancel out: 0x1904C100 must appear as 00 C1 04 19.
TEST(EmitGoldenWords, CodeBytesAreLittleEndian) {
  const auto generated = emit::emit(TileProgram{}, emit_test::routine_symbols(), HostProgram{},
                                    EmitOptions{std::nullopt, std::nullopt, emit_test::kCodeBase, 1});
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->code, (std::vector<std::uint8_t>{0x00, 0xC1, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43}));
}

// A setzi holds 20 bits, at most 0xFFFFF, so 0x100000 is the first address that needs the long
// load.
TEST(EmitGoldenWords, FarAddressesTakeThreeWordLoads) {
  // Completion at 0x1FF000 and a code base past 0x100000: the final jump and
  // the loop jump need the 3-word setzi, the brz still reaches its exit.
  auto symbols = emit_test::routine_symbols();
  // The low 12 bits of this address are zero, yet the load keeps its add, 0x22000000, and so
  // remains three words long.
  symbols["tarnwick_static_complete"] = 0x1FF000;
  const auto generated = emit::emit(TileProgram{}, symbols, HostProgram{},
                                    EmitOptions{std::nullopt, std::nullopt, 0x100000, 2});
  ASSERT_TRUE(generated) << generated.error().message();
  // The loop jump loads (0x100 << 12) + 0xC = 0x10000C, word 3. The longer load moves the exit
  // from word 9 to word 11, and the brz reaches it as 0x4000B * 4 = 0x10002C, since its 19-bit
  // word address covers targets up to 0x1FFFFC.
  EXPECT_EQ(emit_checker::code_words(*generated),
            (Words{0x22BBFFF8, 0x19000002, 0x4FB0F000, 0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1304000B, 0x19000100,
                   0x4200A00C, 0x2200000C, 0x43000000, 0x22BB0008, 0x190001FF, 0x4200A00C, 0x22000000, 0x43000000}));
}

}  // namespace emit_golden_test
