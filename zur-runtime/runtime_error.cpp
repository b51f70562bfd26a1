/*
 * Renders a wrapped driver error as user text with a prefix and as a debug tuple.
 */
#include "zur-runtime/runtime_error.hpp"

#include <fmt/format.h>

namespace zur_runtime {

std::string RuntimeError::message() const { return fmt::format("driver error: {}", driver.message()); }

void write_debug(zur_common::DebugWriter& w, const RuntimeError& e) { w.tuple("Driver").item(e.driver).finish(); }

}  // namespace zur_runtime
