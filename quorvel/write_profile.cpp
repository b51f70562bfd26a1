#include "quorvel/write_profile.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> write_profile(const zur_package::Application&, std::span<const std::uint8_t>,
                                                     std::uint64_t,
                                                     const std::optional<std::filesystem::path>& path,
                                                     std::ostream&) {
  if (!path) return {};
  return std::unexpected(zur_common::Error::msg("cycle profile reports are not built yet"));
}

}  // namespace quorvel
