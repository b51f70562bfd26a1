/*
 * Renders a DriverError three ways: as one line of text, as the next link of an error chain, and
 * as a debug print. Each way is a switch on the kind that reads just the fields that kind fills,
 * so Io needs both its operation text and its errno, while Package looks into the wrapped error.
 */
#include "zur-driver/driver_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace zur_driver {

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

std::string DriverError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("{}: {}", text, system_error_text(os_error));
    case Kind::Invalid: return fmt::format("invalid device data: {}", text);
    case Kind::Timeout: return fmt::format("device timeout: {}", text);
    // A Package error with no wrapped error still prints, as the prefix with nothing after it.
    case Kind::Package: return fmt::format("package error: {}", package ? package->message() : std::string());
    case Kind::Elf: return fmt::format("ELF error: {}", text);
  }
  // All five kinds return above, so only a kind value outside the enum gets here.
  return {};
}

std::optional<zur_common::Error> DriverError::source() const {
  switch (kind) {
    // The operation text is left out, since message() already names it.
    case Kind::Io: return zur_common::Error::msg(system_error_text(os_error));
    case Kind::Package:
      if (package) return zur_common::chain_of(*package);
      return std::nullopt;
    case Kind::Elf: return zur_common::Error::msg(text);
    case Kind::Invalid:
    case Kind::Timeout: return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// The wrapped system error of `Io`, printed as `Os(2)`.
struct OsError {
  int code;
};
void write_debug(zur_common::DebugWriter& w, const OsError& e) { w.tuple("Os").item(e.code).finish(); }
}  // namespace

void write_debug(zur_common::DebugWriter& w, const DriverError& e) {
  switch (e.kind) {
    case DriverError::Kind::Io:
      w.record("Io").field("operation", e.text).field("source", OsError{e.os_error}).finish();
      return;
    case DriverError::Kind::Invalid: w.tuple("Invalid").item(e.text).finish(); return;
    case DriverError::Kind::Timeout: w.tuple("Timeout").item(e.text).finish(); return;
    case DriverError::Kind::Package:
      if (e.package) {
        w.tuple("Package").item(*e.package).finish();
      } else {
        w.unit("Package");
      }
      return;
    case DriverError::Kind::Elf: w.tuple("Elf").item(e.text).finish(); return;
  }
}

}  // namespace zur_driver
