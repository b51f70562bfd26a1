/*
 * Fills DeviceChecks with the functions that talk to a real device. Neither lambda captures
 * anything, so the result carries no state, and the caller's seconds become a duration through
 * run_timeout on each call.
 */
#include "quorvel/device_checks.hpp"

#include "quorvel/device_failure_diagnostics.hpp"
#include "quorvel/diagnose_completion.hpp"
#include "quorvel/run_timeout.hpp"

namespace quorvel {

DeviceChecks device_checks() {
  return DeviceChecks{
      [](const zur_driver::Device& device, const zur_package::Application& application, std::uint64_t seconds) {
        return diagnose_completion(device, application, run_timeout(seconds));
      },
      [](const zur_driver::Device& device, const zur_package::Application& application) {
        return device_failure_diagnostics(device, application);
      }};
}

}  // namespace quorvel
