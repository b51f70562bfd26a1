/*
 * Grows a step interval as uses are reported, in whatever order they come.
 */
#include "zur-codegen/place/lifetime.hpp"

#include <algorithm>

#include "zur-common/debug.hpp"

namespace zur_codegen::place {

void Lifetime::touch(std::uint32_t step) {
  // The first step replaces the defaults, since a minimum against the initial 0 would pin the
  // start there.
  if (!touched) {
    first = step;
    last = step;
    touched = true;
    return;
  }
  first = std::min(first, step);
  last = std::max(last, step);
}

void write_debug(zur_common::DebugWriter& w, const Lifetime& lifetime) {
  w.record("Lifetime")
      .field("first", lifetime.first)
      .field("last", lifetime.last)
      .field("touched", lifetime.touched)
      .finish();
}

}  // namespace zur_codegen::place
