/*
 * Lets the earlier item's kind choose the test and requires the later item to be of the same kind.
 * Exchanges, repeats and checkpoints therefore never join a neighbour.
 */
#include "zur-codegen/package/profile/profile_work_can_merge.hpp"

#include <variant>

namespace zur_codegen::package::profile {

bool profile_work_can_merge(const low::TileWorkRef& previous, const low::TileWorkRef& item) {
  using low::TileWorkRef;
  if (const auto* a = std::get_if<TileWorkRef::Copy>(&previous.value)) {
    const auto* b = std::get_if<TileWorkRef::Copy>(&item.value);
    return b != nullptr && a->copy->bytes == b->copy->bytes && a->copy->pattern == b->copy->pattern;
  }
  if (const auto* a = std::get_if<TileWorkRef::Kernel>(&previous.value)) {
    const auto* b = std::get_if<TileWorkRef::Kernel>(&item.value);
    // Operands and output extents are not compared here, only the kernel and its provenance.
    return b != nullptr && a->run->metadata->kernel == b->run->metadata->kernel &&
           a->run->metadata->provenance == b->run->metadata->provenance;
  }
  return false;
}

}  // namespace zur_codegen::package::profile
