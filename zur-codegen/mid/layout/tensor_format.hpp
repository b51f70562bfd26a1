// A tensor's precision and layout: everything about its storage except its shape.
#pragma once

#include <functional>
#include <optional>

#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/panel_shape.hpp"
#include "zur-codegen/mid/layout/precision.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

struct TensorFormat {
  Precision precision;
  Layout layout;

  // The panel in which tensors of this format are exchanged: F8F143 and F16
  // matrix operand orders only; none for F32, row-major and AMP results.
  std::optional<PanelShape> exchange_panel_shape() const;

  friend bool operator==(const TensorFormat&, const TensorFormat&) = default;
};

void write_debug(zur_common::DebugWriter& w, const TensorFormat& format);
void hash_append(Hasher& h, const TensorFormat& format);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::TensorFormat> {
  std::size_t operator()(const zur_codegen::mid::layout::TensorFormat& format) const noexcept;
};
