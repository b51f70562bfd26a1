#include "zur-codegen/mid/recipe_json.hpp"

#include <utility>

#include "zur-codegen/graph/graph_json.hpp"
#include "zur-codegen/mid/operator/plan_json.hpp"

namespace zur_codegen::mid::baseline {

namespace json = zur_common::json;

void write_json(json::Writer& w, const Recipe& recipe) {
  w.begin_object();
  w.field("plans", recipe.plans);
  w.field("open_boundaries", recipe.open_boundaries);
  w.field("early_casts", recipe.early_casts);
  w.field("packing_rows", recipe.packing_rows);
  w.field("parallel_reductions", recipe.parallel_reductions);
  w.field("disjoint_copy_sources", recipe.disjoint_copy_sources);
  w.end_object();
}

json::Status read_json(json::Reader& r, Recipe& recipe) {
  // A recipe without "packing_rows" runs no packing rewrite; the array form still needs its element.
  static constexpr json::Field kFields[] = {{"plans"},
                                            {"open_boundaries"},
                                            {"early_casts"},
                                            {"packing_rows", json::Presence::MayOmitKey},
                                            {"parallel_reductions"},
                                            {"disjoint_copy_sources"}};
  Recipe fresh;
  if (auto s = r.read_fields("struct Recipe", kFields, fresh.plans, fresh.open_boundaries, fresh.early_casts,
                             fresh.packing_rows, fresh.parallel_reductions, fresh.disjoint_copy_sources);
      !s) {
    return s;
  }
  recipe = std::move(fresh);
  return {};
}

}  // namespace zur_codegen::mid::baseline
