// Reads a whole file into memory through the program's one bounded reader,
// failing with the system's reason so that callers add their context ("read
// {}") or none at all. The configuration image is read with the bound its
// own header sets, and checked as it is read, so that a stream such as
// /dev/zero or a huge file given by mistake never fills memory and a
// malformed image is refused before anything is built for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-common/read_whole_file.hpp"

namespace quorvel {

std::expected<std::vector<std::uint8_t>, zur_common::ReadFileError> read_file(const std::filesystem::path& path);

// A "ZURCFG1" configuration image: the magic, a count n and n register writes,
// exactly 12 + 8n bytes. Nothing past the header is read when the count is
// more than the device's register window has registers, and nothing past one
// byte beyond the image otherwise. The start-up checks read it once, whatever
// the file is, and keep the bytes for the device: a pipe or a FIFO can be
// read only once. Errors, all under "read {path}": the system's error ("Is a
// directory" at once for a directory, "no process is writing the FIFO" for a
// FIFO without a writer); "bad configuration image: ..." for a file shorter
// than the header, without the magic, or with a write whose offset is not a
// register of the device's window (naming the write's index, its offset and
// the window); "bad configuration image size: ..." naming the file's size and
// the size its header announces.
std::expected<std::vector<std::uint8_t>, zur_common::Error> read_configuration_image(
    const std::filesystem::path& path);

}  // namespace quorvel
