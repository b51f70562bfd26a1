// Reads a whole file into memory, failing with the system's own error so that
// callers add their context ("read {}") or none at all. The configuration
// image is read with the bound its own header sets, so that a stream such as
// /dev/zero or a huge file given by mistake never fills memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorvel {

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path);

// A "ZURCFG1" configuration image: the magic, a count n and n register writes,
// exactly 12 + 8n bytes. Reads no more than decides what the device's replay
// makes of the file: a whole image; all of a file shorter than its header
// says; the first 12 + 8n + 1 bytes of a longer one; the first 12 bytes of a
// file without the magic. Each of these the replay refuses with the same
// message as the whole file, and nothing past the bound is read.
std::expected<std::vector<std::uint8_t>, std::error_code> read_configuration_image(
    const std::filesystem::path& path);

}  // namespace quorvel
