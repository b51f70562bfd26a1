// The output bindings a profiled benchmark package reads its cycles from,
// built by hand: "profile.start-cycle" and "profile.end-cycle" with one
// 4-byte slice per tile (offsets within each binding), and their image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zur-package/application.hpp"

namespace quorvel_profile_outputs {

struct ProfileOutputs {
  std::vector<zur_package::Binding> bindings;
  std::vector<std::uint8_t> image;
};

inline ProfileOutputs profile_outputs(const std::vector<std::uint32_t>& start, const std::vector<std::uint32_t>& end) {
  ProfileOutputs p;
  for (const auto& [name, counters] :
       {std::pair{"profile.start-cycle", &start}, std::pair{"profile.end-cycle", &end}}) {
    zur_package::Binding b{.name = name, .precision = "U32"};
    for (std::size_t i = 0; i < counters->size(); ++i) {
      b.slices.push_back({.tile = static_cast<std::uint32_t>(i), .address = 0, .host_offset = 4 * i, .length = 4});
      for (int k = 0; k < 4; ++k) p.image.push_back(static_cast<std::uint8_t>((*counters)[i] >> (8 * k)));
    }
    p.bindings.push_back(std::move(b));
  }
  return p;
}

}  // namespace quorvel_profile_outputs
