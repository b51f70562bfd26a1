// Renumbers a region's copies densely: the copies its operations name move to
// a new table in order of first mention (repeat bodies visited where they
// stand), so copies no operation names any longer disappear.
#pragma once

#include <vector>

#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::low::passes {

// Appends each named copy of `old_copies` to `new_copies` once and points
// every `Copy` operation at its new index. An id outside `old_copies` is a
// broken graph invariant.
void compact_copies(std::vector<graph::BlockOperation>& operations,
                    const std::vector<copy::CopyOperation<graph::BlockValueId>>& old_copies,
                    std::vector<copy::CopyOperation<graph::BlockValueId>>& new_copies);

}  // namespace zur_codegen::low::passes
