#include "quorvel/diagnose_completion.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> diagnose_completion(const zur_driver::Device&,
                                                           const zur_package::Application&, std::chrono::nanoseconds) {
  return std::unexpected(zur_common::Error::msg("the completion check is not built yet"));
}

}  // namespace quorvel
