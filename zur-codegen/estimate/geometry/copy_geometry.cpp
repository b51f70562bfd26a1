/*
 * Cuts a row length into exchange chunks, counts them in total and counts the long ones, and
 * writes a CopyGeometry as a debug record.
 */
#include "zur-codegen/estimate/geometry/copy_geometry.hpp"

#include "zur-codegen/estimate/cycles/exchange_endpoint_traffic.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::geometry {

namespace {

// A remainder up to this size travels as a short chunk.
constexpr std::uint64_t kShortChunkBytes = 256;

}  // namespace

std::uint64_t row_chunks(std::uint32_t length) {
  return zur_common::div_ceil<std::uint64_t>(length, cycles::EXCHANGE_FRAGMENT_BYTES);
}

// A non-zero remainder adds a chunk in row_chunks but a long one here only above 256 bytes: 16,848
// bytes give two chunks, one long, while 16,849 give two long ones.
std::uint64_t row_long_chunks(std::uint32_t length) {
  const std::uint64_t remainder = length % cycles::EXCHANGE_FRAGMENT_BYTES;
  return length / cycles::EXCHANGE_FRAGMENT_BYTES + (remainder > kShortChunkBytes ? 1 : 0);
}

void write_debug(zur_common::DebugWriter& w, const CopyGeometry& geometry) {
  w.record("CopyGeometry")
      .field("rows", geometry.rows)
      .field("bytes", geometry.bytes)
      .field("transfer_chunks", geometry.transfer_chunks)
      .field("long_transfer_chunks", geometry.long_transfer_chunks)
      .finish();
}

}  // namespace zur_codegen::estimate::geometry
