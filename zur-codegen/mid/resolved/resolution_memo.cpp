/*
 * Looks a pair up by reference and, on a miss, resolves the layout and stores the outcome, errors
 * included, so a failed resolution is not retried either.
 */
#include "zur-codegen/mid/resolved/resolution_memo.hpp"

#include <functional>

#include "zur-common/hash_combine.hpp"

namespace zur_codegen::mid::resolved {

std::size_t ResolutionMemo::KeyHash::operator()(const KeyView& key) const {
  return zur_common::hash_combine(std::hash<layout::Layout>{}(key.layout), std::hash<graph::TensorShape>{}(key.shape));
}

const ResolutionMemo::Resolution& ResolutionMemo::resolve(const layout::Layout& layout,
                                                          const graph::TensorShape& shape) {
  if (const auto found = entries_.find(KeyView{layout, shape}); found != entries_.end()) return found->second;
  // Unordered map elements do not move on rehash, so references returned earlier stay valid.
  return entries_.emplace(Key{layout, shape}, layout.resolve(shape)).first->second;
}

}  // namespace zur_codegen::mid::resolved
