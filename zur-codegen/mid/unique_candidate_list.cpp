/*
 * Drops repeated catalogue entries by hashing each one, comparing it in full with the listed
 * entries of the same hash, and appending it if none is equal. This relies on equal entries
 * hashing alike, so a field that equality ignores must stay out of the hash_append functions,
 * while leaving out one it compares costs only extra comparisons.
 */
#include "zur-codegen/mid/unique_candidate_list.hpp"

#include <utility>
#include <variant>

#include "zur-codegen/mid/layout/hasher.hpp"

namespace zur_codegen::mid::catalogue {
namespace {

void hash_append(layout::Hasher& h, const OperatorFormatPolicy& policy) {
  h.word(policy.value.index());
  if (const auto* p = std::get_if<OperatorFormatPolicy::PreserveInputLayout>(&policy.value)) h.word(p->input);
}

void hash_append(layout::Hasher& h, const ConcreteOperatorCandidate& candidate) {
  op::hash_append(h, candidate.plan);
  hash_append(h, candidate.format_policy);
}

void hash_append(layout::Hasher& h, const OperatorCandidate& candidate) {
  h.word(candidate.value.index());
  if (const auto* c = std::get_if<ConcreteOperatorCandidate>(&candidate.value)) return hash_append(h, *c);
  const auto& p = std::get<OperatorCandidate::ParallelGemm>(candidate.value);
  h.word(p.tile_count);
  layout::hash_append(h, p.multiply);
  h.word(p.options.transpose_left);
  h.word(p.options.transpose_right);
  op::hash_append(h, p.accumulate);
}

template <class T>
std::size_t hash_value(const T& item) {
  layout::Hasher h;
  hash_append(h, item);
  return h.finish();
}

}  // namespace

template <class T>
void UniqueCandidateList<T>::push(T item) {
  const std::size_t hash = hash_value(item);
  const auto [first, last] = seen_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (items_[it->second] == item) return;
  }
  // The size before the append is the new entry's index; indices, unlike pointers, survive growth
  // of the vector.
  seen_.emplace(hash, items_.size());
  items_.push_back(std::move(item));
}

template <class T>
std::vector<T> UniqueCandidateList<T>::take() && {
  // seen_ keeps its indices into the emptied list, so nothing may be pushed afterwards.
  return std::move(items_);
}

template class UniqueCandidateList<ConcreteOperatorCandidate>;
template class UniqueCandidateList<OperatorCandidate>;

}  // namespace zur_codegen::mid::catalogue
