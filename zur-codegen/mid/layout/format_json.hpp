// JSON forms of the tensor format types that the search-state checkpoint
// stores in operand requirements, rearrange kernels and its map of graph
// input formats. Writers emit the one compact form; readers accept every form
// the strict JSON layer allows (records as objects or arrays, unit variants
// also as {"Name":null}), so that reading written text gives back an equal
// value. Only "tile_stride" of an axis tiling may be left out of its object.
#pragma once

#include "zur-codegen/mid/layout/axis_tiling.hpp"
#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/memory_class.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/tensor_axis.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/layout/tensor_tiling.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_codegen::mid::layout {

void write_json(zur_common::json::Writer& w, const Precision& precision);
void write_json(zur_common::json::Writer& w, MemoryClass memory_class);
void write_json(zur_common::json::Writer& w, AmpOrder order);
void write_json(zur_common::json::Writer& w, const BlockMajorOrder& order);
void write_json(zur_common::json::Writer& w, const ElementOrder& order);
void write_json(zur_common::json::Writer& w, const TensorAxis& axis);
void write_json(zur_common::json::Writer& w, Padding padding);
void write_json(zur_common::json::Writer& w, const AxisTiling& tiling);
void write_json(zur_common::json::Writer& w, const TensorTiling& tiling);
void write_json(zur_common::json::Writer& w, const Layout& layout);
void write_json(zur_common::json::Writer& w, const TensorFormat& format);

zur_common::json::Status read_json(zur_common::json::Reader& r, Precision& precision);
zur_common::json::Status read_json(zur_common::json::Reader& r, MemoryClass& memory_class);
zur_common::json::Status read_json(zur_common::json::Reader& r, AmpOrder& order);
zur_common::json::Status read_json(zur_common::json::Reader& r, BlockMajorOrder& order);
zur_common::json::Status read_json(zur_common::json::Reader& r, ElementOrder& order);
zur_common::json::Status read_json(zur_common::json::Reader& r, TensorAxis& axis);
zur_common::json::Status read_json(zur_common::json::Reader& r, Padding& padding);
zur_common::json::Status read_json(zur_common::json::Reader& r, AxisTiling& tiling);
zur_common::json::Status read_json(zur_common::json::Reader& r, TensorTiling& tiling);
zur_common::json::Status read_json(zur_common::json::Reader& r, Layout& layout);
zur_common::json::Status read_json(zur_common::json::Reader& r, TensorFormat& format);

}  // namespace zur_codegen::mid::layout
