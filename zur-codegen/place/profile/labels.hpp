// The label texts of one placement profile: each distinct text stored once,
// in first-use order, and referred to by its index from every tile's records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zur_codegen::place::profile {

class Labels {
 public:
  // The index of `text`: its existing one, or the next one after appending it.
  std::uint32_t intern(const std::string& text);

  // In first-use order; index = label.
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::map<std::string, std::uint32_t, std::less<>> index_;
};

}  // namespace zur_codegen::place::profile
