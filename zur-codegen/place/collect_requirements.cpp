/*
 * Walks a tile's work list and turns each copy and kernel run into demands on the shards it
 * touches. Alignment and tail demands go through raise into the vector indexed by shard;
 * distinct-element groups become pairs appended to the conflict list. A repeat recurses into its
 * body with the same two containers, so the results of nested bodies gather in one place. The
 * caller must size the requirements to the tile graph beforehand, as raise asserts the index and
 * never grows the vector.
 */
#include "zur-codegen/place/collect_requirements.hpp"

#include <algorithm>
#include <variant>

#include "zur-common/error.hpp"

namespace zur_codegen::place {
namespace {

constexpr std::uint32_t COPY_ALIGNMENT = 8;

void raise(std::vector<Requirement>& requirements, low::graph::BlockValueId shard, const Requirement& by) {
  ZUR_ASSERT(shard.index < requirements.size(), "shard id outside the tile graph");
  requirements[shard.index] = merge(requirements[shard.index], by);
}

Requirement of(const low::call::KernelAccess& access) {
  return Requirement{access.alignment, access.access_tail_bytes};
}

// The shards one member of a distinct-elements group names.
std::vector<ShardIndex> operand_shards(const low::graph::KernelRun& run, const mid::op::MemoryOperand& operand) {
  // An input yields one shard per view, so a shard seen through two views is listed twice.
  // Whatever is not an input stands for the primary output.
  std::vector<ShardIndex> shards;
  if (const auto* input = std::get_if<mid::op::MemoryOperand::Input>(&operand.value)) {
    ZUR_ASSERT(input->index < run.operands.size(), "distinct-elements group names a missing operand");
    for (const low::graph::ShardView& view : run.operands[input->index].views) shards.push_back(view.shard.index);
  } else {
    shards.push_back(run.output.shard.index);
  }
  return shards;
}

void collect_kernel(const low::graph::KernelRun& run, std::vector<Requirement>& requirements,
                    std::vector<ConflictPair>& conflicts) {
  ZUR_ASSERT(run.metadata != nullptr, "kernel run without a description");
  const low::call::KernelRequirements& needs = run.metadata->requirements;
  for (const auto& group : needs.distinct_elements) {
    std::vector<std::vector<ShardIndex>> members;
    for (const mid::op::MemoryOperand& operand : group) members.push_back(operand_shards(run, operand));
    for (std::size_t j = 0; j < members.size(); ++j) {
      // Pairs join shards of different members only, with k below j so that two members meet once:
      // three members meet as (1,0), (2,0) and (2,1). Views of one member may therefore share an
      // element.
      for (std::size_t k = 0; k < j; ++k) {
        for (const ShardIndex x : members[j]) {
          for (const ShardIndex y : members[k]) conflicts.emplace_back(x, y);
        }
      }
    }
  }
  // Only operands that also have a described access raise anything; with three operands and two
  // descriptions the third is left as it was.
  const std::size_t inputs = std::min(run.operands.size(), needs.inputs.size());
  for (std::size_t j = 0; j < inputs; ++j) {
    for (const low::graph::ShardView& view : run.operands[j].views) raise(requirements, view.shard, of(needs.inputs[j]));
  }
  raise(requirements, run.output.shard, of(needs.output));
  const std::size_t extras = std::min(run.extra_outputs.size(), needs.extra_outputs.size());
  for (std::size_t j = 0; j < extras; ++j) raise(requirements, run.extra_outputs[j].shard, of(needs.extra_outputs[j]));
}

}  // namespace

void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          std::vector<Requirement>& requirements, std::vector<ConflictPair>& conflicts) {
  for (const low::TileWorkRef& item : program.work(list.work)) {
    if (const auto* copy = std::get_if<low::TileWorkRef::Copy>(&item.value)) {
      raise(requirements, copy->copy->source, Requirement{COPY_ALIGNMENT, 0});
      raise(requirements, copy->copy->destination, Requirement{COPY_ALIGNMENT, 0});
    } else if (const auto* kernel = std::get_if<low::TileWorkRef::Kernel>(&item.value)) {
      collect_kernel(*kernel->run, requirements, conflicts);
    } else if (const auto* repeat = std::get_if<low::TileWorkRef::Repeat>(&item.value)) {
      // The body runs on the same storage however often it repeats, so one walk covers its
      // iterations.
      collect_requirements(program, repeat->run->body, requirements, conflicts);
    }
  }
}

}  // namespace zur_codegen::place
