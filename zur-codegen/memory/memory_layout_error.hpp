// Why a tile memory request could not be met. Every variant names the piece
// that asked, so the package build's error says what did not fit.
#pragma once

#include <cstdint>
#include <string>

#include "zur-common/debug.hpp"

namespace zur_codegen::memory {

struct MemoryLayoutError {
  enum class Kind : std::uint8_t {
    InvalidRequest,  // malformed request (empty range, bad alignment, overflowing address)
    Overlap,         // a fixed reservation crosses reserved memory or leaves managed SRAM
    NoRange,         // no free range can hold the request
  };

  Kind kind = Kind::InvalidRequest;
  std::string name;
  std::uint32_t start = 0;  // Overlap
  std::uint32_t end = 0;    // Overlap
  std::uint32_t bytes = 0;  // NoRange

  static MemoryLayoutError invalid_request(std::string name) {
    return {.kind = Kind::InvalidRequest, .name = std::move(name)};
  }
  static MemoryLayoutError overlap(std::string name, std::uint32_t start, std::uint32_t end) {
    return {.kind = Kind::Overlap, .name = std::move(name), .start = start, .end = end};
  }
  static MemoryLayoutError no_range(std::string name, std::uint32_t bytes) {
    return {.kind = Kind::NoRange, .name = std::move(name), .bytes = bytes};
  }

  std::string message() const;

  bool operator==(const MemoryLayoutError&) const = default;
};

void write_debug(zur_common::DebugWriter& w, const MemoryLayoutError& e);

}  // namespace zur_codegen::memory
