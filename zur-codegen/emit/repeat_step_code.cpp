/*
 * Turns a repeat into a counted loop around one emitted copy of its body, with the loop state in a
 * stack frame of its own. The StepContext handed to emit_steps describes that frame, which is how
 * the body's steps find the pointers and the sample flag.
 */
#include "zur-codegen/emit/repeat_step_code.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zur-codegen/emit/instruction_words.hpp"
#include "zur-codegen/emit/step_code.hpp"

namespace zur_codegen::emit {
namespace {

constexpr std::size_t kMaxRepeatPointers = 0xFFFE;

bool has_samples(const tile::TileStep& step) { return step.start_sample.has_value() || step.end_sample.has_value(); }

std::expected<void, CodegenError> store_immediate(Emission& emission, std::uint32_t value, std::uint32_t slot) {
  if (auto r = emission.code.setzi(0, value); !r) return r;
  return emission.code.push(store_slot_word(slot));
}

}  // namespace

std::expected<void, CodegenError> emit_repeat_step(Emission& emission, const tile::RepeatStep& step) {
  const std::size_t pointers = step.pointers.size();
  if (pointers > kMaxRepeatPointers) return std::unexpected(CodegenError::invalid("too many repeat pointers"));
  // Looks only at the body's own steps; a nested repeat decides this again for its own body.
  const bool sampled = std::ranges::any_of(step.body, has_samples);
  // Slot 0: remaining iterations; slot i + 1: pointer i; slot P + 1: the
  // first-iteration flag of a sampled body.
  const auto slots = static_cast<std::uint32_t>(1 + pointers + (sampled ? 1 : 0));
  // Rounds up to a multiple of 8 bytes: two pointers without a flag take 3 slots, or 12 bytes, and
  // reserve 16.
  const std::uint32_t frame_bytes = (4 * slots + 7) & ~std::uint32_t{7};
  const std::uint32_t flag_slot = static_cast<std::uint32_t>(pointers) + 1;

  if (auto r = emission.code.push(reserve_frame_word(frame_bytes)); !r) return r;
  if (auto r = store_immediate(emission, step.count, 0); !r) return r;
  for (std::size_t i = 0; i < pointers; ++i) {
    if (auto r = store_immediate(emission, step.pointers[i].first, static_cast<std::uint32_t>(i) + 1); !r) return r;
  }
  if (sampled) {
    if (auto r = store_immediate(emission, 1, flag_slot); !r) return r;
  }

  // Taken after all slots are initialised, so jumping back keeps the advanced pointers and the
  // count.
  const auto loop_start = emission.next_address();
  if (!loop_start) return std::unexpected(loop_start.error());
  const StepContext body_context{true, pointers, step.count,
                                 sampled ? std::optional<std::uint32_t>(flag_slot) : std::nullopt};
  if (auto r = emit_steps(emission, step.body, body_context); !r) return r;

  // Advancing after the body lets the first pass see the start values. With first 0x60000 and
  // second 0x100, the third pass sees 0x60200.
  for (std::size_t i = 0; i < pointers; ++i) {
    const auto slot = static_cast<std::uint32_t>(i) + 1;
    if (auto r = emission.code.push(load_slot_word(0, slot)); !r) return r;
    if (auto r = emission.code.add_in_chunks(0, step.pointers[i].second); !r) return r;
    if (auto r = emission.code.push(store_slot_word(slot)); !r) return r;
  }
  // Later iterations skip the body's samples.
  if (sampled) {
    if (auto r = store_immediate(emission, 0, flag_slot); !r) return r;
  }

  // The count lives in slot 0, so the frame can be released only after the loop ends, by the same
  // size that was reserved.
  if (auto r = emission.count_down_and_loop(*loop_start); !r) return r;
  return emission.code.push(release_frame_word(frame_bytes));
}

}  // namespace zur_codegen::emit
