// How the tests print the expansion's error and its view pairs. One
// definition for every support header and test file that needs them: a unity
// batch may include several of those.
#pragma once

#include <ostream>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/mapping/view_pair.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::low::expand {
inline void PrintTo(const ExpansionError& error, std::ostream* os) { *os << zur_common::debug_string(error); }
namespace mapping {
inline void PrintTo(const ViewPair& pair, std::ostream* os) { *os << zur_common::debug_string(pair); }
}  // namespace mapping
}  // namespace zur_codegen::low::expand
