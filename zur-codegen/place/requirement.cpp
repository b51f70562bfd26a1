/*
 * Merges placement requirements and prints them. Merging takes maxima, so order and repeats do not
 * matter and a default Requirement changes nothing.
 */
#include "zur-codegen/place/requirement.hpp"

#include <algorithm>

#include "zur-common/debug.hpp"

namespace zur_codegen::place {

Requirement merge(const Requirement& a, const Requirement& b) {
  // {8, 0} and {4, 16} give {8, 16}.
  return Requirement{std::max(a.alignment, b.alignment), std::max(a.access_tail_bytes, b.access_tail_bytes)};
}

void write_debug(zur_common::DebugWriter& w, const Requirement& requirement) {
  w.record("Requirement")
      .field("alignment", requirement.alignment)
      .field("access_tail_bytes", requirement.access_tail_bytes)
      .finish();
}

}  // namespace zur_codegen::place
