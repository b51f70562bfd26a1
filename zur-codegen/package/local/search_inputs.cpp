/*
 * Derives new search inputs on a copy, so work still holding the old ones sees no change.
 */
#include "zur-codegen/package/local/search_inputs.hpp"

#include <utility>

#include "zur-common/error.hpp"

namespace zur_codegen::package::local {

std::shared_ptr<const SearchInputs> with_pinned_input_formats(const SearchInputs& inputs,
                                                              const mid::PipelineConfig& unpinned,
                                                              const mid::MidProgram& program) {
  SearchInputs pinned = inputs;
  // Replaced before the loop, so pins held only by `inputs.working` are dropped.
  pinned.working = unpinned;
  const auto& graph_inputs = pinned.graph->inputs;
  // Inputs pair by position up to the shorter list: with 3 graph inputs and 2 program inputs, the
  // third gets no pin here.
  for (std::size_t i = 0; i < graph_inputs.size() && i < program.inputs.size(); ++i) {
    const mid::MidValueId value = program.inputs[i].value;
    ZUR_ASSERT(value.index < program.values.size(), "a program input names a program value");
    pinned.working.inputs.insert_or_assign(graph_inputs[i].value, program.values[value.index].tensor_type.format);
  }
  return std::make_shared<const SearchInputs>(std::move(pinned));
}

}  // namespace zur_codegen::package::local
