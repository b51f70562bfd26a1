/*
 * Filters tile 0's work list down to the items that are neither copies nor kernel runs, keeping
 * their order because instrument_profile pairs them with tile steps by position.
 */
#include "zur-codegen/package/profile/inactive_profile_work.hpp"

#include <variant>

namespace zur_codegen::package::profile {

std::vector<low::TileWorkRef> inactive_profile_work(const low::LowProgram& program) {
  std::vector<low::TileWorkRef> kept;
  if (program.tiles.empty()) return kept;
  for (low::TileWorkRef& item : program.work(program.tiles.front().work)) {
    if (std::holds_alternative<low::TileWorkRef::Copy>(item.value)) continue;
    if (std::holds_alternative<low::TileWorkRef::Kernel>(item.value)) continue;
    kept.push_back(item);
  }
  return kept;
}

}  // namespace zur_codegen::package::profile
