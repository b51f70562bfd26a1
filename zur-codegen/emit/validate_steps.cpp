/*
 * Walks the steps in order, descends into repeat bodies and returns the first broken rule without
 * changing anything. What a step may use depends on where it stands, and ValidationContext carries
 * that down: the top level starts with a default context that grants no pointers and no patches,
 * and validate_repeat builds a fresh one for its body.
 */
#include "zur-codegen/emit/validate_steps.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "zur-codegen/emit/instruction_words.hpp"

namespace zur_codegen::emit {
namespace {

// Operand and argument registers 3 to 9.
constexpr std::size_t kMaxComputeRegisters = 7;

// The count is the enclosing repeat's number of iterations, against which patch tables are
// measured; it stays 0 at the top level.
struct ValidationContext {
  bool in_repeat = false;
  std::size_t pointers = 0;
  bool patches_allowed = false;
  std::uint32_t count = 0;
};

std::unexpected<CodegenError> refuse_program(std::string reason) {
  return std::unexpected(CodegenError::invalid(std::move(reason)));
}

// A repeat pointer a relative address may name.
bool pointer_available(const tile::TileAddress& address, const ValidationContext& context) {
  // An address that is not relative passes anywhere. Pointer numbers start at zero, so a repeat
  // with two pointers accepts 0 and 1 and refuses 2.
  const auto* relative = std::get_if<tile::TileAddress::Relative>(&address.value);
  return relative == nullptr || (context.in_repeat && relative->pointer < context.pointers);
}

// Declared ahead because validate_repeat calls it for the body while it reaches validate_repeat
// through validate_step.
std::expected<void, CodegenError> validate_list(std::span<const tile::TileStep> steps, const ValidationContext& context);

std::expected<void, CodegenError> validate_exchange(const tile::ExchangeStep& step, const ValidationContext& context) {
  const auto& words = step.words;
  const bool starts_with_sync = !words.empty() && words.front() == kSync3Word;
  // The emptiness test comes first so that back() is not called on an empty row. The sync flag
  // must agree with the first word in both directions.
  bool boundary_ok = !words.empty() && step.address % 4 == 0 && words.back() == kReturnWord &&
                     starts_with_sync == step.leading_sync;
  // Skips only a sync in first place; an idle marker or a sync at any later position refuses the
  // row.
  for (std::size_t k = starts_with_sync ? 1 : 0; boundary_ok && k < words.size(); ++k) {
    boundary_ok = words[k] != kIdleMarkerWord && words[k] != kSync3Word;
  }
  if (!boundary_ok) return refuse_program("exchange phase has an invalid boundary or timed program");

  // A row counts as active when it holds more than its return word and optional sync. Sync and
  // return alone make 2 > 2, which is false, so the step must be inactive; one word between them
  // makes 3 > 2 and it must be active.
  if (step.active != (words.size() > 1 + (starts_with_sync ? 1u : 0u))) {
    return refuse_program("exchange participation does not match timed program");
  }

  if (step.relocated_base) {
    if (step.preserve_bases) return refuse_program("exchange base relocation conflicts with preserved bases");
    if (!pointer_available(*step.relocated_base, context)) {
      return refuse_program("compute address refers to an unavailable repeat pointer");
    }
  }

  // Offsets and values are matched by position, so both lists need the same nonzero length.
  if (step.setup && (step.setup->offsets.empty() || step.setup->offsets.size() != step.setup->values.size())) {
    return refuse_program("exchange setup patch has an invalid shape");
  }

  for (std::size_t i = 0; i < step.patches.size(); ++i) {
    const tile::ExchangePatch& patch = step.patches[i];
    bool shape_ok = context.patches_allowed && patch.word < words.size();
    // Compares with the earlier patches, so that no two patches of a step target the same word. At
    // the top level shape_ok is already false, and any patch is refused.
    for (std::size_t j = 0; shape_ok && j < i; ++j) shape_ok = step.patches[j].word != patch.word;
    if (const auto* table = std::get_if<tile::ExchangePatch::Table>(&patch.value); shape_ok && table != nullptr) {
      // A table supplies one value per iteration: a repeat of 5 needs exactly 5 values. Patches of
      // another form skip this test.
      shape_ok = table->values.size() == context.count && table->address % 4 == 0;
    }
    if (!shape_ok) return refuse_program("exchange patch has invalid shape or address");
  }
  return {};
}

std::expected<void, CodegenError> validate_compute(const tile::ComputeStep& step, const ValidationContext& context) {
  if (step.symbol.empty()) return refuse_program("compute symbol is empty");
  const std::size_t registers = step.operands.size() + step.arguments.size();
  // The output is not counted because it travels in r2. Four operands and three arguments just
  // fit; a step with neither is refused as well.
  if (registers < 1 || registers > kMaxComputeRegisters) {
    return refuse_program(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported", step.symbol,
                              registers, kMaxComputeRegisters));
  }
  bool available = pointer_available(step.output, context);
  for (const tile::TileAddress& operand : step.operands) available = available && pointer_available(operand, context);
  if (!available) return refuse_program("compute address refers to an unavailable repeat pointer");
  return {};
}

std::expected<void, CodegenError> validate_repeat(const tile::RepeatStep& step, const ValidationContext& context) {
  if (context.in_repeat) return refuse_program("nested finalized repeats are not yet supported");
  // Tested before the body, so a zero count is reported ahead of any fault inside it.
  if (step.count == 0) return refuse_program("repeat count must be nonzero");
  // The body is checked once, whatever the count. Setting in_repeat here is what makes a repeat
  // inside it fail.
  return validate_list(step.body, ValidationContext{true, step.pointers.size(), true, step.count});
}

std::expected<void, CodegenError> validate_step(const tile::TileStep& step, const ValidationContext& context) {
  if (const auto* exchange = std::get_if<tile::ExchangeStep>(&step.value)) return validate_exchange(*exchange, context);
  if (const auto* compute = std::get_if<tile::ComputeStep>(&step.value)) return validate_compute(*compute, context);
  if (const auto* repeat = std::get_if<tile::RepeatStep>(&step.value)) return validate_repeat(*repeat, context);
  // The remaining kind is unwrapped without a test, so a new kind of step needs a branch above.
  // emit_step only tells zero from nonzero, so larger values have to be caught here.
  if (std::get<tile::CheckpointStep>(step.value).breakpoint > 1) {
    return refuse_program("checkpoint breakpoint must be zero or one");
  }
  return {};
}

std::expected<void, CodegenError> validate_list(std::span<const tile::TileStep> steps, const ValidationContext& context) {
  for (const tile::TileStep& step : steps) {
    if (auto valid = validate_step(step, context); !valid) return valid;
  }
  return {};
}

}  // namespace

std::expected<void, CodegenError> validate_steps(std::span<const tile::TileStep> steps) {
  return validate_list(steps, ValidationContext{});
}

}  // namespace zur_codegen::emit
