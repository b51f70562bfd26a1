#include "zur-elf/link_options.hpp"

namespace zur_elf {

void write_debug(zur_common::DebugWriter& w, const LinkOptions& o) {
  w.record("LinkOptions")
      .field("regions", o.regions)
      .field("entry", o.entry)
      .field("retained_symbols", o.retained_symbols)
      .field("absolute_symbols", o.absolute_symbols)
      .field("relocation_base", o.relocation_base)
      .finish();
}

}  // namespace zur_elf
