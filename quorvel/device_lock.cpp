#include "quorvel/device_lock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "zur-common/log.hpp"
#include "zur-common/output_destination.hpp"

namespace quorvel {
namespace {

constexpr const char* kLockTarget = "quorvel::device_lock";

zur_common::Error system_error(int error_number) {
  return zur_common::Error::msg(std::error_code(error_number, std::system_category()).message());
}

}  // namespace

std::expected<std::optional<DeviceLock>, zur_common::Error> lock_device(const Arguments& arguments) {
  if (!arguments.device_lock) return std::nullopt;
  const auto& path = *arguments.device_lock;
  // Found as an output is: another user's link in a shared directory is not
  // followed, and a missing lock is made at the name the walk reached.
  auto opened = zur_common::open_lock_file(path);
  if (!opened) {
    return std::unexpected(zur_common::Error::msg(opened.error().reason).context("open device lock " + path.string()));
  }
  DeviceLock lock{zur_common::FileDescriptor(*opened)};

  ZUR_LOG(Info, kLockTarget, "waiting for hardware ownership", zur_common::log::field("path", path));
  int locked = 0;
  do {
    locked = ::flock(lock.file.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return std::unexpected(system_error(errno).context("acquire hardware ownership"));
  ZUR_LOG(Info, kLockTarget, "acquired hardware ownership", zur_common::log::field("path", path));
  return lock;
}

}  // namespace quorvel
