// File helpers of the stand-in tools: whole-file reads, and writes that replace
// the target through a temporary file in the same directory, which a failed
// write removes again (errors name the target and the system's reason).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zur_sim::sdk {

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path);
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

}  // namespace zur_sim::sdk
