/*
 * Computes dot / sqrt(aa × bb) row by row and keeps the smallest result, stopping with an error at
 * the first row that has no defined cosine.
 */
#include "quorvel/cosine_similarity.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quorvel {

std::expected<double, zur_common::Error> minimum_cosine_similarity(std::span<const float> device,
                                                                   std::span<const float> host, std::size_t n) {
  // Testing n for zero before the remainder avoids a division by zero.
  if (device.size() != host.size() || device.empty() || n == 0 || device.size() % n != 0) {
    return std::unexpected(zur_common::Error::msg("invalid embedding dimensions for cosine similarity"));
  }
  // Starting at 1.0 also caps the result when rounding pushes a cosine slightly above one.
  double result = 1.0;
  for (std::size_t row = 0; row < device.size() / n; ++row) {
    double dot = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (std::size_t j = row * n; j < (row + 1) * n; ++j) {
      const double a = device[j];
      const double b = host[j];
      if (!std::isfinite(a) || !std::isfinite(b)) {
        return std::unexpected(zur_common::Error::msg(fmt::format("embedding {} contains a non-finite value", row)));
      }
      dot += a * b;
      aa += a * a;
      bb += b * b;
    }
    if (aa == 0.0 || bb == 0.0) {
      return std::unexpected(zur_common::Error::msg(fmt::format("embedding {} has zero norm", row)));
    }
    // For rows (1, 0) and (1, 1) this is 1 / sqrt(1 × 2), about 0.707.
    const double cosine = dot / std::sqrt(aa * bb);
    if (cosine < result) result = cosine;  // a NaN similarity leaves the running value
  }
  return result;
}

}  // namespace quorvel
