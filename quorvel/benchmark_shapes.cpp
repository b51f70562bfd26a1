/*
 * Checks benchmark dimensions with divisibility tests and derives weight names that depend on
 * whether the MLP has one block or several.
 */
#include "quorvel/benchmark_shapes.hpp"

#include <fmt/format.h>

namespace quorvel {

std::expected<void, zur_common::Error> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner,
                                                                std::uint32_t columns) {
  // Zero is tested separately because 0 % 64 and 0 % 16 are 0 and would pass. Rows have no
  // multiple to meet, so 1 x 64 x 16 is the smallest accepted shape.
  if (rows == 0 || inner == 0 || columns == 0 || inner % 64 != 0 || columns % 16 != 0) {
    return std::unexpected(zur_common::Error::msg(
        "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16"));
  }
  return {};
}

std::expected<void, zur_common::Error> validate_mlp_benchmark_shape(std::uint32_t batch, std::uint32_t tokens,
                                                                    std::uint32_t dimension,
                                                                    std::uint32_t hidden_dimension) {
  if (batch == 0 || tokens == 0 || hidden_dimension == 0 || dimension == 0 || dimension % 64 != 0) {
    return std::unexpected(zur_common::Error::msg(
        "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of "
        "64"));
  }
  return {};
}

std::string mlp_weight_name(std::uint32_t blocks, std::uint32_t block, std::uint32_t layer) {
  // A single block drops the index: layer 1 is "right.1", while layer 1 of block 2 among three is
  // "right.2.1".
  if (blocks == 1) return fmt::format("right.{}", layer);
  return fmt::format("right.{}.{}", block, layer);
}

}  // namespace quorvel
