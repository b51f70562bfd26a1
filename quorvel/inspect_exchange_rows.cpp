#include "quorvel/inspect_exchange_rows.hpp"

namespace quorvel {

std::expected<std::string, zur_common::Error> inspect_exchange_rows(const zur_package::Application&,
                                                                    std::optional<std::uint32_t>) {
  return std::unexpected(zur_common::Error::msg("exchange row inspection is not built yet"));
}

}  // namespace quorvel
