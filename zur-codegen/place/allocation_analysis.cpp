/*
 * Writes an analysis as one debug record. Fields are listed by hand, so a new member of the struct
 * stays out of the output until it is added here.
 */
#include "zur-codegen/place/allocation_analysis.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::place {

void write_debug(zur_common::DebugWriter& w, const AllocationAnalysis& analysis) {
  w.record("AllocationAnalysis")
      .field("iterated", analysis.iterated)
      .field("roots", analysis.roots)
      .field("aliases", analysis.aliases)
      .field("requirements", analysis.requirements)
      .field("lifetimes", analysis.lifetimes)
      .field("conflicts", analysis.conflicts)
      .finish();
}

}  // namespace zur_codegen::place
