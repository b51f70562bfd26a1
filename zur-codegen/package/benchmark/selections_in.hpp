// How often operations of a planned program recur with an identical planning
// signature, per category ("copy", "compute" and "sum" for the primitive
// kinds, "other" for every other operation). The signature is what planning
// an operation depends on: the program's tile count, the operation kind with
// its plan, and each operand's tensor type, tile offset and storage group,
// the groups renumbered per operation so that only the aliasing pattern
// between operands counts, not which groups they are.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>

#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::package::benchmark {

// The operations of one category seen so far and their distinct signatures.
struct CategorySelections {
  std::uint64_t count = 0;
  std::set<std::string> signatures;
};

// Keyed by category name; a category appears once an operation falls into it.
using SelectionCategories = std::map<std::string, CategorySelections>;

struct SelectionReuse {
  // Operations of the category seen.
  std::uint64_t occurrences = 0;
  // Distinct planning signatures among them.
  std::uint64_t distinct = 0;

  friend bool operator==(const SelectionReuse&, const SelectionReuse&) = default;
};

// Adds every operation of `operations` (values of `program`) to
// `categories`. A repeat adds nothing itself; its body is walked once, not
// once per iteration.
void selections_in(const mid::MidProgram& program, std::span<const mid::MidOperation> operations,
                   SelectionCategories& categories);

// Occurrences and distinct signatures per category.
std::map<std::string, SelectionReuse> selection_reuse(const SelectionCategories& categories);

}  // namespace zur_codegen::package::benchmark
