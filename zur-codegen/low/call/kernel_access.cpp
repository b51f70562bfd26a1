/*
 * Writes the access needs of one operand or output as a debug record, the format first and then
 * both byte numbers.
 */
#include "zur-codegen/low/call/kernel_access.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::call {

void write_debug(zur_common::DebugWriter& w, const KernelAccess& access) {
  w.record("KernelAccess")
      .field("format", access.format)
      .field("alignment", access.alignment)
      .field("access_tail_bytes", access.access_tail_bytes)
      .finish();
}

}  // namespace zur_codegen::low::call
