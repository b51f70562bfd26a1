// Layouts resolved against shapes, each (layout, shape) pair at most once.
// The checks a candidate search runs on every plan (legality, tile memory)
// read the same layouts again and again, and resolving a layout over many
// tiles is costly; a memo shared by those checks resolves each one once and
// answers exactly what `Layout::resolve` answers. A memo belongs to one
// thread; the answers it hands out live as long as it does.
#pragma once

#include <cstddef>
#include <expected>
#include <unordered_map>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/mid/resolved/resolved_layout.hpp"

namespace zur_codegen::mid::resolved {

class ResolutionMemo {
 public:
  using Resolution = std::expected<ResolvedLayout, layout::LayoutError>;

  // `layout.resolve(shape)`, computed on the first request for this pair.
  const Resolution& resolve(const layout::Layout& layout, const graph::TensorShape& shape);

  // The pairs resolved so far.
  std::size_t size() const { return entries_.size(); }

 private:
  struct Key {
    layout::Layout layout;
    graph::TensorShape shape;
  };
  // A key looked up without copying its layout.
  struct KeyView {
    const layout::Layout& layout;
    const graph::TensorShape& shape;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& key) const { return (*this)(KeyView{key.layout, key.shape}); }
    std::size_t operator()(const KeyView& key) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const auto& a, const auto& b) const { return a.layout == b.layout && a.shape == b.shape; }
  };

  std::unordered_map<Key, Resolution, KeyHash, KeyEqual> entries_;
};

}  // namespace zur_codegen::mid::resolved
