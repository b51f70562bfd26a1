/*
 * Maps graph ids and operation options to JSON and back. Each option type has one constexpr
 * descriptor that pairs members with JSON names, and its writer and reader both go through it, so
 * the two directions share the same names. Ids need no descriptor and are handled as their bare
 * number. Readers return the status of the JSON layer unchanged.
 */
#include "zur-codegen/graph/graph_json.hpp"

#include "zur-common/json/record.hpp"
#include "zur-common/json/tagged.hpp"

namespace zur_codegen::graph {

namespace json = zur_common::json;

namespace {

// The quoted field names belong to the stored text and stand apart from the C++ names: renaming a
// member leaves the format alone, while changing a string changes it.
constexpr auto kGemmOptions = json::record<GemmOptions>(
    "struct GemmOptions",
    json::field<&GemmOptions::transpose_left>("transpose_left"),
    json::field<&GemmOptions::transpose_right>("transpose_right"));

// The first alternative is listed by its type alone; the second is listed by a pointer to its
// member bits, which is the payload to store.
constexpr auto kAttentionScale = json::tagged<&AttentionScale::value>(
    "enum AttentionScale",
    json::alternative<AttentionScale::InverseSqrtQueryWidth>("InverseSqrtQueryWidth"),
    json::alternative<&AttentionScale::ValueBits::bits>("ValueBits"));

constexpr auto kAttentionOptions = json::record<AttentionOptions>(
    "struct AttentionOptions",
    json::field<&AttentionOptions::causal>("causal"),
    json::field<&AttentionOptions::scale>("scale"));

constexpr auto kAxisSlice = json::record<AxisSlice>(
    "struct AxisSlice",
    json::field<&AxisSlice::axis>("axis"),
    json::field<&AxisSlice::start>("start"),
    json::field<&AxisSlice::length>("length"));

}  // namespace

void write_json(json::Writer& w, ValueId id) { w.unsigned_integer(id.index); }
void write_json(json::Writer& w, OperationId id) { w.unsigned_integer(id.index); }
// The number alone does not say whether it was a value or an operation id; the type the caller
// passes decides.
json::Status read_json(json::Reader& r, ValueId& id) { return r.read(id.index); }
json::Status read_json(json::Reader& r, OperationId& id) { return r.read(id.index); }

void write_json(json::Writer& w, const GemmOptions& options) { kGemmOptions.write(w, options); }
json::Status read_json(json::Reader& r, GemmOptions& options) { return kGemmOptions.read(r, options); }

void write_json(json::Writer& w, const AttentionScale& scale) { kAttentionScale.write(w, scale); }

json::Status read_json(json::Reader& r, AttentionScale& scale) { return kAttentionScale.read(r, scale); }

void write_json(json::Writer& w, const AttentionOptions& options) { kAttentionOptions.write(w, options); }
json::Status read_json(json::Reader& r, AttentionOptions& options) { return kAttentionOptions.read(r, options); }

void write_json(json::Writer& w, const AxisSlice& slice) { kAxisSlice.write(w, slice); }
json::Status read_json(json::Reader& r, AxisSlice& slice) { return kAxisSlice.read(r, slice); }

}  // namespace zur_codegen::graph

namespace zur_codegen::graph::view {

namespace json = zur_common::json;

namespace {

constexpr auto kAxisFactorView = json::record<AxisFactorView>(
    "struct AxisFactorView",
    json::field<&AxisFactorView::split_axis>("split_axis"),
    json::field<&AxisFactorView::merge_axis>("merge_axis"),
    json::field<&AxisFactorView::factor>("factor"),
    json::field<&AxisFactorView::reversed>("reversed"));

}  // namespace

// These two stand in the view namespace because argument-dependent lookup searches the namespace
// of AxisFactorView for them.
void write_json(json::Writer& w, const AxisFactorView& view) { kAxisFactorView.write(w, view); }
json::Status read_json(json::Reader& r, AxisFactorView& view) { return kAxisFactorView.read(r, view); }

}  // namespace zur_codegen::graph::view
