// The analytic cycle estimate a kernel step of a cycle profile carries beside
// its measured cycles: per-kernel rules of thumb (issue slots per element or
// per row, peak matrix throughput) counted once over the logical elements and
// once over the padded ones. Reported for the reader of a profile, never used
// for a decision.
#pragma once

#include <span>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::profile_work {

// Appends "usefulCycles", "physicalWorkCycles" and "workEstimateBasis" for the
// items of one profile step (its first item and the equal items merged into
// it), or nothing at all unless every item is a kernel run whose kernel has
// an estimate.
void append_work_estimate(std::vector<zur_package::ProfileMetadata>& metadata,
                          std::span<const low::TileWorkRef> items);

}  // namespace zur_codegen::package::profile_work
