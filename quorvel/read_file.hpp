// Reads a whole file into memory, failing with the system's own error so that
// callers add their context ("read {}") or none at all.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorvel {

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace quorvel
