// The one error type of the runtime: every driver failure of opening,
// loading and session creation, wrapped once without rewording.
#pragma once

#include <cstdint>
#include <string>

#include "zur-common/debug.hpp"
#include "zur-driver/driver_error.hpp"

namespace zur_runtime {

struct RuntimeError {
  enum class Kind : std::uint8_t { Driver };

  Kind kind = Kind::Driver;
  zur_driver::DriverError driver;

  static RuntimeError from_driver(zur_driver::DriverError error) { return {Kind::Driver, std::move(error)}; }

  // "driver error: {}" with the driver error's own text.
  std::string message() const;
  // The wrapped driver error.
  const zur_driver::DriverError* source() const { return &driver; }

  bool operator==(const RuntimeError&) const = default;
};

// `Driver(Invalid("bad configuration image"))`.
void write_debug(zur_common::DebugWriter& w, const RuntimeError& e);

}  // namespace zur_runtime
