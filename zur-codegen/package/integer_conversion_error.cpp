/*
 * Gives the out-of-range conversion error its fixed message and its debug form, neither of which
 * carries the failed value.
 */
#include "zur-codegen/package/integer_conversion_error.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::package {

std::string IntegerConversionError::message() const { return "value out of range for the target integer type"; }

void write_debug(zur_common::DebugWriter& w, const IntegerConversionError&) { w.unit("IntegerConversionError"); }

}  // namespace zur_codegen::package
