/*
 * Runs the shared analysis with an observer that ignores everything, so only the final estimate
 * comes back.
 */
#include "zur-codegen/estimate/mid/analyze.hpp"

namespace zur_codegen::estimate::mid {

std::optional<ProgramEstimate> analyze(const zur_codegen::mid::MidProgram& program, const ValueCopies& copies) {
  NullObserver observer;
  return analyze_storage<false>(program, copies, observer);
}

}  // namespace zur_codegen::estimate::mid
