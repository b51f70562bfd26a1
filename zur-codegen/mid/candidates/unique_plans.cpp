/*
 * Appends plans to a caller's list without repeats, indexing them by hash and position, so the
 * index stays usable when the vector reallocates.
 */
#include "zur-codegen/mid/candidates/unique_plans.hpp"

#include <functional>
#include <utility>

namespace zur_codegen::mid::candidates {

UniquePlans::UniquePlans(std::vector<op::OperatorPlan>& plans) : plans_(plans) {
  seen_.reserve(plans_.size());
  for (std::size_t i = 0; i < plans_.size(); ++i) seen_.emplace(std::hash<op::OperatorPlan>{}(plans_[i]), i);
}

bool UniquePlans::append(op::OperatorPlan plan) {
  const std::size_t hash = std::hash<op::OperatorPlan>{}(plan);
  const auto [first, last] = seen_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (plans_[it->second] == plan) return false;
  }
  // The size is read before the push, while it still equals the new plan's position.
  seen_.emplace(hash, plans_.size());
  plans_.push_back(std::move(plan));
  return true;
}

}  // namespace zur_codegen::mid::candidates
