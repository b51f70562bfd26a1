// A catalogue list without repeats: an entry equal to one already listed is
// dropped, so the first of equal entries keeps its place. Equality decides;
// a hash of each entry only narrows the entries compared.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "zur-codegen/mid/catalogue.hpp"

namespace zur_codegen::mid::catalogue {

template <class T>
class UniqueCandidateList {
 public:
  void push(T item);
  std::vector<T> take() &&;

 private:
  std::vector<T> items_;
  // Entry hash to index in `items_`.
  std::unordered_multimap<std::size_t, std::size_t> seen_;
};

// Defined for the catalogue's two kinds of entry.
extern template class UniqueCandidateList<ConcreteOperatorCandidate>;
extern template class UniqueCandidateList<OperatorCandidate>;

}  // namespace zur_codegen::mid::catalogue
