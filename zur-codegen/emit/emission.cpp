/*
 * Appends calls, forward branches and loop ends to a tile's code. A forward branch takes two
 * steps: branch_placeholder reserves the word, and patch_branch fills it in once the words to be
 * skipped have been pushed.
 */
#include "zur-codegen/emit/emission.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::emit {

std::expected<std::uint32_t, CodegenError> Emission::next_address() const {
  return TileCode::address(code.words.size(), code_base);
}

std::expected<void, CodegenError> Emission::call_routine(RuntimeRoutine routine) {
  const auto target = routine_address(symbols, routine);
  if (!target) return std::unexpected(target.error());
  const auto& entry = runtime_routine(routine);
  ZUR_ASSERT(entry.call.has_value(), "only called routines are called");
  return code.push(call_word(*entry.call, *target));
}

// The result is an index rather than a pointer, so it stays valid while the vector grows.
std::size_t Emission::branch_placeholder(BranchRegister reg) {
  code.words.push_back(*branch_if_zero_word(reg, 0));
  return code.words.size() - 1;
}

std::expected<void, CodegenError> Emission::patch_branch(std::size_t index, BranchRegister reg) {
  const auto exit = next_address();
  if (!exit) return std::unexpected(exit.error());
  const auto word = branch_if_zero_word(reg, *exit);
  if (!word) return std::unexpected(word.error());
  code.words[index] = *word;
  return {};
}

// The test follows the decrement: a slot starting at 3 jumps back at 2 and 1 and leaves at 0, so
// the body runs three times.
std::expected<void, CodegenError> Emission::count_down_and_loop(std::uint32_t loop_start) {
  if (auto r = code.push(load_slot_word(0, 0)); !r) return r;
  // 0xFFFF subtracts one.
  if (auto r = code.push(add_immediate_word(0, 0xFFFF)); !r) return r;
  // Each pass reloads the count from the slot, so without this store it would never fall.
  if (auto r = code.push(store_slot_word(0)); !r) return r;
  const std::size_t exit_branch = branch_placeholder(BranchRegister::R0);
  if (auto r = code.jump(loop_start); !r) return r;
  return patch_branch(exit_branch, BranchRegister::R0);
}

}  // namespace zur_codegen::emit
