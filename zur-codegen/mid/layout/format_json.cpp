/*
 * Maps tensor formats and their parts to and from JSON. Constant descriptions pair each member or
 * variant alternative with its JSON name, and every read and write pair works from one shared
 * description or name table, so the two directions cannot drift apart. The descriptions build up
 * from the leaves to the whole format, and the public overloads at the end just forward to them. A
 * reader's failure comes back as the returned status.
 */
#include "zur-codegen/mid/layout/format_json.hpp"

#include <string_view>
#include <utility>

#include "zur-common/json/record.hpp"
#include "zur-common/json/tagged.hpp"

namespace zur_codegen::mid::layout {

namespace json = zur_common::json;

namespace {

// The writers index these tables by the enumerator's numeric value, so the names must stay in
// declaration order. Reordering an enum without its table would write the wrong name.
constexpr std::string_view kMemoryClassNames[] = {"Zur21Standard", "Zur21Interleaved"};
constexpr std::string_view kAmpOrderNames[] = {"Left", "TransposedLeft", "TransposedRight", "Output",
                                               "TransposedOutput"};
constexpr std::string_view kPaddingNames[] = {"Reject", "Zero"};

// The record constants are defined ahead of the variant descriptions because those take their
// addresses as template arguments.
constexpr auto kF8F143 = json::record<Precision::F8F143>(
    "struct variant Precision::F8F143", json::field<&Precision::F8F143::scale_exponent>("scale_exponent"));

// Both block-major variants carry the same two fields.
template <class Block>
constexpr auto block_record(std::string_view name) {
  // Member pointers are formed from `Block`, so this works for any type with members `row_block`
  // and `column_block`; the two matrix structs are unrelated types and need an instance each.
  return json::record<Block>(name, json::field<&Block::row_block>("row_block"),
                             json::field<&Block::column_block>("column_block"));
}
constexpr auto kMatrix = block_record<BlockMajorOrder::Matrix>("struct variant BlockMajorOrder::Matrix");
constexpr auto kTransposedMatrix =
    block_record<BlockMajorOrder::TransposedMatrix>("struct variant BlockMajorOrder::TransposedMatrix");

// An alternative is given either as the address of a record, when it has named fields to describe,
// or as a bare type.
constexpr auto kPrecision = json::tagged<&Precision::value>(
    "enum Precision",
    json::alternative<&kF8F143>("F8F143"),
    json::alternative<Precision::F16>("F16"),
    json::alternative<Precision::F32>("F32"));

// Both alternatives have identical fields, so the tag alone tells a 64 by 16 matrix from a
// transposed one. Renaming a tag makes JSON written earlier unreadable under the new name.
constexpr auto kBlockMajorOrder = json::tagged<&BlockMajorOrder::value>(
    "enum BlockMajorOrder",
    json::alternative<&kMatrix>("Matrix"),
    json::alternative<&kTransposedMatrix>("TransposedMatrix"));

// A third form appears here: a member pointer, naming the single `order` member as the
// alternative's payload. `RowMajor` has no members and is listed by type.
constexpr auto kElementOrder = json::tagged<&ElementOrder::value>(
    "enum ElementOrder",
    json::alternative<ElementOrder::RowMajor>("RowMajor"),
    json::alternative<&ElementOrder::BlockMajor::order>("BlockMajor"),
    json::alternative<&ElementOrder::Amp::order>("Amp"));

// `FromStart` and `FromEnd` both carry just an index, so the tag decides from which end it counts.
constexpr auto kTensorAxis = json::tagged<&TensorAxis::value>(
    "enum TensorAxis",
    json::alternative<&TensorAxis::FromStart::index>("FromStart"),
    json::alternative<&TensorAxis::FromEnd::index>("FromEnd"),
    json::alternative<TensorAxis::Linear>("Linear"));

// The description lists fields but no rules between them. That the padding groups divide the
// partitions, for example, is checked in `AxisTiling::shard_bounds`, not on reading.
constexpr auto kAxisTiling = json::record<AxisTiling>(
    "struct AxisTiling",
    json::field<&AxisTiling::axis>("axis"),
    json::field<&AxisTiling::partitions>("partitions"),
    json::field<&AxisTiling::padding_groups>("padding_groups"),
    json::field<&AxisTiling::block_size>("block_size"),
    json::field<&AxisTiling::padding_multiple>("padding_multiple"),
    json::field<&AxisTiling::shard_padding_multiple>("shard_padding_multiple"),
    json::field<&AxisTiling::padding>("padding"),
    json::field<&AxisTiling::tile_stride>("tile_stride", json::Presence::MayOmitKey));

// A member added to one of these structs has to be listed in its record too, or it will not be
// carried through JSON.
constexpr auto kTensorTiling = json::record<TensorTiling>(
    "struct TensorTiling",
    json::field<&TensorTiling::tile_count>("tile_count"),
    json::field<&TensorTiling::replicas>("replicas"),
    json::field<&TensorTiling::axes>("axes"));

constexpr auto kLayout = json::record<Layout>(
    "struct Layout",
    json::field<&Layout::order>("order"),
    json::field<&Layout::tiling>("tiling"),
    json::field<&Layout::memory_class>("memory_class"));

// The outermost description. Its members are themselves described above, and each has its own read
// and write overloads in this namespace, where argument-dependent lookup can find them.
constexpr auto kTensorFormat = json::record<TensorFormat>(
    "struct TensorFormat",
    json::field<&TensorFormat::precision>("precision"),
    json::field<&TensorFormat::layout>("layout"));

}  // namespace

void write_json(json::Writer& w, const Precision& precision) { kPrecision.write(w, precision); }

json::Status read_json(json::Reader& r, Precision& precision) { return kPrecision.read(r, precision); }

void write_json(json::Writer& w, MemoryClass memory_class) {
  // The value must be a declared enumerator, since it is used directly as the table index.
  w.unit_variant(kMemoryClassNames[static_cast<std::size_t>(memory_class)]);
}

json::Status read_json(json::Reader& r, MemoryClass& memory_class) {
  // The reader is given the same table the writer indexes, so a name's position stands for the
  // same enumerator both ways.
  return r.read_enum("enum MemoryClass", kMemoryClassNames, memory_class);
}

// `TransposedRight`, for instance, has the value 2 and so picks the third name.
void write_json(json::Writer& w, AmpOrder order) { w.unit_variant(kAmpOrderNames[static_cast<std::size_t>(order)]); }

json::Status read_json(json::Reader& r, AmpOrder& order) { return r.read_enum("enum AmpOrder", kAmpOrderNames, order); }

void write_json(json::Writer& w, const BlockMajorOrder& order) { kBlockMajorOrder.write(w, order); }

json::Status read_json(json::Reader& r, BlockMajorOrder& order) { return kBlockMajorOrder.read(r, order); }

void write_json(json::Writer& w, const ElementOrder& order) { kElementOrder.write(w, order); }

json::Status read_json(json::Reader& r, ElementOrder& order) { return kElementOrder.read(r, order); }

void write_json(json::Writer& w, const TensorAxis& axis) { kTensorAxis.write(w, axis); }

json::Status read_json(json::Reader& r, TensorAxis& axis) { return kTensorAxis.read(r, axis); }

// `Padding` has a one-byte underlying type, hence the cast to an index type; `Reject` is 0 and
// `Zero` is 1, matching the table.
void write_json(json::Writer& w, Padding padding) { w.unit_variant(kPaddingNames[static_cast<std::size_t>(padding)]); }

json::Status read_json(json::Reader& r, Padding& padding) { return r.read_enum("enum Padding", kPaddingNames, padding); }

void write_json(json::Writer& w, const AxisTiling& tiling) { kAxisTiling.write(w, tiling); }

json::Status read_json(json::Reader& r, AxisTiling& tiling) { return kAxisTiling.read(r, tiling); }

void write_json(json::Writer& w, const TensorTiling& tiling) { kTensorTiling.write(w, tiling); }

json::Status read_json(json::Reader& r, TensorTiling& tiling) { return kTensorTiling.read(r, tiling); }

void write_json(json::Writer& w, const Layout& layout) { kLayout.write(w, layout); }

json::Status read_json(json::Reader& r, Layout& layout) { return kLayout.read(r, layout); }

void write_json(json::Writer& w, const TensorFormat& format) { kTensorFormat.write(w, format); }

json::Status read_json(json::Reader& r, TensorFormat& format) { return kTensorFormat.read(r, format); }

}  // namespace zur_codegen::mid::layout
