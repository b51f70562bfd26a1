// Carries one program's expansion from its validation to a later validation
// of the same program under another tile mapping, which then starts from it
// instead of expanding the program again. The search's run-ahead fills one
// only for the validation it hands over from and empties it after the one
// it hands to: at device scale an expanded graph is large.
#pragma once

#include <functional>
#include <optional>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/expanded_program.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::package::local {

struct ExpansionHandOver {
  std::optional<ExpandedProgram> expanded;
  // Called by the validation that fills the hand-over once its program is
  // placed, before its exchanges are lowered, on that validation's thread,
  // with its expansion and the program and placement its plan keeps
  // (nothing after changes either): the later validation can be proposed
  // and started from them while this one lowers and assembles. It holds
  // only values of its own (copies, or shared ownership), never state of
  // whoever runs the validation, and keeps nothing it is handed by
  // reference past the call.
  std::function<void(const ExpandedProgram&, const low::LowProgram&, const place::Placement&)> placed;
};

}  // namespace zur_codegen::package::local
