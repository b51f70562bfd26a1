#include "quorvel/run_initialized_program.hpp"

namespace quorvel {

std::expected<std::vector<std::uint8_t>, zur_common::Error> run_initialized_program(
    zur_runtime::Runtime&, const zur_package::Application&, std::span<const std::uint8_t>,
    std::span<const std::uint8_t>, std::uint64_t, std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the session step is not built yet"));
}

}  // namespace quorvel
