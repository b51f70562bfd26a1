// An operator plan list that takes no repeats: a plan equal to one already
// listed is dropped, so the first of equal plans keeps its place, exactly as
// a scan of the whole list would decide. Equality decides; a hash of each
// plan only narrows the plans compared, so long lists stay linear.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_codegen::mid::candidates {

class UniquePlans {
 public:
  // Indexes the plans already in `plans`, which `append` then extends. The
  // list must change only through `append` while this lives.
  explicit UniquePlans(std::vector<op::OperatorPlan>& plans);
  UniquePlans(const UniquePlans&) = delete;
  UniquePlans& operator=(const UniquePlans&) = delete;

  // Appends `plan` unless an equal plan is listed; whether it was appended.
  bool append(op::OperatorPlan plan);

 private:
  std::vector<op::OperatorPlan>& plans_;
  // Plan hash to index in `plans_`.
  std::unordered_multimap<std::size_t, std::size_t> seen_;
};

}  // namespace zur_codegen::mid::candidates
