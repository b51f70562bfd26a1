/*
 * Turns a profile into JSON from the outside in: the profile holds its tiles, a tile its
 * allocations, an allocation its shards. The order of the writer calls is the key order of the
 * document, so moving a call changes the output.
 */
#include "zur-codegen/place/profile/profile.hpp"

#include "zur-common/json/writer.hpp"

namespace zur_codegen::place::profile {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Activation:
      return "activation";
    case Kind::Parameter:
      return "parameter";
    case Kind::Scratch:
      return "scratch";
    case Kind::Padding:
      return "padding";
    case Kind::Support:
      return "support";
  }
  // Reached only by a value outside the enumerators; with no default case above, compilers can
  // warn when a new kind is left out.
  return "support";
}

void write_json(zur_common::json::Writer& w, const Allocation& allocation) {
  w.begin_object();
  w.field("start", allocation.start);
  w.field("end", allocation.end);
  w.field("payload_end", allocation.payload_end);
  // Written as the index into the profile's `labels`, not as text.
  w.field("label", allocation.label);
  w.field("kind", kind_name(allocation.kind));
  w.field("first", allocation.first);
  w.field("last", allocation.last);
  w.key("shards");
  w.begin_array();
  // A shard appears as its bare index number.
  for (const low::graph::BlockValueId shard : allocation.shards) w.unsigned_integer(shard.index);
  w.end_array();
  w.end_object();
}

void write_json(zur_common::json::Writer& w, const Tile& tile) {
  w.begin_object();
  w.field("logical", tile.logical);
  w.field("physical", tile.physical);
  w.field("allocations", tile.allocations);
  w.end_object();
}

void write_json(zur_common::json::Writer& w, const Profile& profile) {
  w.begin_object();
  w.field("schema_version", profile.schema_version);
  w.field("start", profile.start);
  w.field("end", profile.end);
  w.field("labels", profile.labels);
  w.field("tiles", profile.tiles);
  w.end_object();
}

}  // namespace zur_codegen::place::profile
