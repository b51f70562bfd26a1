// JSON forms of the graph ids and operation options that the search-state
// checkpoint stores inside plans and recipes. Writers emit the one compact
// form; readers accept every form the strict JSON layer allows, so that
// reading written text gives back an equal value. Ids are plain integers as
// values and decimal strings as map keys; maps keyed by ids are read with
// each key fault named by its cause, and a repeated key keeps its last value.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "zur-codegen/graph/attention_options.hpp"
#include "zur-codegen/graph/axis_slice.hpp"
#include "zur-codegen/graph/gemm_options.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_codegen::graph {

void write_json(zur_common::json::Writer& w, ValueId id);
void write_json(zur_common::json::Writer& w, OperationId id);
zur_common::json::Status read_json(zur_common::json::Reader& r, ValueId& id);
zur_common::json::Status read_json(zur_common::json::Reader& r, OperationId& id);

void write_json(zur_common::json::Writer& w, const GemmOptions& options);
void write_json(zur_common::json::Writer& w, const AttentionScale& scale);
void write_json(zur_common::json::Writer& w, const AttentionOptions& options);
void write_json(zur_common::json::Writer& w, const AxisSlice& slice);
zur_common::json::Status read_json(zur_common::json::Reader& r, GemmOptions& options);
zur_common::json::Status read_json(zur_common::json::Reader& r, AttentionScale& scale);
zur_common::json::Status read_json(zur_common::json::Reader& r, AttentionOptions& options);
zur_common::json::Status read_json(zur_common::json::Reader& r, AxisSlice& slice);

template <class Id>
concept GraphId = std::same_as<Id, ValueId> || std::same_as<Id, OperationId>;

// {"3":…,"17":…}: keys in ascending id order.
template <GraphId Id, class V>
void write_json(zur_common::json::Writer& w, const std::map<Id, V>& map) {
  w.begin_object();
  for (const auto& [id, value] : map) {
    w.id_key(id.index);
    w.write(value);
  }
  w.end_object();
}

template <GraphId Id, class V>
zur_common::json::Status read_json(zur_common::json::Reader& r, std::map<Id, V>& map) {
  map.clear();
  return r.read_integer_key_map("a map", std::numeric_limits<std::uint32_t>::max(), "u32",
                                [&](std::uint64_t key) -> zur_common::json::Status {
                                  V value{};
                                  if (auto s = r.read(value); !s) return s;
                                  map.insert_or_assign(Id{static_cast<std::uint32_t>(key)}, std::move(value));
                                  return {};
                                });
}

// [3,17]: ascending; read in any order, a repeated id counted once.
template <GraphId Id>
void write_json(zur_common::json::Writer& w, const std::set<Id>& ids) {
  w.begin_array();
  for (Id id : ids) w.unsigned_integer(id.index);
  w.end_array();
}

template <GraphId Id>
zur_common::json::Status read_json(zur_common::json::Reader& r, std::set<Id>& ids) {
  ids.clear();
  return r.read_sequence("a sequence", [&]() -> zur_common::json::Status {
    Id id;
    if (auto s = read_json(r, id); !s) return s;
    ids.insert(id);
    return {};
  });
}

}  // namespace zur_codegen::graph

namespace zur_codegen::graph::view {

void write_json(zur_common::json::Writer& w, const AxisFactorView& view);
zur_common::json::Status read_json(zur_common::json::Reader& r, AxisFactorView& view);

}  // namespace zur_codegen::graph::view
