/*
 * Tries element widths from widest to narrowest and returns the first routine whose unit divides
 * the offsets and sizes it depends on. A strided pattern is judged by `strided_call`, and whatever
 * else the pattern holds by `contiguous_call`. Element counts are in units of the chosen width,
 * while strides stay in bytes.
 */
#include "zur-codegen/tile/local_copy_call.hpp"

#include <variant>

namespace zur_codegen::tile {
namespace {

using low::copy::CopyPattern;

bool multiples_of(std::uint32_t unit, std::initializer_list<std::uint32_t> values) {
  for (const std::uint32_t v : values) {
    if (v % unit != 0) return false;
  }
  return true;
}

std::optional<LocalCopyCall> contiguous_call(std::uint32_t source_offset, std::uint32_t destination_offset,
                                             std::uint32_t bytes) {
  if (bytes == 0) return std::nullopt;
  // For example, 112 bytes give {2, 2}: two steps of 48 bytes, then 14 % 6 = 2 doublewords. Below
  // 48 bytes there is no full step, so 40 aligned bytes fall through to `static_copy_u32` with 10.
  if (bytes >= 48 && multiples_of(8, {source_offset, destination_offset, bytes})) {
    // Six doublewords per unrolled step, then the remainder.
    return LocalCopyCall{"copy_u64", {bytes / 48, (bytes / 8) % 6}};
  }
  if (multiples_of(4, {source_offset, destination_offset, bytes})) return LocalCopyCall{"static_copy_u32", {bytes / 4}};
  if (multiples_of(2, {source_offset, destination_offset, bytes})) return LocalCopyCall{"static_copy_u16", {bytes / 2}};
  return std::nullopt;
}

std::optional<LocalCopyCall> strided_call(std::uint32_t source_offset, std::uint32_t destination_offset,
                                          std::uint32_t bytes, const CopyPattern::Strided& s) {
  if (s.rows < 2 || s.row_bytes == 0) return std::nullopt;
  // Widened first, because 65536 rows of 65536 bytes would wrap to 0 in 32 bits.
  if (std::uint64_t{s.rows} * s.row_bytes != bytes) return std::nullopt;
  // Strides count too, since each later row starts a multiple of them past the offset.
  const auto all = {s.row_bytes, s.source_stride, s.destination_stride, source_offset, destination_offset};
  if (multiples_of(8, all)) {
    return LocalCopyCall{"copy_strided_u64", {s.row_bytes / 8, s.rows, s.source_stride, s.destination_stride}};
  }
  if (multiples_of(4, all)) {
    return LocalCopyCall{"copy_strided_u32", {s.row_bytes / 4, s.rows, s.source_stride, s.destination_stride}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<LocalCopyCall> local_copy_call(const low::copy::CopyOperation<low::graph::BlockValueId>& copy) {
  if (const auto* strided = std::get_if<CopyPattern::Strided>(&copy.pattern.value)) {
    return strided_call(copy.source_offset, copy.destination_offset, copy.bytes, *strided);
  }
  return contiguous_call(copy.source_offset, copy.destination_offset, copy.bytes);
}

}  // namespace zur_codegen::tile
