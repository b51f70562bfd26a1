#include "quorvel/run_attention_smoke.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> run_attention_smoke(zur_runtime::Runtime&, const zur_package::Application&,
                                                           std::uint64_t, std::uint64_t,
                                                           const std::optional<std::filesystem::path>&, std::ostream&,
                                                           std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the attention smoke runner is not built yet"));
}

}  // namespace quorvel
