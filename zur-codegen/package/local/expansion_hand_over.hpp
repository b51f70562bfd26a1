// Carries one program's expansion from its validation to a later validation
// of the same program under another tile mapping, which then starts from it
// instead of expanding the program again. The search fills one only for the
// validation it hands over from and empties it after the one it hands to:
// at device scale an expanded graph is large.
#pragma once

#include <optional>

#include "zur-codegen/package/expanded_program.hpp"

namespace zur_codegen::package::local {

struct ExpansionHandOver {
  std::optional<ExpandedProgram> expanded;
};

}  // namespace zur_codegen::package::local
