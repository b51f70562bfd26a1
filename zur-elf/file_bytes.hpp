// Reads a whole file, reporting the operating system's error as an `ElfError::Io`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "zur-elf/elf_error.hpp"

namespace zur_elf {

std::expected<std::vector<std::uint8_t>, ElfError> read_file_bytes(const std::filesystem::path& path);

}  // namespace zur_elf
