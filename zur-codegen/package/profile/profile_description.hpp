// The part every profile step shares, whatever it measures: its position in
// the tile's list, what it measures (`source`), the name and reason taken from
// why the work exists, its label and its kind. Steps then add the metadata of
// their own kind behind "reason" and "value".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zur-codegen/low/graph/work_provenance.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::profile {

// Name "operation.{}" when the provenance names an operation, else empty;
// metadata "reason" (the provenance's reason, empty without one) and
// "value" when the provenance names a value; depth and exchange phase 0.
zur_package::ProfileStep profile_description(std::uint32_t index, std::uint32_t source,
                                             const std::optional<low::graph::WorkProvenance>& provenance,
                                             zur_package::ProfileWorkKind kind, std::string label);

// The metadata value of `key`; the key must be present.
void replace_profile_metadata(zur_package::ProfileStep& step, std::string_view key, std::string value);

}  // namespace zur_codegen::package::profile
