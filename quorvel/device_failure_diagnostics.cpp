#include "quorvel/device_failure_diagnostics.hpp"

namespace quorvel {

std::string device_failure_diagnostics(const zur_driver::Device&, const zur_package::Application&) {
  return "device failure diagnostics are not built yet";
}

}  // namespace quorvel
