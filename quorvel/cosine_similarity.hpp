// The smallest cosine similarity between corresponding rows of two value
// sequences cut into rows of n values, accumulated in double precision: the
// per-row agreement the cosine tolerance judges embeddings by.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "zur-common/error.hpp"

namespace quorvel {

// Errors: "invalid embedding dimensions for cosine similarity" (unequal or
// empty sequences, n zero or not dividing the length), "embedding {} contains
// a non-finite value", "embedding {} has zero norm" (rows counted from 0).
std::expected<double, zur_common::Error> minimum_cosine_similarity(std::span<const float> device,
                                                                   std::span<const float> host, std::size_t n);

}  // namespace quorvel
