/*
 * Prints the site of a refused run as one flat record, lifting operation and value out of the
 * provenance to stand beside kernel and tile.
 */
#include "zur-codegen/kernel/specialization/kernel_run_site.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::kernel::specialization {

void write_debug(zur_common::DebugWriter& w, const KernelRunSite& site) {
  w.record("KernelRunSite")
      .field("kernel", site.kernel)
      .field("operation", site.provenance.operation)
      .field("value", site.provenance.value)
      .field("tile", site.tile)
      .finish();
}

}  // namespace zur_codegen::kernel::specialization
