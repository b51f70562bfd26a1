// The shape rules of the two GEMM-based benchmarks and the parameter names of
// the MLP benchmark's weights, shared by the graph builders and the runners.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zur-common/error.hpp"

namespace quorvel {

// Rows, inner and columns nonzero, inner a multiple of 64, columns of 16.
std::expected<void, zur_common::Error> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner,
                                                                std::uint32_t columns);

// Batch, tokens and hidden width nonzero, the model width a nonzero multiple of 64.
std::expected<void, zur_common::Error> validate_mlp_benchmark_shape(std::uint32_t batch, std::uint32_t tokens,
                                                                    std::uint32_t dimension,
                                                                    std::uint32_t hidden_dimension);

// The parameter of one dense layer (0 up, 1 down) of one MLP block:
// "right.{layer}" for a single block, "right.{block}.{layer}" otherwise.
std::string mlp_weight_name(std::uint32_t blocks, std::uint32_t block, std::uint32_t layer);

}  // namespace quorvel
