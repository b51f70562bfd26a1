#include "zur-codegen/mid/overlapped_reductions.hpp"

namespace zur_codegen::mid {

std::optional<MidProgram> with_overlapped_reductions(const MidProgram& /*program*/, std::uint64_t /*reductions*/) {
  return std::nullopt;
}

}  // namespace zur_codegen::mid
