// Turns a run's output image into the measured cycle profile report, writes it
// to the requested file and prints one report line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// Without a path it does nothing. Prints "profile={} tiles={} samples={}" on
// `out`.
std::expected<void, zur_common::Error> write_profile(const zur_package::Application& application,
                                                     std::span<const std::uint8_t> output_image,
                                                     std::uint64_t clock_hz,
                                                     const std::optional<std::filesystem::path>& path,
                                                     std::ostream& out);

}  // namespace quorvel
