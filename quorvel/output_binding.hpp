// Finds a named binding of a host byte image and where its bytes start: the
// image holds the bindings in list order, each as long as its largest slice
// end (0 without slices).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

struct LocatedBinding {
  const zur_package::Binding* binding = nullptr;
  // Where the binding starts in the image.
  std::uint64_t offset = 0;
};

// The first binding of that name. Errors: "host output binding offset
// overflow", "package has no {} output binding".
std::expected<LocatedBinding, zur_common::Error> output_binding(std::span<const zur_package::Binding> bindings,
                                                                std::string_view name);

}  // namespace quorvel
