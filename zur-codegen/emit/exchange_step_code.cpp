/*
 * Generates the words that prepare, synchronise and call one exchange row. The order in
 * emit_exchange_step matters: the row in memory is patched first, then the control registers are
 * written, then the tile joins or sits out the exchange, and last the row is called. Patch lists
 * are queued in the emission as data blocks whose addresses are known only in finish_emission,
 * while rows, setup lists and tables are recorded at addresses the step already fixes.
 */
#include "zur-codegen/emit/exchange_step_code.hpp"

#include <cstdint>
#include <variant>
#include <vector>

#include "zur-codegen/emit/instruction_words.hpp"
#include "zur-codegen/emit/load_tile_address.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::emit {
namespace {

// Passes the row in r2, the offsets in r3, the values in r4 and the number of values in r5. It
// dereferences step.setup, so the caller must have checked that there is one.
std::expected<void, CodegenError> emit_setup_patch(Emission& emission, const tile::ExchangeStep& step) {
  const tile::ExchangeSetupPatch& setup = *step.setup;
  const auto values = zur_common::checked_cast<std::uint32_t>(setup.values.size());
  if (!values) return std::unexpected(CodegenError::invalid("exchange setup patch is too large"));
  if (auto r = emission.code.setzi(2, step.address); !r) return r;
  if (auto r = emission.code.setzi(3, setup.offsets_address); !r) return r;
  if (auto r = emission.code.setzi(4, setup.values_address); !r) return r;
  if (auto r = emission.code.setzi(5, *values); !r) return r;
  return emission.call_routine(RuntimeRoutine::PatchRow);
}

// The list's address reaches r2 through a placeholder setzi that is filled
// in once the list is placed after the code; r3 is the entry count.
std::expected<void, CodegenError> emit_patch_list(Emission& emission, std::vector<std::uint32_t> words,
                                                  std::size_t words_per_entry, RuntimeRoutine routine) {
  // An empty list emits no call, so a step with only table patches never calls the arithmetic
  // routine.
  if (words.empty()) return {};
  // Counted before the words are moved into the block. Six words at three per entry give 2
  // entries.
  const auto entries = zur_common::checked_cast<std::uint32_t>(words.size() / words_per_entry);
  if (!entries) return std::unexpected(CodegenError::invalid("too many exchange patches"));
  // The index is taken before the push, so it names the setzi itself. Exactly one word is
  // reserved, because place_data_blocks overwrites only that word; register 2 with immediate 0 is
  // in range, so the result can be dereferenced unchecked.
  emission.blocks.push_back(PendingDataBlock{emission.code.words.size(), 2, std::move(words)});
  emission.code.words.push_back(*setzi_word(2, 0));
  if (auto r = emission.code.setzi(3, *entries); !r) return r;
  return emission.call_routine(routine);
}

// r4 = the remaining iterations (frame slot 0), r5 = the repeat count; the
// runtime derives the iteration from the two.
std::expected<void, CodegenError> emit_repeat_patches(Emission& emission, const tile::ExchangeStep& step,
                                                      const StepContext& context) {
  // Loaded once for both routines, so the second call relies on the first leaving r4 and r5
  // unchanged.
  if (auto r = emission.code.push(load_slot_word(4, 0)); !r) return r;
  if (auto r = emission.code.setzi(5, context.count); !r) return r;
  std::vector<std::uint32_t> tables;
  std::vector<std::uint32_t> arithmetic;
  for (const tile::ExchangePatch& patch : step.patches) {
    // patch.word counts words from the start of the row. The bound keeps the byte offset within 32
    // bits, as 0x3FFFFFFF * 4 is 0xFFFFFFFC. Word 3 of a row at 0x50000 gives the address 0x5000C.
    const auto offset = patch.word <= 0x3FFFFFFF ? std::optional<std::uint32_t>(patch.word * 4) : std::nullopt;
    const auto word_address = offset ? zur_common::checked_add(step.address, *offset) : std::nullopt;
    if (!word_address) return std::unexpected(CodegenError::invalid("exchange patch address overflow"));
    if (const auto* table = std::get_if<tile::ExchangePatch::Table>(&patch.value)) {
      // A table patch takes two words and an arithmetic patch three. These sizes must match the
      // entry sizes passed to emit_patch_list below.
      tables.insert(tables.end(), {*word_address, table->address});
    } else {
      const auto& steps = std::get<tile::ExchangePatch::Arithmetic>(patch.value);
      arithmetic.insert(arithmetic.end(), {*word_address, steps.start, steps.step});
    }
  }
  if (auto r = emit_patch_list(emission, std::move(tables), 2, RuntimeRoutine::PatchRepeatTables); !r) return r;
  return emit_patch_list(emission, std::move(arithmetic), 3, RuntimeRoutine::PatchRepeatArithmetic);
}

// The value goes through r8 because control_write_word encodes that register as its source, so
// each call overwrites r8.
std::expected<void, CodegenError> write_control(Emission& emission, std::uint32_t value, ControlRegister reg) {
  if (auto r = emission.code.setzi(8, value); !r) return r;
  emission.code.words.push_back(control_write_word(reg));
  return {};
}

// With preserve_bases, A4 and A7 stay untouched, while the others are still written when the step
// gives them. A zero control_a3 means no write, whereas A0 and A1 are optional and can therefore
// be set to zero explicitly.
std::expected<void, CodegenError> emit_control_registers(Emission& emission, const tile::ExchangeStep& step,
                                                         const StepContext& context) {
  if (!step.preserve_bases) {
    if (auto r = write_control(emission, step.base_value, ControlRegister::A4); !r) return r;
  }
  if (step.control_a0) {
    if (auto r = write_control(emission, *step.control_a0, ControlRegister::A0); !r) return r;
  }
  if (step.control_a3 != 0) {
    if (auto r = write_control(emission, step.control_a3, ControlRegister::A3); !r) return r;
  }
  if (step.control_a1) {
    if (auto r = write_control(emission, *step.control_a1, ControlRegister::A1); !r) return r;
  }
  if (step.preserve_bases) return {};
  // Without a relocated base A7 is still cleared, so a value from an earlier exchange does not
  // carry over.
  if (!step.relocated_base) {
    emission.code.words.push_back(kZeroA7Word);
    return {};
  }
  // write_control takes only a constant, but this address may depend on a repeat pointer in the
  // frame, so it is loaded into r8 separately.
  if (auto r = load_tile_address(emission, context, 8, *step.relocated_base); !r) return r;
  emission.code.words.push_back(control_write_word(ControlRegister::A7));
  return {};
}

// An idle tile gets no barrier call and no A6 write, yet emit_exchange_step still calls its row
// afterwards.
std::expected<void, CodegenError> emit_participation(Emission& emission, const tile::ExchangeStep& step) {
  if (!step.active) {
    emission.code.words.insert(emission.code.words.end(), {kIdleMarkerWord, kSync1Word});
    return {};
  }
  ZUR_ASSERT(emission.worker_barrier.has_value(), "the worker barrier is looked up before active exchanges");
  if (auto r = emission.code.push(call_word(CallForm::Field7, *emission.worker_barrier)); !r) return r;
  // A given A6 value always wins. Otherwise A6 becomes 1 only when the Sync 3 is emitted below;
  // with leading_sync and no value it is left as it stands.
  if (step.control_a6) {
    if (auto r = write_control(emission, *step.control_a6, ControlRegister::A6); !r) return r;
  } else if (!step.leading_sync) {
    if (auto r = write_control(emission, 1, ControlRegister::A6); !r) return r;
  }
  if (!step.leading_sync) emission.code.words.push_back(kSync3Word);
  return {};
}

// A row used by several steps is recorded each time; collect_rows later drops equal copies and
// refuses differing ones. Arithmetic patches have no table and add no row.
void record_rows(Emission& emission, const tile::ExchangeStep& step) {
  emission.rows.push_back(tile::PlacedExchangeRow{step.words, step.address});
  if (step.setup) {
    emission.rows.push_back(tile::PlacedExchangeRow{step.setup->offsets, step.setup->offsets_address});
    emission.rows.push_back(tile::PlacedExchangeRow{step.setup->values, step.setup->values_address});
  }
  for (const tile::ExchangePatch& patch : step.patches) {
    if (const auto* table = std::get_if<tile::ExchangePatch::Table>(&patch.value)) {
      emission.rows.push_back(tile::PlacedExchangeRow{table->values, table->address});
    }
  }
}

}  // namespace

std::expected<void, CodegenError> emit_exchange_step(Emission& emission, const tile::ExchangeStep& step,
                                                     const StepContext& context) {
  if (step.setup) {
    if (auto r = emit_setup_patch(emission, step); !r) return r;
  }
  if (!step.patches.empty()) {
    if (auto r = emit_repeat_patches(emission, step, context); !r) return r;
  }
  if (auto r = emit_control_registers(emission, step, context); !r) return r;
  if (auto r = emit_participation(emission, step); !r) return r;
  if (auto r = emission.code.push(call_word(CallForm::Field10, step.address)); !r) return r;
  record_rows(emission, step);
  return {};
}

}  // namespace zur_codegen::emit
