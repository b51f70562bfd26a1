// The one error type of the user-space driver: a failed system call, malformed
// device data, a device that did not answer in time, a package that cannot be
// loaded, or an unreadable bootloader file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"
#include "zur-package/package_error.hpp"

namespace zur_driver {

struct DriverError {
  enum class Kind : std::uint8_t { Io, Invalid, Timeout, Package, Elf };

  Kind kind = Kind::Invalid;
  // Io: the operation text naming the failed call; Invalid and Timeout: the
  // message payload; Elf: the ELF reader's message.
  std::string text;
  // Io: the errno of the failed call.
  int os_error = 0;
  // Package: the wrapped package error.
  std::optional<zur_package::PackageError> package;

  static DriverError io(std::string operation, int error_number) {
    return {Kind::Io, std::move(operation), error_number, std::nullopt};
  }
  static DriverError invalid(std::string text) { return {Kind::Invalid, std::move(text), 0, std::nullopt}; }
  static DriverError timeout(std::string text) { return {Kind::Timeout, std::move(text), 0, std::nullopt}; }
  static DriverError package_error(zur_package::PackageError error) {
    return {Kind::Package, {}, 0, std::move(error)};
  }
  static DriverError elf(std::string reader_message) { return {Kind::Elf, std::move(reader_message), 0, std::nullopt}; }

  // "{operation}: {system error}", "invalid device data: {}", "device timeout: {}",
  // "package error: {}" or "ELF error: {}".
  std::string message() const;
  // The system error (Io), the package error (Package) or the reader's error
  // (Elf); none for Invalid and Timeout.
  std::optional<zur_common::Error> source() const;

  bool operator==(const DriverError&) const = default;
};

// The operating system's text of an errno value.
std::string system_error_text(int error_number);

// `Io { operation: "open ZUR device", source: Os(2) }`, `Invalid("...")`, ...
void write_debug(zur_common::DebugWriter& w, const DriverError& e);

}  // namespace zur_driver
