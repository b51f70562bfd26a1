/*
 * Reads the file that `tensor_path` has approved and decodes it into host floats of the expected
 * shape. The length is checked again on the bytes actually read, and the decoding loop depends on
 * that check for its indexing. The first value that is not finite rejects the whole tensor.
 */
#include "quorvel/reference_fixture/tensor.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "quorvel/read_file.hpp"
#include "quorvel/reference_fixture/tensor_path.hpp"

namespace quorvel::reference_fixture {

std::expected<diagnostic::HostTensor, zur_common::Error> tensor(const std::filesystem::path& fixture,
                                                               JsonRef descriptor,
                                                               const std::vector<std::uint32_t>& expected_shape) {
  using zur_common::Error;
  auto path = tensor_path(fixture, descriptor, expected_shape);
  if (!path) return std::unexpected(std::move(path).error());
  auto bytes = read_file(*path);
  if (!bytes) {
    return std::unexpected(Error::msg(bytes.error().message()).context(fmt::format("read {}", path->string())));
  }
  // The file may have changed since its length was checked.
  if (bytes->size() % 4 != 0 || bytes->size() / 4 != diagnostic::element_count(expected_shape)) {
    // The remainder matters as well as the quotient: 17 bytes for four elements divide to 4 but
    // leave one byte over, and end here.
    return std::unexpected(Error::msg(fmt::format("wrong tensor length: {}", path->string())));
  }
  diagnostic::HostTensor out{expected_shape, {}};
  out.values.reserve(bytes->size() / 4);
  for (std::size_t at = 0; at < bytes->size(); at += 4) {
    // Assembled by shifts, so the result does not depend on the host's byte order: bytes 00 00 80
    // 3F give 0x3F800000, which is 1.0.
    const std::uint32_t bits = std::uint32_t{(*bytes)[at]} | std::uint32_t{(*bytes)[at + 1]} << 8 |
                               std::uint32_t{(*bytes)[at + 2]} << 16 | std::uint32_t{(*bytes)[at + 3]} << 24;
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value)) {
      return std::unexpected(Error::msg(fmt::format("nonfinite fixture: {}", path->string())));
    }
    out.values.push_back(value);
  }
  return out;
}

}  // namespace quorvel::reference_fixture
