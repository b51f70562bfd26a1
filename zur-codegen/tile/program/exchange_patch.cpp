/*
 * Prints both kinds of row rewrite as debug records. The patch value is a variant, so it goes
 * through a small wrapper whose own overload prints the alternative held.
 */
#include "zur-codegen/tile/program/exchange_patch.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::tile::inline program {
namespace {

// Gives the variant a type of its own for `field` to print. It only borrows the patch, so it must
// not outlive it.
struct PatchValue {
  const ExchangePatch& patch;
};

void write_debug(zur_common::DebugWriter& w, const PatchValue& v) {
  if (const auto* table = std::get_if<ExchangePatch::Table>(&v.patch.value)) {
    w.record("Table").field("values", table->values).field("address", table->address).finish();
    return;
  }
  // `std::get` cannot throw here, since the variant has just two alternatives and the table was
  // handled above.
  const auto& arithmetic = std::get<ExchangePatch::Arithmetic>(v.patch.value);
  w.record("Arithmetic").field("start", arithmetic.start).field("step", arithmetic.step).finish();
}

}  // namespace

void write_debug(zur_common::DebugWriter& w, const ExchangeSetupPatch& patch) {
  w.record("ExchangeSetupPatch")
      .field("offsets", patch.offsets)
      .field("offsets_address", patch.offsets_address)
      .field("values", patch.values)
      .field("values_address", patch.values_address)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const ExchangePatch& patch) {
  w.record("ExchangePatch").field("word", patch.word).field("value", PatchValue{patch}).finish();
}

}  // namespace zur_codegen::tile::program
