/*
 * Writes the link options as one debug record, with the fields named after the members and in the
 * order the struct declares them.
 */
#include "zur-elf/link_options.hpp"

namespace zur_elf {

void write_debug(zur_common::DebugWriter& w, const LinkOptions& o) {
  w.record("LinkOptions")
      .field("regions", o.regions)
      .field("entry", o.entry)
      .field("retained_symbols", o.retained_symbols)
      .field("absolute_symbols", o.absolute_symbols)
      .field("relocation_base", o.relocation_base)
      .field("object_origins", o.object_origins)
      .field("expected_definers", o.expected_definers)
      .finish();
}

}  // namespace zur_elf
