// A tensor shape as snapshot labels and traffic group names show it:
// `TensorShape([1, 64, 64])`, the shape's own dimension list under its type
// name, so that a reader of a captured snapshot can tell shapes from the
// extent lengths printed beside them.
#pragma once

#include "zur-codegen/graph/tensor_shape.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::exchange {

// Borrows the shape; print it with `zur_common::dbg`.
struct TensorShapeLabel {
  const graph::TensorShape& shape;
};

void write_debug(zur_common::DebugWriter& w, const TensorShapeLabel& label);

}  // namespace zur_codegen::exchange
