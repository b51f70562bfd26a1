// The tile-program record now lives in tile/program/, below the tile lowering,
// so that kernel materialisation can build steps without including the
// lowering that calls it. This header stays only for includers outside the
// compiler; include "zur-codegen/tile/program/tile_program.hpp" instead.
#pragma once

#include "zur-codegen/tile/program/tile_program.hpp"
