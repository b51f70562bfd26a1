#include "quorvel/device_checks.hpp"

#include <chrono>
#include <limits>

#include "quorvel/device_failure_diagnostics.hpp"
#include "quorvel/diagnose_completion.hpp"

namespace quorvel {

namespace {

std::chrono::nanoseconds seconds_as_nanoseconds(std::uint64_t seconds) {
  using std::chrono::nanoseconds;
  constexpr std::uint64_t kLongest =
      static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max()) / 1'000'000'000;
  if (seconds > kLongest) return nanoseconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace

DeviceChecks device_checks() {
  return DeviceChecks{
      [](const zur_driver::Device& device, const zur_package::Application& application, std::uint64_t seconds) {
        return diagnose_completion(device, application, seconds_as_nanoseconds(seconds));
      },
      [](const zur_driver::Device& device, const zur_package::Application& application) {
        return device_failure_diagnostics(device, application);
      }};
}

}  // namespace quorvel
