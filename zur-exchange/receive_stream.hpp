// The state a tile's last receive leaves behind, which decides whether the
// next receive on that tile continues its paired format or its receive
// address without issuing those controls again. Absent before a tile's first
// receive.
#pragma once

#include <cstdint>
#include <optional>

namespace zur_exchange {

struct ReceiveStream {
  // The active paired format value.
  std::optional<std::uint32_t> format;
  // The phase cycle at which that format ended.
  std::optional<std::uint32_t> format_end;
  // The receive byte address just after the last payload.
  std::optional<std::uint32_t> next_address;
  // The last receive window's teardown and the end of its pointer's payload:
  // a later receive on the tile may not start before either.
  std::uint32_t teardown = 0;
  std::uint32_t pointer_end = 0;
  // The last receive was a paired 64-bit receive.
  bool paired = false;

  friend bool operator==(const ReceiveStream&, const ReceiveStream&) = default;
};

}  // namespace zur_exchange
