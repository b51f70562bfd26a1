// Reads a whole file into memory, failing with the system's own error so that
// callers add their context ("read {}") or none at all. The configuration
// image is read with the bound its own header sets, and checked as it is
// read, so that a stream such as /dev/zero or a huge file given by mistake
// never fills memory and a malformed image is refused before anything is
// built for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "zur-common/error.hpp"

namespace quorvel {

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path);

// A "ZURCFG1" configuration image: the magic, a count n and n register writes,
// exactly 12 + 8n bytes. Nothing past the header is read when the count is
// more than the device's register window has registers, and nothing past one
// byte beyond the image otherwise. Errors, all under "read {path}": the
// system's error; "bad configuration image: ..." for a file shorter than the
// header, without the magic, or with a write whose offset is not a register
// of the device's window (naming the write's index, its offset and the
// window); "bad configuration image size: ..." naming the file's size and the
// size its header announces.
std::expected<std::vector<std::uint8_t>, zur_common::Error> read_configuration_image(
    const std::filesystem::path& path);

// The start-up check of the capture, with the errors above: a regular file
// is read and checked whole; a directory is refused ("Is a directory");
// anything else (a pipe, a device) is checked only for read access, since
// reading it now would consume it.
std::expected<void, zur_common::Error> check_configuration_image(const std::filesystem::path& path);

}  // namespace quorvel
