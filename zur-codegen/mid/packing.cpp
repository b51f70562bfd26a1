#include "zur-codegen/mid/packing.hpp"

namespace zur_codegen::mid::packing {

std::optional<MidProgram> with_distributed_packing(const MidProgram& /*program*/, std::uint16_t /*rows*/) {
  return std::nullopt;
}

}  // namespace zur_codegen::mid::packing
