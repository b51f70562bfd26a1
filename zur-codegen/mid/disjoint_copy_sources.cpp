#include "zur-codegen/mid/disjoint_copy_sources.hpp"

namespace zur_codegen::mid {

std::optional<MidProgram> with_disjoint_copy_sources(const MidProgram& /*program*/, bool /*diagnostic_checkpoints*/) {
  return std::nullopt;
}

}  // namespace zur_codegen::mid
