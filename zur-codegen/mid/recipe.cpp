/*
 * Prints a recipe to a debug writer as one record with its fields in declaration order; a member
 * added to the struct appears only once it is named here.
 */
#include "zur-codegen/mid/recipe.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::mid::baseline {

void write_debug(zur_common::DebugWriter& w, const Recipe& recipe) {
  w.record("Recipe")
      .field("plans", recipe.plans)
      .field("open_boundaries", recipe.open_boundaries)
      .field("early_casts", recipe.early_casts)
      .field("packing_rows", recipe.packing_rows)
      .field("parallel_reductions", recipe.parallel_reductions)
      .field("disjoint_copy_sources", recipe.disjoint_copy_sources)
      .finish();
}

}  // namespace zur_codegen::mid::baseline
