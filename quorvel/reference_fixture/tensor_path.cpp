/*
 * Checks a tensor descriptor against the shape the caller expects, then the file's length against
 * that shape, without opening the file for its contents. The shape comes first, so a descriptor
 * missing from the manifest, which reads as null, fails there before a path is built.
 */
#include "quorvel/reference_fixture/tensor_path.hpp"

#include <fmt/format.h>

#include <system_error>

#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace quorvel::reference_fixture {

std::expected<std::filesystem::path, zur_common::Error> tensor_path(const std::filesystem::path& fixture,
                                                                    JsonRef descriptor,
                                                                    const std::vector<std::uint32_t>& expected_shape) {
  using zur_common::Error;
  auto shape = descriptor["shape"].u32_list();
  if (!shape) return std::unexpected(zur_common::chain_of(shape.error()));
  if (*shape != expected_shape) {
    return std::unexpected(Error::msg(fmt::format("fixture shape {}, expected {}", zur_common::debug_string(*shape),
                                                  zur_common::debug_string(expected_shape))));
  }
  const std::string* file = descriptor["file"].string();
  if (file == nullptr) return std::unexpected(Error::msg("fixture tensor has no file"));
  const std::filesystem::path path = fixture / *file;

  // Starts at the four bytes of one element and multiplies in each dimension: shape [2, 3] goes 4,
  // 8, 24. An empty shape leaves 4, a single scalar, and a zero dimension gives 0.
  std::uint64_t size = 4;
  for (const std::uint32_t dimension : *shape) {
    const auto product = zur_common::checked_mul<std::uint64_t>(size, dimension);
    if (!product) return std::unexpected(Error::msg("fixture tensor size overflow"));
    size = *product;
  }
  std::error_code failed;
  // The overload taking an error code reports a missing file through `failed` and does not throw.
  const std::uintmax_t length = std::filesystem::file_size(path, failed);
  if (failed) return std::unexpected(Error::msg(failed.message()));
  if (length != size) return std::unexpected(Error::msg(fmt::format("wrong tensor length: {}", path.string())));
  return path;
}

}  // namespace quorvel::reference_fixture
