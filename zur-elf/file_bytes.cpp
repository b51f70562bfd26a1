/*
 * Passes a whole-file read through, turning its failure into an I/O error that carries the same
 * error code.
 */
#include "zur-elf/file_bytes.hpp"

#include "zur-common/read_whole_file.hpp"

namespace zur_elf {

std::expected<std::vector<std::uint8_t>, ElfError> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = zur_common::read_whole_file(path, zur_common::kUnboundedRead);
  if (!bytes) return std::unexpected(ElfError::io(bytes.error().code));
  return std::move(*bytes);
}

}  // namespace zur_elf
