/*
 * Walks planned operations, sorts them into categories and records a textual signature for each.
 * Equal signatures collapse in a set, so comparing the operation count with the set size shows how
 * often planning repeats itself. The walk accumulates into the caller's map, and a separate step
 * reduces that map to plain numbers.
 */
#include "zur-codegen/package/benchmark/selections_in.hpp"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <variant>
#include <vector>

#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::benchmark {

namespace {

// "sum" is the fallthrough for a primitive that is neither copy nor compute, so a new primitive
// kind would be counted there until it gets its own test. Repeats do not reach this function from
// the walk below.
std::string_view category_of(const mid::MidOperation& operation) {
  const auto* step = std::get_if<mid::primitive::Primitive>(&operation.kind.value);
  if (step == nullptr) return "other";
  if (std::holds_alternative<mid::primitive::Primitive::Copy>(step->value)) return "copy";
  if (std::holds_alternative<mid::primitive::Primitive::Compute>(step->value)) return "compute";
  return "sum";
}

// "{tile count}|{kind}|{operands}", the operands (inputs, then results) as
// (tensor type, tile offset, storage group) with the groups numbered from 0
// in order of first appearance.
std::string selection_signature(const mid::MidProgram& program, const mid::MidOperation& operation) {
  using Operand = std::tuple<const mid::layout::TensorType&, std::uint16_t, std::size_t>;
  std::vector<mid::MidValueId> groups;
  // The tuples refer to tensor types inside `program.values` instead of copying them, so the
  // program must stay unchanged until the list is written.
  std::vector<Operand> operands;
  const auto add = [&](mid::MidValueId id) {
    ZUR_ASSERT(id.index < program.values.size(), "an operation names a value of its program");
    const mid::MidValue& value = program.values[id.index];
    std::size_t group = 0;
    while (group < groups.size() && groups[group] != value.storage_group) ++group;
    // A group not found by the search has index `groups.size()`, exactly the slot this push fills.
    // Storage groups 7, 3, 7 become 0, 1, 0, and so do 5, 9, 5, which makes the two patterns
    // equal.
    if (group == groups.size()) groups.push_back(value.storage_group);
    operands.emplace_back(value.tensor_type, value.tile_offset, group);
  };
  // Inputs come before results, and both share one group numbering, so a result that aliases an
  // input shows the same number.
  for (const mid::MidValueId id : operation.inputs) add(id);
  for (const mid::MidValueId id : operation.results) add(id);

  std::string text;
  zur_common::DebugWriter w(text);
  w.value(program.tile_count);
  w.raw("|");
  w.value(operation.kind);
  w.raw("|");
  auto list = w.list();
  for (const Operand& operand : operands) list.item(operand);
  list.finish();
  return text;
}

}  // namespace

void selections_in(const mid::MidProgram& program, std::span<const mid::MidOperation> operations,
                   SelectionCategories& categories) {
  for (const mid::MidOperation& operation : operations) {
    if (const auto* repeat = std::get_if<mid::MidRepeat>(&operation.kind.value)) {
      // Recursion handles repeats nested in repeats, with all levels adding to the same
      // categories.
      selections_in(program, repeat->body.operations, categories);
      continue;
    }
    CategorySelections& category = categories[std::string(category_of(operation))];
    ++category.count;
    // The count rises for every operation, while the set ignores a signature it already holds.
    // Three operations with two signatures give 3 occurrences and 2 distinct.
    category.signatures.insert(selection_signature(program, operation));
  }
}

std::map<std::string, SelectionReuse> selection_reuse(const SelectionCategories& categories) {
  std::map<std::string, SelectionReuse> reuse;
  for (const auto& [name, category] : categories) {
    reuse.emplace(name, SelectionReuse{.occurrences = category.count, .distinct = category.signatures.size()});
  }
  return reuse;
}

}  // namespace zur_codegen::package::benchmark
