/*
 * Both directions share one constant table of members and keys, so what the writer emits and what
 * the reader expects change together. A new recipe member has to be entered there as well, or a
 * round trip would drop it and the recipe read back could compare unequal.
 */
#include "zur-codegen/mid/recipe_json.hpp"

#include "zur-codegen/graph/graph_json.hpp"
#include "zur-codegen/mid/operator/plan_json.hpp"
#include "zur-common/json/record.hpp"

namespace zur_codegen::mid::baseline {

namespace json = zur_common::json;

namespace {

// A recipe without "packing_rows" runs no packing rewrite; the array form still needs its element.
constexpr auto kRecipe = json::record<Recipe>(
    "struct Recipe",
    json::field<&Recipe::plans>("plans"),
    json::field<&Recipe::open_boundaries>("open_boundaries"),
    json::field<&Recipe::early_casts>("early_casts"),
    json::field<&Recipe::packing_rows>("packing_rows", json::Presence::MayOmitKey),
    json::field<&Recipe::parallel_reductions>("parallel_reductions"),
    json::field<&Recipe::disjoint_copy_sources>("disjoint_copy_sources"));

}  // namespace

void write_json(json::Writer& w, const Recipe& recipe) { kRecipe.write(w, recipe); }

json::Status read_json(json::Reader& r, Recipe& recipe) { return kRecipe.read(r, recipe); }

}  // namespace zur_codegen::mid::baseline
