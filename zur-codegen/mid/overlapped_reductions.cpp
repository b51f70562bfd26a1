/*
 * Gathers sums that can run side by side into adjacent positions and has their results placed
 * anew. It first records how each storage key is read, then scans the operations from the front
 * and grows a group from each eligible sum until something blocks it. Groups of two or more are
 * rewritten inside a copy of the program. The keys, readers and tile counts are looked up in the
 * original throughout, so earlier regrouping does not affect later decisions.
 */
#include "zur-codegen/mid/overlapped_reductions.hpp"

#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/mid/consecutive_rotation.hpp"

namespace zur_codegen::mid {

namespace {

using primitive::Primitive;

// Who reads each storage key among the top-level operations.
struct KeyReaders {
  std::size_t count = 0;
  // Starts true and is cleared by the first reader that is not a copy, so it means something only
  // when count is above 0.
  bool only_copies = true;
};

struct Walk {
  const MidProgram& program;
  std::set<MidValueId> output_keys;
  std::map<MidValueId, KeyReaders> readers;

  // Dependencies are compared by storage group, not by value id, so two values sharing storage
  // count as the same place.
  MidValueId key(MidValueId value) const { return program.values[value.index].storage_group; }

  // Eligible is a sum with exactly one result whose storage is not a program output and has at
  // least one reader, all of them copies.
  bool movable_sum(const MidOperation& operation) const {
    if (primitive_of<Primitive::Sum>(operation) == nullptr || operation.results.size() != 1) return false;
    const MidValueId result = key(operation.results[0]);
    if (output_keys.contains(result)) return false;
    const auto found = readers.find(result);
    return found != readers.end() && found->second.count > 0 && found->second.only_copies;
  }

  std::uint32_t tiles_of(const MidOperation& sum) const {
    return program.values[sum.results[0].index].tensor_type.format.layout.tiling.tile_count;
  }

  // Whether `q` reads what a member writes, or writes what a member reads or writes.
  bool conflicts(const MidOperation& q, const std::set<MidValueId>& member_reads,
                 const std::set<MidValueId>& member_writes) const {
    // Operations passed over by the scan end up ahead of the members, so they must not need a
    // member's result or overwrite its storage or its inputs. Two reads of the same key do not
    // conflict.
    for (const MidValueId input : q.inputs) {
      if (member_writes.contains(key(input))) return true;
    }
    for (const MidValueId result : q.results) {
      if (member_writes.contains(key(result)) || member_reads.contains(key(result))) return true;
    }
    return false;
  }
};

}  // namespace

std::optional<MidProgram> with_overlapped_reductions(const MidProgram& program, std::uint64_t reductions) {
  if (program.operations.empty()) return std::nullopt;
  Walk walk{.program = program, .output_keys = {}, .readers = {}};
  for (const MidValueId output : program.outputs) walk.output_keys.insert(walk.key(output));
  for (const MidOperation& operation : program.operations) {
    const bool copy = primitive_of<Primitive::Copy>(operation) != nullptr;
    // The set makes an operation that reads one key through several values count as one reader.
    std::set<MidValueId> read;
    for (const MidValueId value : operation.read_values()) read.insert(walk.key(value));
    for (const MidValueId key : read) {
      KeyReaders& readers = walk.readers[key];
      ++readers.count;
      readers.only_copies = readers.only_copies && copy;
    }
  }

  MidProgram candidate = program;
  std::vector<MidOperation>& operations = candidate.operations;
  bool regrouped = false;
  std::size_t c = 0;
  while (c < operations.size()) {
    if (!walk.movable_sum(operations[c])) {
      ++c;
      continue;
    }
    std::vector<std::size_t> members{c};
    std::uint64_t tiles = walk.tiles_of(operations[c]);
    std::set<MidValueId> member_reads;
    std::set<MidValueId> member_writes;
    const auto join = [&](const MidOperation& sum) {
      for (const MidValueId input : sum.inputs) member_reads.insert(walk.key(input));
      for (const MidValueId result : sum.results) member_writes.insert(walk.key(result));
    };
    join(operations[c]);
    // A limit of 0 or 1 keeps this loop from running, so no group forms.
    for (std::size_t k = c + 1; k < operations.size() && members.size() < reductions; ++k) {
      const MidOperation& q = operations[k];
      if (!std::holds_alternative<Primitive>(q.kind.value)) break;
      if (const auto* compute = primitive_of<Primitive::Compute>(q)) {
        // The scan passes only compute steps that have a product and no output aliases.
        if (!compute->product || !compute->output_aliases.empty()) break;
      }
      // Checked before a sum may join, so members are also independent of each other. A member may
      // still read what a passed operation wrote, since that operation stays ahead of it.
      if (walk.conflicts(q, member_reads, member_writes)) break;
      if (!walk.movable_sum(q)) continue;
      // The results must fit side by side. With 10 tiles and 6 taken, a sum of 4 joins, but one of
      // 5 ends the group, even if a smaller sum follows.
      if (tiles + walk.tiles_of(q) > program.tile_count) break;
      tiles += walk.tiles_of(q);
      members.push_back(k);
      join(q);
    }
    if (members.size() < 2) {
      ++c;
      continue;
    }

    // The members close up behind the last one; what lay between them moves ahead.
    std::vector<MidOperation> run;
    // With members 2 and 5, the operations 3 and 4 move ahead and the order becomes 3, 4, 2, 5.
    // Both lists keep their relative order.
    std::vector<MidOperation> between;
    const std::set<std::size_t> chosen(members.begin(), members.end());
    for (std::size_t k = members.front(); k <= members.back(); ++k) {
      (chosen.contains(k) ? run : between).push_back(std::move(operations[k]));
    }
    std::size_t at = members.front();
    for (MidOperation& operation : between) operations[at++] = std::move(operation);
    std::vector<MidValueId> results;
    for (MidOperation& operation : run) {
      // Must be read before the next line moves the operation away.
      results.push_back(operation.results[0]);
      operations[at++] = std::move(operation);
    }
    rotate_consecutively(candidate, program, results);
    regrouped = true;
    // The position is now one past the last member, so an operation joins at most one group.
    c = at;
  }
  if (!regrouped) return std::nullopt;
  return candidate;
}

}  // namespace zur_codegen::mid
