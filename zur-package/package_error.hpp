// The one error type of the package format: reading, writing, validating and
// querying a package report every failure as a `PackageError`, which wraps
// the failing library or operating-system text without rewording it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_package {

struct PackageError {
  enum class Kind : std::uint8_t {
    Capnp,       // the message reader or writer failed (also file access through it)
    Io,          // an operating-system I/O error
    Utf8,        // a text field is not valid UTF-8
    SchemaEnum,  // an enumeration value the schema does not define
    Invalid,     // a structural rule of the package failed
  };

  Kind kind = Kind::Invalid;
  // The wrapped error's text (Capnp, Io, Utf8) or the failed rule (Invalid).
  std::string text;
  // The undefined enumeration value (SchemaEnum).
  std::uint16_t enum_value = 0;

  static PackageError capnp(std::string text) { return {Kind::Capnp, std::move(text), 0}; }
  static PackageError io(std::string text) { return {Kind::Io, std::move(text), 0}; }
  static PackageError utf8(std::string text) { return {Kind::Utf8, std::move(text), 0}; }
  static PackageError schema_enum(std::uint16_t value) { return {Kind::SchemaEnum, {}, value}; }
  static PackageError invalid(std::string rule) { return {Kind::Invalid, std::move(rule), 0}; }

  std::string message() const;
  // The wrapped error; none for Invalid, whose rule text is its own.
  std::optional<zur_common::Error> source() const;

  bool operator==(const PackageError&) const = default;
};

// `Invalid("application has no tiles")`, `SchemaEnum(7)`, ...
void write_debug(zur_common::DebugWriter& w, const PackageError& e);

}  // namespace zur_package
