#include "zur-codegen/mid/elementwise.hpp"

namespace zur_codegen::mid::elementwise {

std::optional<MidProgram> with_elementwise_fusions(const MidProgram& /*program*/) {
  return std::nullopt;
}

}  // namespace zur_codegen::mid::elementwise
