#include "zur-codegen/package/reserve_exchange_setup.hpp"

#include <variant>

namespace zur_codegen::package {

void reserve_exchange_setup(std::vector<TileStep>& steps) {
  for (TileStep& step : steps) {
    if (auto* exchange = std::get_if<ExchangeStep>(&step.value)) {
      if (exchange->active && !exchange->setup) {
        exchange->setup = ExchangeSetupPatch{{0}, 0, {0}, 4};
      }
    } else if (auto* repeat = std::get_if<RepeatStep>(&step.value)) {
      reserve_exchange_setup(repeat->body);
    }
  }
}

}  // namespace zur_codegen::package
