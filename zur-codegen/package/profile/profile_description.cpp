/*
 * Builds the common skeleton of a profile step and lets later code overwrite one metadata value in
 * place. The two functions are tied by the "reason" entry: profile_description adds it even when
 * there is no provenance, with an empty value, and replace_profile_metadata asserts that the key
 * it is given already exists.
 */
#include "zur-codegen/package/profile/profile_description.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::profile {

zur_package::ProfileStep profile_description(std::uint32_t index, std::uint32_t source,
                                             const std::optional<low::graph::WorkProvenance>& provenance,
                                             zur_package::ProfileWorkKind kind, std::string label) {
  zur_package::ProfileStep step{.index = index,
                                .source = source,
                                .depth = 0,
                                .work_kind = kind,
                                .exchange_phase = 0,
                                .name = {},
                                .label = std::move(label),
                                .metadata = {},
                                .exchange_activity = {}};
  // Provenance and operation are both optional; operation 7 gives the name "operation.7", and
  // without either the name stays empty.
  if (provenance && provenance->operation) step.name = fmt::format("operation.{}", provenance->operation->index);
  step.metadata.push_back({"reason", provenance ? zur_common::debug_string(provenance->reason) : std::string()});
  if (provenance && provenance->value) step.metadata.push_back({"value", fmt::format("{}", provenance->value->index)});
  return step;
}

void replace_profile_metadata(zur_package::ProfileStep& step, std::string_view key, std::string value) {
  // Takes the first entry with this key; a later duplicate would keep its value.
  const auto entry = std::ranges::find(step.metadata, key, &zur_package::ProfileMetadata::key);
  ZUR_ASSERT(entry != step.metadata.end(), "a profile step carries the metadata it replaces");
  entry->value = std::move(value);
}

}  // namespace zur_codegen::package::profile
