/*
 * Counts by walking the resolved list once and recursing into repeat bodies; the total is not
 * checked for overflow here.
 */
#include "zur-codegen/package/profile/profile_step_count.hpp"

#include <variant>

#include "zur-codegen/package/profile/inactive_profile_work.hpp"
#include "zur-codegen/package/profile/profile_work_can_merge.hpp"

namespace zur_codegen::package::profile {

std::uint64_t profile_step_count(const low::LowProgram& program, std::span<const low::TileWork> work) {
  const std::vector<low::TileWorkRef> items = program.work(work);
  std::uint64_t steps = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const auto* repeat = std::get_if<low::TileWorkRef::Repeat>(&items[i].value)) {
      // The body counts once whatever the number of iterations: 3 body steps repeated 10 times add
      // 3 + 1 = 4.
      steps += profile_step_count(program, repeat->run->body.work);
      if (repeat->run->count >= 2) ++steps;
      continue;
    }
    // Compares direct neighbours only, so three equal copies in a row count once, but not when a
    // repeat stands between them.
    if (i > 0 && profile_work_can_merge(items[i - 1], items[i])) continue;
    ++steps;
  }
  return steps;
}

std::uint64_t inactive_profile_step_count(const low::LowProgram& program) {
  return inactive_profile_work(program).size();
}

}  // namespace zur_codegen::package::profile
