// Moved to zur-common; kept only until every includer names the new header.
#pragma once

#include "zur-common/speculative.hpp"

namespace zur_codegen::package::local {
using zur_common::Speculative;
}  // namespace zur_codegen::package::local
