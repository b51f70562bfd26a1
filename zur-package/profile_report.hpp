// The measured cycle profile of one run of a profiled package: every planned
// step of every profiled tile paired with the two raw cycle counter values
// recorded around it, as read (never subtracted or unwrapped), and the clock
// rate the run was measured with. Written as its own file; nothing in the
// system reads it back.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-package/application.hpp"
#include "zur-common/file_descriptor.hpp"
#include "zur-package/package_error.hpp"

namespace zur_package {

using zur_common::FileDescriptor;

struct CycleSample {
  // A copy of the planned step, every field included.
  ProfileStep step{};
  // The counter recorded before the step.
  std::uint32_t start = 0;
  // The counter recorded after it; below `start` when the counter wrapped.
  std::uint32_t end = 0;

  bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
  // The physical tile of the plan.
  std::uint32_t tile = 0;
  // One per planned step, in step order.
  std::vector<CycleSample> samples{};

  bool operator==(const TileProfile&) const = default;
};

struct ProfileReport {
  // In the order of the package's profile plans.
  std::vector<TileProfile> tiles{};
  // The clock rate in Hz the caller measured with.
  std::uint64_t clock_hz = 0;

  // Writes the report as one message with root `Profile` in stream framing
  // to the file, which the call owns and closes on every path. A failure of
  // the writer, the file's included, is `Capnp`.
  std::expected<void, PackageError> write(FileDescriptor file) const;

  bool operator==(const ProfileReport&) const = default;
};

void write_debug(zur_common::DebugWriter& w, const CycleSample& v);
void write_debug(zur_common::DebugWriter& w, const TileProfile& v);
void write_debug(zur_common::DebugWriter& w, const ProfileReport& v);

}  // namespace zur_package
