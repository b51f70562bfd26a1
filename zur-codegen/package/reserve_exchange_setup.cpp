/*
 * Edits the step list in place and recurses into repeat bodies; a setup patch that is already
 * present stays untouched, so running it twice changes nothing further.
 */
#include "zur-codegen/package/reserve_exchange_setup.hpp"

#include <variant>

namespace zur_codegen::package {

void reserve_exchange_setup(std::vector<tile::TileStep>& steps) {
  for (tile::TileStep& step : steps) {
    if (auto* exchange = std::get_if<tile::ExchangeStep>(&step.value)) {
      if (exchange->active && !exchange->setup) {
        exchange->setup = tile::ExchangeSetupPatch{{0}, 0, {0}, 4};
      }
    } else if (auto* repeat = std::get_if<tile::RepeatStep>(&step.value)) {
      reserve_exchange_setup(repeat->body);
    }
  }
}

}  // namespace zur_codegen::package
