/*
 * Lays bindings end to end in host offsets and cuts their slices into chunks of at most
 * WINDOW_BYTES. collect places a slice at its binding's start plus the slice's own offset, and
 * collect_slice cuts it and appends to the shared list. host_offset is advanced in place past each
 * finished binding, so a further call with the same variable carries on from there.
 */
#include "zur-codegen/host/collect.hpp"

#include <algorithm>

#include "zur-codegen/host/host_addresses.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::host {

namespace {


std::unexpected<HostPlanError> collect_failure(const char* reason) {
  return std::unexpected(HostPlanError::invalid(reason));
}

std::unexpected<HostPlanError> collect_integer_failure() {
  return std::unexpected(HostPlanError::integer_conversion());
}

// Appends the chunks of one slice whose bytes start at host position `position`.
std::expected<void, HostPlanError> collect_slice(const zur_package::RegionSlice& slice, Direction direction,
                                                     std::uint64_t position, std::vector<PendingTransfer>& out) {
  const auto length = zur_common::checked_cast<std::uint32_t>(slice.length);
  if (!length) return collect_integer_failure();
  // An empty slice adds no chunk and returns before its tile number is narrowed.
  if (*length == 0) return {};
  const auto tile = zur_common::checked_cast<std::uint16_t>(slice.tile);
  if (!tile) return collect_integer_failure();
  std::uint32_t address = slice.address;
  for (std::uint32_t remaining = *length; remaining > 0;) {
    // A slice of 2 * WINDOW_BYTES + 5 bytes gives two full chunks and one of 5, with tile address
    // and host position advancing in step.
    const std::uint32_t n = std::min(WINDOW_BYTES, remaining);
    out.push_back(PendingTransfer{
        .staged = false,
        .destination = 0,
        .address = address,
        .length = n,
        .tile = *tile,
        .direction = direction,
        .host_offset = position,
    });
    // These checks also run after the last chunk, so the end of the slice must itself be
    // representable.
    const auto next_address = zur_common::checked_add(address, n);
    if (!next_address) return collect_failure("host tile address overflow");
    const auto next_position = zur_common::checked_add(position, std::uint64_t{n});
    if (!next_position) return collect_failure("host file offset overflow");
    address = *next_address;
    position = *next_position;
    remaining -= n;
  }
  return {};
}

}  // namespace

std::expected<std::vector<PendingTransfer>, HostPlanError> collect(std::span<const zur_package::Binding> bindings,
                                                                       Direction direction,
                                                                       std::uint64_t& host_offset) {
  std::vector<PendingTransfer> chunks;
  for (const zur_package::Binding& binding : bindings) {
    const std::uint64_t start = host_offset;
    for (const zur_package::RegionSlice& slice : binding.slices) {
      const auto position = zur_common::checked_add(start, slice.host_offset);
      if (!position) return collect_failure("host file offset overflow");
      if (auto done = collect_slice(slice, direction, *position, chunks); !done) {
        return std::unexpected(done.error());
      }
    }
    // Zero-length slices count towards the size too.
    std::uint64_t size = 0;
    for (const zur_package::RegionSlice& slice : binding.slices) {
      const auto end = zur_common::checked_add(slice.host_offset, slice.length);
      if (!end) return collect_failure("binding size overflow");
      // The size is the furthest slice end, not the sum of lengths: offsets 0 and 8 with lengths
      // 16 and 4 give max(16, 12) = 16.
      size = std::max(size, *end);
    }
    const auto next = zur_common::checked_add(start, size);
    if (!next) return collect_failure("host binding offset overflow");
    // When a later binding fails, the advance made for the finished ones stays.
    host_offset = *next;
  }
  return chunks;
}

}  // namespace zur_codegen::host
