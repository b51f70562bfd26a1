#include "quorvel/device_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "zur-common/log.hpp"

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
  DeviceLock lock{zur_package::FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666))};
  if (lock.file.get() < 0) return std::unexpected(system_error(errno).context("open device lock " + path.string()));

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
