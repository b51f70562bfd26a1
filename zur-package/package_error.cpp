/*
 * Turns a package error into its three texts, all chosen by its kind: a message with a prefix, the
 * wrapped text alone as the source, and a debug form naming the kind. A schema enum error keeps
 * only a number, so one helper makes its sentence for both message and source.
 */
#include "zur-package/package_error.hpp"

#include <fmt/format.h>

namespace zur_package {
namespace {

std::string enum_text(std::uint16_t value) {
  return fmt::format("Enum value or union discriminant {} was not present in the schema.", value);
}

std::string_view kind_name(PackageError::Kind kind) {
  switch (kind) {
    case PackageError::Kind::Capnp: return "Capnp";
    case PackageError::Kind::Io: return "Io";
    case PackageError::Kind::Utf8: return "Utf8";
    case PackageError::Kind::SchemaEnum: return "SchemaEnum";
    case PackageError::Kind::Invalid: return "Invalid";
  }
  // The switch handles the five kinds without a default; only a value outside the enumeration gets
  // here.
  return "Invalid";
}

}  // namespace

std::string PackageError::message() const {
  switch (kind) {
    case Kind::Capnp: return fmt::format("Cap'n Proto error: {}", text);
    case Kind::Io: return fmt::format("I/O error: {}", text);
    case Kind::Utf8: return fmt::format("invalid UTF-8 text: {}", text);
    case Kind::SchemaEnum: return fmt::format("unknown schema enum value: {}", enum_text(enum_value));
    case Kind::Invalid: return fmt::format("invalid package: {}", text);
  }
  return {};
}

std::optional<zur_common::Error> PackageError::source() const {
  switch (kind) {
    case Kind::Capnp:
    case Kind::Io:
    case Kind::Utf8: return zur_common::Error::msg(text);
    case Kind::SchemaEnum: return zur_common::Error::msg(enum_text(enum_value));
    // The rule text already stands in the message and wraps nothing, so a chain of causes ends
    // here.
    case Kind::Invalid: return std::nullopt;
  }
  return std::nullopt;
}

void write_debug(zur_common::DebugWriter& w, const PackageError& e) {
  auto t = w.tuple(kind_name(e.kind));
  // An enum error has an empty text, so its number is printed instead.
  if (e.kind == PackageError::Kind::SchemaEnum) {
    t.item(e.enum_value);
  } else {
    t.item(e.text);
  }
  t.finish();
}

}  // namespace zur_package
