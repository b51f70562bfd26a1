// Which neighbouring work items a cycle profile measures as one step: equal
// on-tile copies (same byte count and copy pattern) and equal kernel runs
// (same kernel and the same reason to run), so that a run of identical work
// costs one pair of counter writes instead of one per item.
#pragma once

#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::package::profile {

// True only for two copies or two kernel runs that are equal in that sense.
bool profile_work_can_merge(const low::TileWorkRef& previous, const low::TileWorkRef& item);

}  // namespace zur_codegen::package::profile
