// Sizing code before the final exchange rows are known. Which rows end up
// shared between phases (and so need a setup patch before each use) is only
// settled at the final addresses, so the sizing pass emits every active
// exchange as if it applied a one-word setup patch: the code it sizes is at
// least as long as the final code.
#pragma once

#include <vector>

#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::package {

// Every active exchange step without a setup patch, repeat bodies included,
// gets {offsets [0] at 0, values [0] at 4}; other steps are left as they are.
void reserve_exchange_setup(std::vector<tile::TileStep>& steps);

}  // namespace zur_codegen::package
