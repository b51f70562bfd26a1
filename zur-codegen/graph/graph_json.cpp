#include "zur-codegen/graph/graph_json.hpp"

namespace zur_codegen::graph {

namespace json = zur_common::json;

void write_json(json::Writer& w, ValueId id) { w.unsigned_integer(id.index); }
void write_json(json::Writer& w, OperationId id) { w.unsigned_integer(id.index); }
json::Status read_json(json::Reader& r, ValueId& id) { return r.read(id.index); }
json::Status read_json(json::Reader& r, OperationId& id) { return r.read(id.index); }

void write_json(json::Writer& w, const GemmOptions& options) {
  w.begin_object();
  w.field("transpose_left", options.transpose_left);
  w.field("transpose_right", options.transpose_right);
  w.end_object();
}

json::Status read_json(json::Reader& r, GemmOptions& options) {
  static constexpr json::Field kFields[] = {{"transpose_left"}, {"transpose_right"}};
  return r.read_fields("struct GemmOptions", kFields, options.transpose_left, options.transpose_right);
}

void write_json(json::Writer& w, const AttentionScale& scale) {
  if (const auto* bits = std::get_if<AttentionScale::ValueBits>(&scale.value)) {
    w.begin_variant("ValueBits");
    w.unsigned_integer(bits->bits);
    w.end_variant();
    return;
  }
  w.unit_variant("InverseSqrtQueryWidth");
}

json::Status read_json(json::Reader& r, AttentionScale& scale) {
  static constexpr json::VariantName kVariants[] = {{"InverseSqrtQueryWidth"}, {"ValueBits", true}};
  return r.read_variant("enum AttentionScale", kVariants, [&](std::size_t index) -> json::Status {
    if (index == 0) {
      scale.value = AttentionScale::InverseSqrtQueryWidth{};
      return {};
    }
    AttentionScale::ValueBits bits{};
    if (auto s = r.read(bits.bits); !s) return s;
    scale.value = bits;
    return {};
  });
}

void write_json(json::Writer& w, const AttentionOptions& options) {
  w.begin_object();
  w.field("causal", options.causal);
  w.field("scale", options.scale);
  w.end_object();
}

json::Status read_json(json::Reader& r, AttentionOptions& options) {
  static constexpr json::Field kFields[] = {{"causal"}, {"scale"}};
  return r.read_fields("struct AttentionOptions", kFields, options.causal, options.scale);
}

void write_json(json::Writer& w, const AxisSlice& slice) {
  w.begin_object();
  w.field("axis", slice.axis);
  w.field("start", slice.start);
  w.field("length", slice.length);
  w.end_object();
}

json::Status read_json(json::Reader& r, AxisSlice& slice) {
  static constexpr json::Field kFields[] = {{"axis"}, {"start"}, {"length"}};
  return r.read_fields("struct AxisSlice", kFields, slice.axis, slice.start, slice.length);
}

}  // namespace zur_codegen::graph

namespace zur_codegen::graph::view {

namespace json = zur_common::json;

void write_json(json::Writer& w, const AxisFactorView& view) {
  w.begin_object();
  w.field("split_axis", view.split_axis);
  w.field("merge_axis", view.merge_axis);
  w.field("factor", view.factor);
  w.field("reversed", view.reversed);
  w.end_object();
}

json::Status read_json(json::Reader& r, AxisFactorView& view) {
  static constexpr json::Field kFields[] = {{"split_axis"}, {"merge_axis"}, {"factor"}, {"reversed"}};
  return r.read_fields("struct AxisFactorView", kFields, view.split_axis, view.merge_axis, view.factor,
                       view.reversed);
}

}  // namespace zur_codegen::graph::view
