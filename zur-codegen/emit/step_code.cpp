/*
 * Turns a list of tile steps into words appended to the emission's code, in list order, stopping
 * at the first error. emit_steps groups neighbouring halfword copies into runs that share one call
 * and hands every other step singly to emit_step, which picks the emitter by step kind and places
 * the cycle samples around it. After a failure the words already appended stay in place, so the
 * emission is then incomplete.
 */
#include "zur-codegen/emit/step_code.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "zur-codegen/emit/cycle_sample.hpp"
#include "zur-codegen/emit/exchange_step_code.hpp"
#include "zur-codegen/emit/instruction_words.hpp"
#include "zur-codegen/emit/load_tile_address.hpp"
#include "zur-codegen/emit/repeat_step_code.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::emit {
namespace {

// Has to stay equal to the name listed for RuntimeRoutine::CopyU16, since steps matched by this
// string are emitted as calls to that routine.
const std::string kHalfwordCopySymbol = "static_copy_u16";

// A copy of one halfword between fixed addresses, which a table-form copy
// call can take as one inline pair.
bool is_halfword_pair_copy(const tile::TileStep& step) {
  const auto* compute = std::get_if<tile::ComputeStep>(&step.value);
  // These tests are what lets emit_halfword_copy_table unwrap the step and both addresses without
  // checking. A relative address has no constant to place inline, and a copy whose argument is 2
  // does not fit the one-halfword form, so both fall back to emit_compute_call.
  return compute != nullptr && compute->symbol == kHalfwordCopySymbol && compute->operands.size() == 1 &&
         std::holds_alternative<tile::TileAddress::Absolute>(compute->operands[0].value) &&
         std::holds_alternative<tile::TileAddress::Absolute>(compute->output.value) && compute->arguments.size() == 1 &&
         compute->arguments[0] == 1;
}

// std::get throws on another kind of address, so call this only for steps that passed
// is_halfword_pair_copy.
std::uint32_t absolute_of(const tile::TileAddress& address) { return std::get<tile::TileAddress::Absolute>(address.value).address; }

std::expected<void, CodegenError> sample_if_set(Emission& emission, const std::optional<std::uint32_t>& sample,
                                                const StepContext& context) {
  if (!sample) return {};
  return emit_cycle_sample(emission, *sample, context.sample_flag_slot);
}

// One call of the halfword copy with its pairs inline after the call word;
// the routine returns past them.
std::expected<void, CodegenError> emit_halfword_copy_table(Emission& emission, std::span<const tile::TileStep> run,
                                                           const StepContext& context) {
  // Only the first copy's start sample and the last copy's end sample are emitted. That loses
  // none, because emit_steps ends a run wherever a sample lies between two copies. The run must
  // not be empty.
  if (auto r = sample_if_set(emission, run.front().start_sample, context); !r) return r;
  const auto pairs = zur_common::checked_cast<std::uint32_t>(run.size());
  if (!pairs) return std::unexpected(CodegenError::invalid("halfword copy table is too large"));
  if (auto r = emission.code.setzi(4, *pairs); !r) return r;
  if (auto r = emission.call_routine(RuntimeRoutine::CopyU16); !r) return r;
  // Taken after the call word, so the range covers the pairs alone. With 10 words emitted so far
  // and a run of 3 copies, begin is 10 and end is 16, one past the last destination.
  const auto begin = zur_common::checked_cast<std::uint32_t>(emission.code.words.size());
  for (const tile::TileStep& step : run) {
    const auto& copy = std::get<tile::ComputeStep>(step.value);
    emission.code.words.push_back(absolute_of(copy.operands[0]));
    emission.code.words.push_back(absolute_of(copy.output));
  }
  const auto end = zur_common::checked_cast<std::uint32_t>(emission.code.words.size());
  if (!begin || !end) return std::unexpected(CodegenError::invalid("generated code exceeds u32"));
  // Marks the pairs as data, since they are plain addresses sitting among instruction words.
  emission.inline_data.push_back(WordRange{*begin, *end});
  return sample_if_set(emission, run.back().end_sample, context);
}

// output in r2, operand k in r(3 + k), argument j after the operands.
std::expected<void, CodegenError> emit_compute_call(Emission& emission, const tile::ComputeStep& step,
                                                    const StepContext& context) {
  if (auto r = load_tile_address(emission, context, 2, step.output); !r) return r;
  // Operands and arguments share one running register number: two operands and one argument land
  // in r3, r4 and r5. The limit of seven in validate_steps keeps the last one at r9 or below.
  std::uint8_t reg = 3;
  for (const tile::TileAddress& operand : step.operands) {
    if (auto r = load_tile_address(emission, context, reg++, operand); !r) return r;
  }
  for (const std::uint32_t argument : step.arguments) {
    if (auto r = emission.code.setzi(reg++, argument); !r) return r;
  }
  const auto symbol = emission.symbols.find(step.symbol);
  if (symbol == emission.symbols.end()) {
    return std::unexpected(CodegenError::invalid(
        fmt::format("tile {} references missing kernel symbol {}", emission.tile, step.symbol)));
  }
  return emission.code.push(call_word(CallForm::Field10, symbol->second));
}

std::expected<void, CodegenError> emit_step(Emission& emission, const tile::TileStep& step, const StepContext& context) {
  // A checkpoint is a single word and returns ahead of the sampling below, so samples set on such
  // a step emit nothing.
  if (const auto* checkpoint = std::get_if<tile::CheckpointStep>(&step.value)) {
    emission.code.words.push_back(checkpoint_word(checkpoint->breakpoint != 0));
    return {};
  }
  if (auto r = sample_if_set(emission, step.start_sample, context); !r) return r;
  std::expected<void, CodegenError> body;
  if (const auto* compute = std::get_if<tile::ComputeStep>(&step.value)) {
    body = emit_compute_call(emission, *compute, context);
  } else if (const auto* exchange = std::get_if<tile::ExchangeStep>(&step.value)) {
    body = emit_exchange_step(emission, *exchange, context);
  } else {
    // The last kind is taken without a test, so a new kind of step needs its own branch above or
    // std::get throws here. The samples around this call frame the whole repeat, not one
    // iteration.
    body = emit_repeat_step(emission, std::get<tile::RepeatStep>(step.value));
  }
  if (!body) return body;
  return sample_if_set(emission, step.end_sample, context);
}

}  // namespace

std::expected<void, CodegenError> emit_steps(Emission& emission, std::span<const tile::TileStep> steps,
                                             const StepContext& context) {
  for (std::size_t first = 0; first < steps.size();) {
    if (!is_halfword_pair_copy(steps[first])) {
      if (auto r = emit_step(emission, steps[first], context); !r) return r;
      ++first;
      continue;
    }
    // The run continues while no sample falls between two of its copies.
    std::size_t end = first + 1;
    // If copies A, B and C follow each other and B has an end sample, the run stops after B and C
    // starts a new one. A lone copy also uses the table form, with a pair count of 1.
    while (end < steps.size() && is_halfword_pair_copy(steps[end]) && !steps[end - 1].end_sample &&
           !steps[end].start_sample) {
      ++end;
    }
    if (auto r = emit_halfword_copy_table(emission, steps.subspan(first, end - first), context); !r) return r;
    first = end;
  }
  return {};
}

}  // namespace zur_codegen::emit
