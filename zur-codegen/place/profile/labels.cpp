/*
 * A new text gets the current count as its index, which is exactly where it is then appended.
 */
#include "zur-codegen/place/profile/labels.hpp"

namespace zur_codegen::place::profile {

std::uint32_t Labels::intern(const std::string& text) {
  const auto [at, inserted] = index_.try_emplace(text, static_cast<std::uint32_t>(texts_.size()));
  if (inserted) texts_.push_back(text);
  return at->second;
}

}  // namespace zur_codegen::place::profile
