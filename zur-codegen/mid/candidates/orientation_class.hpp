// The two orientation classes of element orders. Orders of one class store a
// matrix panel the same way round, so the demand matching and the search's
// conversion filters treat them as interchangeable.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/mid/layout/element_order.hpp"

namespace zur_codegen::mid::candidates {

// A: block-major `Matrix`, AMP `TransposedLeft`. B: block-major
// `TransposedMatrix`, AMP `Left` and `TransposedRight`.
enum class OrientationClass : std::uint8_t { A, B };

// None for row-major and the AMP result orders.
std::optional<OrientationClass> orientation_class(const layout::ElementOrder& order);

}  // namespace zur_codegen::mid::candidates
