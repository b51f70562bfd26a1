/*
 * Caps the seconds before converting them, because a larger count could overflow signed
 * nanoseconds; 3155760000 and above give the cap.
 */
#include "quorvel/run_timeout.hpp"

namespace quorvel {

std::chrono::nanoseconds run_timeout(std::uint64_t seconds) {
  constexpr auto kLongestSeconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kLongestRunTimeout).count());
  if (seconds >= kLongestSeconds) return kLongestRunTimeout;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace quorvel
