// A summary of a built package's exchange rows, found through its "exchange
// row" debug regions and decoded: instruction counts by kind, the longest
// rows, and optionally the full decode of one tile's rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// The text ends with a line break after the summary line, followed by the
// decode of the inspected tile's rows, if any.
std::expected<std::string, zur_common::Error> inspect_exchange_rows(const zur_package::Application& application,
                                                                    std::optional<std::uint32_t> inspect_tile);

}  // namespace quorvel
