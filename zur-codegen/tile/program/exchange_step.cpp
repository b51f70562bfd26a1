/*
 * Prints an exchange step as one flat debug record, leaving the nested patches, setup and address
 * to their own overloads.
 */
#include "zur-codegen/tile/program/exchange_step.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::tile::inline program {

// The fields are listed by hand in declaration order, so a member added to the struct must be
// added here too or it will not show.
void write_debug(zur_common::DebugWriter& w, const ExchangeStep& step) {
  w.record("ExchangeStep")
      .field("words", step.words)
      .field("address", step.address)
      .field("patches", step.patches)
      .field("setup", step.setup)
      .field("active", step.active)
      .field("leading_sync", step.leading_sync)
      .field("base_value", step.base_value)
      .field("relocated_base", step.relocated_base)
      .field("preserve_bases", step.preserve_bases)
      .field("control_a0", step.control_a0)
      .field("control_a1", step.control_a1)
      .field("control_a3", step.control_a3)
      .field("control_a6", step.control_a6)
      .finish();
}

}  // namespace zur_codegen::tile::program
