// An integer that did not fit the type it had to be converted to. The build
// converts sizes and counts between widths in many places; this is the one
// error they all report, without the value, which the caller's context names.
#pragma once

#include <string>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::package {

struct IntegerConversionError {
  // "value out of range for the target integer type".
  std::string message() const;

  friend bool operator==(const IntegerConversionError&, const IntegerConversionError&) = default;
};

// `IntegerConversionError`.
void write_debug(zur_common::DebugWriter& w, const IntegerConversionError& error);

}  // namespace zur_codegen::package
