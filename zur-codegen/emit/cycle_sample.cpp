/*
 * Emits the load of the address and the call that takes the sample, with a branch around both when
 * a flag slot is given.
 */
#include "zur-codegen/emit/cycle_sample.hpp"

#include <cstddef>

#include "zur-codegen/emit/instruction_words.hpp"

namespace zur_codegen::emit {

std::expected<void, CodegenError> emit_cycle_sample(Emission& emission, std::uint32_t address,
                                                    std::optional<std::uint32_t> flag_slot) {
  std::optional<std::size_t> skip;
  if (flag_slot) {
    if (auto r = emission.code.push(load_slot_word(2, *flag_slot)); !r) return r;
    skip = emission.branch_placeholder(BranchRegister::R2);
  }
  // Register 2 can be reused here, since the branch has already tested the flag.
  if (auto r = emission.code.setzi(2, address); !r) return r;
  if (auto r = emission.call_routine(RuntimeRoutine::SampleCycle); !r) return r;
  if (skip) return emission.patch_branch(*skip, BranchRegister::R2);
  return {};
}

}  // namespace zur_codegen::emit
