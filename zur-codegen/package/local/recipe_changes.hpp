// What a winning recipe changes against the incumbent's, as the search's
// "accepted local layout improvement" event reports it.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/mid/recipe.hpp"

namespace zur_codegen::package::local {

// The operations whose plan `winner` sets differently from `incumbent`, in id order.
std::vector<std::uint32_t> changed_operations(const mid::baseline::Recipe& incumbent,
                                              const mid::baseline::Recipe& winner);

// The boundaries `winner` opens that `incumbent` keeps closed, in id order.
std::vector<std::uint32_t> opened_boundaries(const mid::baseline::Recipe& incumbent,
                                             const mid::baseline::Recipe& winner);

}  // namespace zur_codegen::package::local
