// The advisory lock that serialises device use between processes: taken after
// compilation, so several runs compile at once and then queue for the device.
#pragma once

#include <expected>
#include <optional>

#include "quorvel/arguments.hpp"
#include "zur-common/error.hpp"
#include "zur-common/file_descriptor.hpp"

namespace quorvel {

// The open lock file; the exclusive lock lasts until it is closed.
struct DeviceLock {
  zur_common::FileDescriptor file;
};

// Nothing without "--device-lock". Otherwise opens the lock file (created
// when missing, never truncated, never through another user's link in a
// shared directory: found as an output is, by `zur_common::open_lock_file`)
// and waits for the exclusive lock, logging
// "waiting for hardware ownership" and "acquired hardware ownership".
// Errors: "open device lock {}", "acquire hardware ownership".
std::expected<std::optional<DeviceLock>, zur_common::Error> lock_device(const Arguments& arguments);

}  // namespace quorvel
