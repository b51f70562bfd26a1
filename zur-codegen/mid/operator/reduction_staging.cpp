/*
 * Gives a staging value its debug text and its hash input, both chosen by the alternative the
 * variant holds.
 */
#include "zur-codegen/mid/operator/reduction_staging.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::op {

void write_debug(zur_common::DebugWriter& w, const ReductionStaging& staging) {
  if (std::holds_alternative<ReductionStaging::Complete>(staging.value)) return w.unit("Complete");
  if (std::holds_alternative<ReductionStaging::Streamed>(staging.value)) return w.unit("Streamed");
  w.tuple("Batched").item(std::get<ReductionStaging::Batched>(staging.value).count()).finish();
}

void hash_append(layout::Hasher& h, const ReductionStaging& staging) {
  // The index goes first so that Complete and Streamed, which have no fields, still hash
  // differently; Batched(4) appends 2 and then 4.
  h.word(staging.value.index());
  if (const auto* batched = std::get_if<ReductionStaging::Batched>(&staging.value)) h.word(batched->count());
}

}  // namespace zur_codegen::mid::op
