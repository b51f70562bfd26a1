/*
 * Walks the operations depth-first and rewrites each copy id to its slot in a second table, which
 * is filled as ids are met. A map from old to new ids, shared with the recursion into repeat
 * bodies, keeps a copy named twice from being stored twice.
 */
#include "zur-codegen/low/passes/compact_copies.hpp"

#include <cstdint>
#include <optional>
#include <variant>

#include "zur-common/error.hpp"

namespace zur_codegen::low::passes {
namespace {

using Copy = copy::CopyOperation<graph::BlockValueId>;

void renumber(std::vector<graph::BlockOperation>& operations, const std::vector<Copy>& old_copies,
              std::vector<Copy>& new_copies, std::vector<std::optional<graph::LocalCopyId>>& renamed) {
  for (graph::BlockOperation& operation : operations) {
    if (auto* entry = std::get_if<graph::BlockOperation::Copy>(&operation.value)) {
      ZUR_ASSERT(entry->copy.index < old_copies.size(), "copy id outside the tile graph");
      std::optional<graph::LocalCopyId>& renamed_to = renamed[entry->copy.index];
      // Starting from an empty new table, operations naming 5, 2, 5 turn old copy 5 into 0 and 2
      // into 1, and the second 5 reuses 0.
      if (!renamed_to) {
        // The new table never outgrows the old one, whose ids fit 32 bits.
        renamed_to = graph::LocalCopyId{static_cast<std::uint32_t>(new_copies.size())};
        // The id is taken before this append, so it equals the index the copy lands at.
        new_copies.push_back(old_copies[entry->copy.index]);
      }
      entry->copy = *renamed_to;
    } else if (auto* repeat = std::get_if<graph::BlockOperation::Repeat>(&operation.value)) {
      renumber(repeat->repeat->body.operations, old_copies, new_copies, renamed);
    }
  }
}

}  // namespace

void compact_copies(std::vector<graph::BlockOperation>& operations, const std::vector<Copy>& old_copies,
                    std::vector<Copy>& new_copies) {
  std::vector<std::optional<graph::LocalCopyId>> renamed(old_copies.size());
  renumber(operations, old_copies, new_copies, renamed);
}

}  // namespace zur_codegen::low::passes
