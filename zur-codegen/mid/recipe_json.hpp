// JSON form of a recipe as the search-state checkpoint stores it (the current
// recipe and each recipe already visited): plans keyed by operation id in
// ascending order, the two id sets as ascending arrays, and the three rewrite
// switches. Reading written text gives back an equal recipe; only
// "packing_rows" may be left out, and then reads as absent. A list of recipes
// is a JSON array through the generic readers and writers.
#pragma once

#include "zur-codegen/mid/recipe.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_codegen::mid::baseline {

void write_json(zur_common::json::Writer& w, const Recipe& recipe);
zur_common::json::Status read_json(zur_common::json::Reader& r, Recipe& recipe);

}  // namespace zur_codegen::mid::baseline
