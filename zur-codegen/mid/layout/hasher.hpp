// Accumulates a value's fields, in declaration order, into one hash word for
// in-memory hash-map keys (cost and implementation memos, conversion caches).
// Equal values feed equal words; the result is not stable across builds and
// never reaches output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zur-common/hash_combine.hpp"

namespace zur_codegen::mid::layout {

class Hasher {
 public:
  void word(std::uint64_t v) { state_ = zur_common::hash_combine(state_, static_cast<std::size_t>(v)); }
  std::size_t finish() const { return state_; }

 private:
  std::size_t state_ = 0;
};

// The hash of one value through its hash_append overload.
template <class T>
std::size_t hash_of(const T& value) {
  Hasher h;
  hash_append(h, value);
  return h.finish();
}

}  // namespace zur_codegen::mid::layout
