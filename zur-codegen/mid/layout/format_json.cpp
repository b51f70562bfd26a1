#include "zur-codegen/mid/layout/format_json.hpp"

#include <string_view>
#include <utility>

namespace zur_codegen::mid::layout {

namespace json = zur_common::json;

namespace {

constexpr std::string_view kMemoryClassNames[] = {"Zur21Standard", "Zur21Interleaved"};
constexpr std::string_view kAmpOrderNames[] = {"Left", "TransposedLeft", "TransposedRight", "Output",
                                               "TransposedOutput"};
constexpr std::string_view kPaddingNames[] = {"Reject", "Zero"};

// Both block-major variants carry the same two fields.
template <class Block>
void write_block(json::Writer& w, std::string_view name, const Block& block) {
  w.begin_variant(name);
  w.begin_object();
  w.field("row_block", block.row_block);
  w.field("column_block", block.column_block);
  w.end_object();
  w.end_variant();
}

template <class Block>
json::Status read_block(json::Reader& r, std::string_view expected, Block& block) {
  static constexpr json::Field kFields[] = {{"row_block"}, {"column_block"}};
  return r.read_fields(expected, kFields, block.row_block, block.column_block);
}

// Reads a record into a fresh value and hands it over only when the whole
// record was read, so fields left out never keep what the target held.
template <class T, class ReadFields>
json::Status read_fresh(T& out, ReadFields read_fields) {
  T value{};
  if (auto s = read_fields(value); !s) return s;
  out = std::move(value);
  return {};
}

}  // namespace

void write_json(json::Writer& w, const Precision& precision) {
  if (const auto* f8 = std::get_if<Precision::F8F143>(&precision.value)) {
    w.begin_variant("F8F143");
    w.begin_object();
    w.field("scale_exponent", f8->scale_exponent);
    w.end_object();
    w.end_variant();
    return;
  }
  w.unit_variant(std::holds_alternative<Precision::F16>(precision.value) ? "F16" : "F32");
}

json::Status read_json(json::Reader& r, Precision& precision) {
  static constexpr json::VariantName kVariants[] = {{"F8F143", true}, {"F16"}, {"F32"}};
  static constexpr json::Field kF8Fields[] = {{"scale_exponent"}};
  return r.read_variant("enum Precision", kVariants, [&](std::size_t index) -> json::Status {
    switch (index) {
      case 0: {
        Precision::F8F143 f8{};
        if (auto s = r.read_fields("struct variant Precision::F8F143", kF8Fields, f8.scale_exponent); !s) return s;
        precision.value = f8;
        return {};
      }
      case 1: precision.value = Precision::F16{}; return {};
      default: precision.value = Precision::F32{}; return {};
    }
  });
}

void write_json(json::Writer& w, MemoryClass memory_class) {
  w.unit_variant(kMemoryClassNames[static_cast<std::size_t>(memory_class)]);
}

json::Status read_json(json::Reader& r, MemoryClass& memory_class) {
  return r.read_enum("enum MemoryClass", kMemoryClassNames, memory_class);
}

void write_json(json::Writer& w, AmpOrder order) { w.unit_variant(kAmpOrderNames[static_cast<std::size_t>(order)]); }

json::Status read_json(json::Reader& r, AmpOrder& order) { return r.read_enum("enum AmpOrder", kAmpOrderNames, order); }

void write_json(json::Writer& w, const BlockMajorOrder& order) {
  if (const auto* matrix = std::get_if<BlockMajorOrder::Matrix>(&order.value)) {
    write_block(w, "Matrix", *matrix);
    return;
  }
  write_block(w, "TransposedMatrix", std::get<BlockMajorOrder::TransposedMatrix>(order.value));
}

json::Status read_json(json::Reader& r, BlockMajorOrder& order) {
  static constexpr json::VariantName kVariants[] = {{"Matrix", true}, {"TransposedMatrix", true}};
  return r.read_variant("enum BlockMajorOrder", kVariants, [&](std::size_t index) -> json::Status {
    if (index == 0) {
      BlockMajorOrder::Matrix matrix{};
      if (auto s = read_block(r, "struct variant BlockMajorOrder::Matrix", matrix); !s) return s;
      order.value = matrix;
      return {};
    }
    BlockMajorOrder::TransposedMatrix transposed{};
    if (auto s = read_block(r, "struct variant BlockMajorOrder::TransposedMatrix", transposed); !s) return s;
    order.value = transposed;
    return {};
  });
}

void write_json(json::Writer& w, const ElementOrder& order) {
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    w.begin_variant("BlockMajor");
    write_json(w, block->order);
    w.end_variant();
    return;
  }
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) {
    w.begin_variant("Amp");
    write_json(w, amp->order);
    w.end_variant();
    return;
  }
  w.unit_variant("RowMajor");
}

json::Status read_json(json::Reader& r, ElementOrder& order) {
  static constexpr json::VariantName kVariants[] = {{"RowMajor"}, {"BlockMajor", true}, {"Amp", true}};
  return r.read_variant("enum ElementOrder", kVariants, [&](std::size_t index) -> json::Status {
    switch (index) {
      case 0: order.value = ElementOrder::RowMajor{}; return {};
      case 1: {
        ElementOrder::BlockMajor block{};
        if (auto s = read_json(r, block.order); !s) return s;
        order.value = block;
        return {};
      }
      default: {
        ElementOrder::Amp amp{};
        if (auto s = read_json(r, amp.order); !s) return s;
        order.value = amp;
        return {};
      }
    }
  });
}

void write_json(json::Writer& w, const TensorAxis& axis) {
  if (const auto* start = std::get_if<TensorAxis::FromStart>(&axis.value)) {
    w.begin_variant("FromStart");
    w.unsigned_integer(start->index);
    w.end_variant();
    return;
  }
  if (const auto* end = std::get_if<TensorAxis::FromEnd>(&axis.value)) {
    w.begin_variant("FromEnd");
    w.unsigned_integer(end->index);
    w.end_variant();
    return;
  }
  w.unit_variant("Linear");
}

json::Status read_json(json::Reader& r, TensorAxis& axis) {
  static constexpr json::VariantName kVariants[] = {{"FromStart", true}, {"FromEnd", true}, {"Linear"}};
  return r.read_variant("enum TensorAxis", kVariants, [&](std::size_t index) -> json::Status {
    switch (index) {
      case 0: {
        TensorAxis::FromStart start{};
        if (auto s = r.read(start.index); !s) return s;
        axis.value = start;
        return {};
      }
      case 1: {
        TensorAxis::FromEnd end{};
        if (auto s = r.read(end.index); !s) return s;
        axis.value = end;
        return {};
      }
      default: axis.value = TensorAxis::Linear{}; return {};
    }
  });
}

void write_json(json::Writer& w, Padding padding) { w.unit_variant(kPaddingNames[static_cast<std::size_t>(padding)]); }

json::Status read_json(json::Reader& r, Padding& padding) { return r.read_enum("enum Padding", kPaddingNames, padding); }

void write_json(json::Writer& w, const AxisTiling& tiling) {
  w.begin_object();
  w.field("axis", tiling.axis);
  w.field("partitions", tiling.partitions);
  w.field("padding_groups", tiling.padding_groups);
  w.field("block_size", tiling.block_size);
  w.field("padding_multiple", tiling.padding_multiple);
  w.field("shard_padding_multiple", tiling.shard_padding_multiple);
  w.field("padding", tiling.padding);
  w.field("tile_stride", tiling.tile_stride);
  w.end_object();
}

json::Status read_json(json::Reader& r, AxisTiling& tiling) {
  static constexpr json::Field kFields[] = {{"axis"},
                                            {"partitions"},
                                            {"padding_groups"},
                                            {"block_size"},
                                            {"padding_multiple"},
                                            {"shard_padding_multiple"},
                                            {"padding"},
                                            {"tile_stride", json::Presence::MayOmitKey}};
  return read_fresh(tiling, [&](AxisTiling& t) {
    return r.read_fields("struct AxisTiling", kFields, t.axis, t.partitions, t.padding_groups, t.block_size,
                         t.padding_multiple, t.shard_padding_multiple, t.padding, t.tile_stride);
  });
}

void write_json(json::Writer& w, const TensorTiling& tiling) {
  w.begin_object();
  w.field("tile_count", tiling.tile_count);
  w.field("replicas", tiling.replicas);
  w.field("axes", tiling.axes);
  w.end_object();
}

json::Status read_json(json::Reader& r, TensorTiling& tiling) {
  static constexpr json::Field kFields[] = {{"tile_count"}, {"replicas"}, {"axes"}};
  return r.read_fields("struct TensorTiling", kFields, tiling.tile_count, tiling.replicas, tiling.axes);
}

void write_json(json::Writer& w, const Layout& layout) {
  w.begin_object();
  w.field("order", layout.order);
  w.field("tiling", layout.tiling);
  w.field("memory_class", layout.memory_class);
  w.end_object();
}

json::Status read_json(json::Reader& r, Layout& layout) {
  static constexpr json::Field kFields[] = {{"order"}, {"tiling"}, {"memory_class"}};
  return r.read_fields("struct Layout", kFields, layout.order, layout.tiling, layout.memory_class);
}

void write_json(json::Writer& w, const TensorFormat& format) {
  w.begin_object();
  w.field("precision", format.precision);
  w.field("layout", format.layout);
  w.end_object();
}

json::Status read_json(json::Reader& r, TensorFormat& format) {
  static constexpr json::Field kFields[] = {{"precision"}, {"layout"}};
  return r.read_fields("struct TensorFormat", kFields, format.precision, format.layout);
}

}  // namespace zur_codegen::mid::layout
