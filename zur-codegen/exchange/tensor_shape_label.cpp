/*
 * Prints the label as a one-item tuple holding the shape's own debug form.
 */
#include "zur-codegen/exchange/tensor_shape_label.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::exchange {

void write_debug(zur_common::DebugWriter& w, const TensorShapeLabel& label) {
  w.tuple("TensorShape").item(label.shape).finish();
}

}  // namespace zur_codegen::exchange
