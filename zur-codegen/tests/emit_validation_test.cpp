// Every refusal of emission, with its exact text: the structural rules of
// `validate_steps` (which `emit` applies before emitting a word) and the
// failures of emission itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/emit/emit.hpp"
#include "zur-codegen/emit/validate_steps.hpp"
#include "zur-codegen/tests/emit_code_checker.hpp"
#include "zur-codegen/tests/emit_test_support.hpp"

namespace emit_validation_test {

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
using zur_codegen::emit::CodegenError;
using emit::EmitOptions;
using host::HostPhaseCall;
using host::HostProgram;
using Words = std::vector<std::uint32_t>;

// A row has to end with this word; one that stops at a timed word is refused.
constexpr std::uint32_t kReturn = 0x43A00000;
// Accepted only as the first word of a row and only together with `leading_sync`; either one
// without the other is refused.
constexpr std::uint32_t kSync3 = 0x41800003;

// Takes a step of whichever kind by value and moves it in. The two optional members stay empty, so
// no case depends on them.
TileStep wrap(auto value) { return TileStep{std::move(value), std::nullopt, std::nullopt}; }

// The flags are not derived from the words, so that a case can make them contradict each other.
// The default address is the same for all rows, which lets the address-sharing cases collide; a
// test that places different rows side by side must pass distinct addresses.
ExchangeStep row(Words words, bool active, bool leading_sync = false, std::uint32_t address = 0x5C800) {
  ExchangeStep step;
  step.words = std::move(words);
  step.address = address;
  step.active = active;
  step.leading_sync = leading_sync;
  return step;
}
// A valid active row with a word to patch.
ExchangeStep sending(std::uint32_t address = 0x5C800) { return row({0x78000008, kReturn}, true, false, address); }

// Operands and arguments together take up the input registers, and the output does not count: two
// operands and six arguments make eight, one more than allowed.
ComputeStep kernel(std::vector<TileAddress> operands, std::vector<std::uint32_t> arguments = {},
                   TileAddress output = TileAddress::absolute(0x61000), std::string symbol = "add_f16") {
  return ComputeStep{std::move(symbol), std::move(operands), std::move(arguments), output};
}

// Relative addresses in the body may name pointer 0 up to `pointers` - 1. The count also fixes how
// many values a Table patch in the body must have, so the default of 2 goes with two-value tables.
TileStep repeat_of(std::vector<TileStep> body, std::uint32_t count = 2, std::size_t pointers = 1) {
  RepeatStep step;
  step.pointers.assign(pointers, {0x60000, 0x100});
  step.body = std::move(body);
  step.count = count;
  return wrap(std::move(step));
}

// Patches are accepted only inside a repeat, so a valid use passes the result through repeat_of.
// The row has two words: patch index 1 is the last in range and 2 the first beyond.
ExchangeStep patched(std::vector<ExchangePatch> patches, std::uint32_t address = 0x5C800) {
  ExchangeStep step = sending(address);
  step.patches = std::move(patches);
  return step;
}

// One program with the text of its refusal. `steps` is enough for the structural cases; the others
// can also use `change` to edit the symbols, host program or options before emission.
struct Refusal {
  const char* name;
  std::vector<TileStep> steps;
  // Where only `emit` refuses the program, `validate_steps` accepts it.
  bool structural;
  // Held without the "invalid tile program: " prefix, which message() puts in front.
  const char* message;
  // Empty by default, and calling an empty std::function throws, so the test looks before it
  // calls.
  std::function<void(std::map<std::string, std::uint32_t>&, HostProgram&, EmitOptions&)> change = {};
};

// An entry has to be valid apart from the rule it tests, or an earlier check could answer in place
// of the intended one. The entry with two broken steps differs on purpose: it pins that the first
// one in program order is reported.
std::vector<Refusal> refusals() {
  // With its routine erased this step reports a missing runtime symbol, not the "tile 5 references
  // missing kernel symbol" text that an ordinary kernel gets.
  const auto one_halfword = ComputeStep{"static_copy_u16", {TileAddress::absolute(0x60000)}, {1},
                                        TileAddress::absolute(0x61000)};
  // An absolute base needs no repeat pointer, so the conflict with `preserve_bases` is all that is
  // wrong here.
  ExchangeStep relocated_preserving = sending();
  relocated_preserving.relocated_base = TileAddress::absolute(0x60000);
  relocated_preserving.preserve_bases = true;
  ExchangeStep relocated_outside = sending();
  relocated_outside.relocated_base = TileAddress::relative(0, 0);
  // Goes into a repeat with one pointer, where index 1 is the first out of range.
  ExchangeStep relocated_beyond = sending();
  relocated_beyond.relocated_base = TileAddress::relative(1, 0);
  // Both lists are empty and thus equally long, so a comparison of their lengths alone would
  // accept this patch.
  ExchangeStep empty_setup = sending();
  empty_setup.setup = ExchangeSetupPatch{{}, 0x5C810, {}, 0x5C814};
  ExchangeStep uneven_setup = sending();
  uneven_setup.setup = ExchangeSetupPatch{{4}, 0x5C810, {1, 2}, 0x5C814};
  // Patches word 0. It serves once outside a repeat, and twice in the same row to give two patches
  // of one word.
  const ExchangePatch arithmetic{0, ExchangePatch::Arithmetic{1, 1}};
  // Same address and length as sending(), with another first word. Only the contents tell the two
  // rows apart, and that is what makes them a conflict; equal rows may share an address.
  ExchangeStep other_row = sending();
  other_row.words = {0x78000010, kReturn};

  const std::string invalid = "invalid tile program: ";
  return {
      // 1. Row boundaries.
      {"an empty row", {wrap(row({}, false))}, true, "exchange phase has an invalid boundary or timed program"},
      {"an unaligned row", {wrap(row({kReturn}, false, false, 0x5C802))}, true,
       "exchange phase has an invalid boundary or timed program"},
      {"a row without its Return", {wrap(row({0x78000008}, false))}, true,
       "exchange phase has an invalid boundary or timed program"},
      {"a Sync 3 first word without leading_sync", {wrap(row({kSync3, 0x78000008, kReturn}, true))}, true,
       "exchange phase has an invalid boundary or timed program"},
      {"leading_sync without the Sync 3", {wrap(row({0x78000008, kReturn}, true, true))}, true,
       "exchange phase has an invalid boundary or timed program"},
      {"a second Sync 3", {wrap(row({kSync3, 0x78000008, kSync3, kReturn}, true, true))}, true,
       "exchange phase has an invalid boundary or timed program"},
      {"an idle marker in the row", {wrap(row({0x40C00000, kReturn}, true))}, true,
       "exchange phase has an invalid boundary or timed program"},
      // 2. Participation.
      {"[Return] marked active", {wrap(row({kReturn}, true))}, true,
       "exchange participation does not match timed program"},
      {"[Sync 3, Return] marked active", {wrap(row({kSync3, kReturn}, true, true))}, true,
       "exchange participation does not match timed program"},
      {"a timed row marked inactive", {wrap(row({kSync3, 0x78000008, kReturn}, false, true))}, true,
       "exchange participation does not match timed program"},
      // 3. Base relocation.
      {"a relocated base with preserve_bases", {wrap(relocated_preserving)}, true,
       "exchange base relocation conflicts with preserved bases"},
      {"a relative base outside a repeat", {wrap(relocated_outside)}, true,
       "compute address refers to an unavailable repeat pointer"},
      {"a relative base past the repeat's pointers", {repeat_of({wrap(relocated_beyond)})}, true,
       "compute address refers to an unavailable repeat pointer"},
      // 4. Setup patches.
      {"a setup patch without offsets", {wrap(empty_setup)}, true, "exchange setup patch has an invalid shape"},
      {"a setup patch with more values than offsets", {wrap(uneven_setup)}, true,
       "exchange setup patch has an invalid shape"},
      // 5. Repeat patches.
      {"patches outside a repeat", {wrap(patched({arithmetic}))}, true, "exchange patch has invalid shape or address"},
      {"a patch past the row", {repeat_of({wrap(patched({ExchangePatch{2, ExchangePatch::Arithmetic{1, 1}}}))})},
       true, "exchange patch has invalid shape or address"},
      {"two patches of one word", {repeat_of({wrap(patched({arithmetic, arithmetic}))})}, true,
       "exchange patch has invalid shape or address"},
      {"a Table patch with the wrong count",
       {repeat_of({wrap(patched({ExchangePatch{0, ExchangePatch::Table{{1, 2, 3}, 0x5C810}}}))}, 2)}, true,
       "exchange patch has invalid shape or address"},
      {"an unaligned Table patch",
       {repeat_of({wrap(patched({ExchangePatch{0, ExchangePatch::Table{{1, 2}, 0x5C812}}}))}, 2)}, true,
       "exchange patch has invalid shape or address"},
      // 6. Compute steps.
      {"an empty symbol", {wrap(kernel({TileAddress::absolute(0x60000)}, {}, TileAddress::absolute(0x61000), ""))},
       true, "compute symbol is empty"},
      {"eight input registers",
       {wrap(kernel({TileAddress::absolute(0x60000), TileAddress::absolute(0x60100)}, {1, 2, 3, 4, 5, 6}))}, true,
       "kernel add_f16 needs 8 input/argument registers; 1..=7 are supported"},
      {"no input registers", {wrap(kernel({}))}, true,
       "kernel add_f16 needs 0 input/argument registers; 1..=7 are supported"},
      {"a Relative operand whose pointer equals the pointer count",
       {repeat_of({wrap(kernel({TileAddress::relative(1, 0)}))})}, true,
       "compute address refers to an unavailable repeat pointer"},
      {"a Relative output outside a repeat",
       {wrap(kernel({TileAddress::absolute(0x60000)}, {}, TileAddress::relative(0, 0)))}, true,
       "compute address refers to an unavailable repeat pointer"},
      // 7. Repeats.
      {"a repeat in a repeat", {repeat_of({repeat_of({})})}, true, "nested finalized repeats are not yet supported"},
      {"a repeat count of 0", {repeat_of({}, 0)}, true, "repeat count must be nonzero"},
      {"an invalid body step", {repeat_of({wrap(kernel({}, {}, TileAddress::absolute(0), ""))})}, true,
       "compute symbol is empty"},
      // 8. Checkpoints.
      {"a breakpoint of 2", {wrap(CheckpointStep{1, 2})}, true, "checkpoint breakpoint must be zero or one"},
      {"the first broken step decides", {wrap(CheckpointStep{1, 2}), repeat_of({}, 0)}, true,
       "checkpoint breakpoint must be zero or one"},

      // Emission's own refusals.
      {"no invocations", {}, false, "invocation count must be nonzero",
       [](auto&, HostProgram&, EmitOptions& o) { o.invocations = 0; }},
      {"no completion routine", {}, false, "missing runtime symbol tarnwick_static_complete",
       [](auto& s, HostProgram&, EmitOptions&) { s.erase("tarnwick_static_complete"); }},
      {"a kernel the link lacks", {wrap(kernel({TileAddress::absolute(0x60000)}, {}, TileAddress::absolute(0x61000),
                                               "gelu_f16"))},
       false, "tile 5 references missing kernel symbol gelu_f16"},
      {"a copy table without its routine", {wrap(one_halfword)}, false, "missing runtime symbol static_copy_u16",
       [](auto& s, HostProgram&, EmitOptions&) { s.erase("static_copy_u16"); }},
      {"an active exchange without the barrier", {repeat_of({wrap(sending())})}, false,
       "missing runtime symbol tarnwick_static_worker_barrier",
       [](auto& s, HostProgram&, EmitOptions&) { s.erase("tarnwick_static_worker_barrier"); }},
      {"a sample without its routine", {}, false, "missing runtime symbol tarnwick_static_sample_cycle",
       [](auto& s, HostProgram&, EmitOptions& o) {
         // The two changes belong together: the end cycle address gives emission a sample to take,
         // and the erased routine is the one it needs for that.
         s.erase("tarnwick_static_sample_cycle");
         o.end_cycle = 0x58008;
       }},
      {"idle host phases without their routine", {}, false, "missing runtime symbol tarnwick_static_repeat_call",
       [](auto& s, HostProgram& h, EmitOptions&) {
         // Even an idle phase without a run table makes emission look up this routine, so the gap
         // is noticed although the program has no steps.
         s.erase("tarnwick_static_repeat_call");
         h.outputs = {HostPhaseCall{std::nullopt, 0x5B000, false}};
       }},
      {"an active host phase without a run table", {}, false, "active host phase has no run table",
       [](auto&, HostProgram& h, EmitOptions&) { h.inputs = {HostPhaseCall{std::nullopt, 0x5B010, true}}; }},
      {"different exchange rows share an address", {wrap(sending()), wrap(other_row)}, false,
       "different exchange rows share an address"},
      {"a table over another row", {repeat_of({wrap(patched({ExchangePatch{0, ExchangePatch::Table{{1, 2}, 0x5C800}}}))})},
       false, "different exchange rows share an address"},
  };
}

// Each entry goes through emission and through validation alone. Structural refusals must give the
// same error from both, while the others must pass validation, which pins where one check ends and
// the other begins.
TEST(EmitValidation, RefusalsWithTheirTexts) {
  for (const Refusal& c : refusals()) {
    // Built anew for each entry, because `change` edits these objects in place and an erased
    // symbol would stay missing for the entries that follow.
    auto symbols = emit_test::routine_symbols();
    HostProgram host;
    // Zero invocations is itself a refusal, so the baseline uses 1.
    EmitOptions options{std::nullopt, std::nullopt, emit_test::kCodeBase, 1};
    if (c.change) c.change(symbols, host, options);
    // Tile number 5 appears in the missing kernel text, so the two have to change together.
    const TileProgram program{c.steps, 5};

    const auto emitted = emit::emit(program, symbols, host, options);
    ASSERT_FALSE(emitted) << c.name;
    EXPECT_EQ(emitted.error(), CodegenError::invalid(c.message)) << c.name;
    EXPECT_EQ(emitted.error().message(), std::string("invalid tile program: ") + c.message) << c.name;
    // These errors wrap nothing, unlike exchange errors, which carry the encoder's error as their
    // source.
    EXPECT_FALSE(emitted.error().source()) << c.name;

    const auto validated = emit::validate_steps(program.steps);
    if (c.structural) {
      ASSERT_FALSE(validated) << c.name;
      EXPECT_EQ(validated.error(), CodegenError::invalid(c.message)) << c.name;
    } else {
      EXPECT_TRUE(validated) << c.name << ": " << validated.error().message();
    }
  }
}

// The counterpart of the refusals: shapes at the accepted edge of a rule, so a check that is one
// too strict fails here. A row of just Return, with or without the leading Sync 3, is valid as
// long as it is not marked active.
TEST(EmitValidation, BoundaryShapesThatPass) {
  ExchangeStep leading = row({kSync3, kReturn}, false, true, 0x5C840);
  ExchangeStep a6 = row({kSync3, 0x78000008, kReturn}, true, true, 0x5C808);
  a6.control_a6 = 0;
  // The addresses keep rows and table apart, since different words at one address are refused. The
  // three words at 0x5C808 end at 0x5C814, the two at 0x5C818 end at 0x5C820, and the table starts
  // right there. It holds two values for a repeat count of 2, and the second patch hits the last
  // word of its row.
  const std::vector<TileStep> steps{
      wrap(row({kReturn}, false)), wrap(leading), wrap(a6),
      // Seven registers, relative addresses on the last pointer.
      repeat_of({wrap(kernel({TileAddress::relative(1, 4)}, {1, 2, 3, 4, 5, 6}, TileAddress::relative(1, 0))),
                 wrap(patched({ExchangePatch{0, ExchangePatch::Table{{1, 2}, 0x5C820}},
                               ExchangePatch{1, ExchangePatch::Arithmetic{0, 0}}},
                              0x5C818))},
                2, 2),
      wrap(CheckpointStep{1, 1})};
  // Checked by itself as well, so that a wrong refusal can be placed in validation or in emission
  // proper.
  EXPECT_TRUE(emit::validate_steps(steps));
  const auto emitted = emit::emit(TileProgram{steps, 5}, emit_test::routine_symbols(), HostProgram{},
                                  EmitOptions{std::nullopt, std::nullopt, emit_test::kCodeBase, 1});
  ASSERT_TRUE(emitted) << emitted.error().message();
  // The Return row at 0x5C800 is called twice and reported once.
  ASSERT_FALSE(emitted->rows.empty());
  EXPECT_EQ(emitted->rows.front(), (PlacedExchangeRow{{kReturn}, 0x5C800}));
}

// Steps inside and outside a repeat use the same placed row. Sharing works because the words
// match, and the result lists the row once for its address, not once per step.
TEST(EmitValidation, IdenticalRowsAtOneAddressAreReportedOnce) {
  const std::vector<TileStep> steps{wrap(sending()), repeat_of({wrap(sending())}), wrap(sending())};
  const auto emitted = emit::emit(TileProgram{steps, 5}, emit_test::routine_symbols(), HostProgram{},
                                  EmitOptions{std::nullopt, std::nullopt, emit_test::kCodeBase, 1});
  ASSERT_TRUE(emitted) << emitted.error().message();
  EXPECT_EQ(emitted->rows, (std::vector<PlacedExchangeRow>{{{0x78000008, kReturn}, 0x5C800}}));
}

// Operands out of their instruction's range, reported as the exchange
// encoder's schedule error with the instruction's label.
TEST(EmitValidation, OperandRangeFailures) {
  // These programs fail while an instruction is being encoded, so the error is of the Exchange
  // kind and `label` names the instruction whose operand did not fit. `code_base` is part of the
  // case because some operands depend on where the code lands.
  struct Case {
    const char* name;
    std::vector<TileStep> steps;
    std::uint32_t code_base;
    const char* label;
  };
  RepeatStep wide_frame{std::vector<std::pair<std::uint32_t, std::uint32_t>>(0x2000, {0x60000, 4}), {}, 2};
  // 0x1000 pointers need 4 × 0x1001 = 0x4004 bytes, well inside the frame limit, so the
  // reservation succeeds and the slot number is what fails. One word precedes the pointers, which
  // puts pointer i in slot i + 1.
  RepeatStep far_slots{std::vector<std::pair<std::uint32_t, std::uint32_t>>(0x1000, {0x60000, 4}), {}, 2};
  // The first address that no longer fits a call; 0x1FFFFC is the last that does.
  ExchangeStep far_row = sending(0x200000);
  // Base 0x1FFFF0 leaves room for four words below 0x200000, and 0xFFFC0 for sixteen below
  // 0x100000. Both rely on the length of the emitted code, so a change in that length can move the
  // operand back into range or make another one fail first.
  const std::vector<Case> cases{
      // 4 × (1 + 0x2000) bytes, aligned to 0x8008: beyond a signed 16-bit frame.
      {"a frame beyond 0x8000 bytes", {wrap(wide_frame)}, emit_test::kCodeBase, "add immediate operand"},
      // Pointer 0xFFF would be frame slot 4096.
      {"a pointer slot beyond 4095", {wrap(far_slots)}, emit_test::kCodeBase, "st32 operand"},
      {"a row beyond call range", {wrap(far_row)}, emit_test::kCodeBase, "call operand"},
      // The loop exit lies past 0x200000.
      {"a loop exit beyond branch range", {repeat_of({})}, 0x1FFFF0, "brz operand"},
      // The patch list lands at 0x100000 and beyond, out of a setzi's reach.
      {"a data block beyond one-word setzi reach",
       {repeat_of({wrap(patched({ExchangePatch{0, ExchangePatch::Arithmetic{1, 1}}}))})}, 0xFFFC0, "setzi operand"},
  };
  for (const Case& c : cases) {
    const auto emitted = emit::emit(TileProgram{c.steps, 5}, emit_test::routine_symbols(), HostProgram{},
                                    EmitOptions{std::nullopt, std::nullopt, c.code_base, 1});
    ASSERT_FALSE(emitted) << c.name;
    EXPECT_TRUE(std::holds_alternative<CodegenError::Exchange>(emitted.error().value)) << c.name;
    EXPECT_EQ(emitted.error().message(),
              std::string("exchange encoding failed: exchange schedule is not encodable: ") + c.label)
        << c.name;
  }
}

}  // namespace emit_validation_test
