/*
 * Describes the package's records and enumerations to a debug writer, with one overload per type.
 * A record is opened under its type name, given its members in declaration order and closed with
 * finish(). Members that are lists or other records go to the writer as they are, so formatting
 * them is not done here. The functions only read their argument and keep no state between calls.
 * The member lists are written by hand: a member added to a struct in application.hpp stays out of
 * the output until it is added here too.
 */
#include "zur-package/application.hpp"

namespace zur_package {

// Both memory_size and data are given because they may differ: with 16 bytes of data and a
// memory_size of 64, the last 48 bytes read as zero and appear in no field.
void write_debug(zur_common::DebugWriter& w, const Segment& v) {
  w.record("Segment")
      .field("address", v.address)
      .field("memory_size", v.memory_size)
      .field("flags", v.flags)
      .field("data", v.data)
      .finish();
}

// The reserved word is shown although nothing interprets it, because equality compares it: two
// images that differ only there are unequal, and the output has to show why.
void write_debug(zur_common::DebugWriter& w, const TileImage& v) {
  w.record("TileImage")
      .field("physical_tile", v.physical_tile)
      .field("entry_address", v.entry_address)
      .field("reserved", v.reserved)
      .field("runtime_state_address", v.runtime_state_address)
      .field("segments", v.segments)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const RegionSlice& v) {
  w.record("RegionSlice")
      .field("tile", v.tile)
      .field("address", v.address)
      .field("host_offset", v.host_offset)
      .field("length", v.length)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const Binding& v) {
  w.record("Binding")
      .field("name", v.name)
      .field("precision", v.precision)
      .field("shape", v.shape)
      .field("slices", v.slices)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const HostPage& v) {
  w.record("HostPage").field("id", v.id).field("size", v.size).finish();
}

void write_debug(zur_common::DebugWriter& w, const HostSlice& v) {
  w.record("HostSlice")
      .field("page", v.page)
      .field("page_offset", v.page_offset)
      .field("host_offset", v.host_offset)
      .field("length", v.length)
      .finish();
}

// The batch ends are running slice counts, readable only beside the slice lists: ends 2 and 5 mean
// a first batch of slices 0 and 1 and a second of slices 2 to 4.
void write_debug(zur_common::DebugWriter& w, const HostCall& v) {
  w.record("HostCall")
      .field("name", v.name)
      .field("command", v.command)
      .field("mark_count", v.mark_count)
      .field("invocations", v.invocations)
      .field("inputs", v.inputs)
      .field("outputs", v.outputs)
      .field("input_batch_ends", v.input_batch_ends)
      .field("output_batch_ends", v.output_batch_ends)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const HostExchange& v) {
  w.record("HostExchange")
      .field("initial_mark", v.initial_mark)
      .field("command_page", v.command_page)
      .field("command_offset", v.command_offset)
      .field("pages", v.pages)
      .field("attached_pages", v.attached_pages)
      .field("calls", v.calls)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const EntryPoint& v) {
  w.record("EntryPoint")
      .field("name", v.name)
      .field("reserved0", v.reserved0)
      .field("reserved1", v.reserved1)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const DeviceConfigWrite& v) {
  w.record("DeviceConfigWrite").field("offset", v.offset).field("value", v.value).finish();
}

void write_debug(zur_common::DebugWriter& w, const DebugSymbol& v) {
  w.record("DebugSymbol").field("name", v.name).field("address", v.address).finish();
}

// A region valid on every tile passes the plain number 0xFFFFFFFF as its tile, not the name
// ALL_TILES.
void write_debug(zur_common::DebugWriter& w, const DebugRegion& v) {
  w.record("DebugRegion")
      .field("name", v.name)
      .field("tile", v.tile)
      .field("start", v.start)
      .field("size", v.size)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, ProfileWorkKind v) {
  // Without a default case, a compiler that warns about unhandled enumerators can point here when
  // one is added. Each case returns, so only unnamed values go on.
  switch (v) {
    case ProfileWorkKind::Exchange: return w.unit("Exchange");
    case ProfileWorkKind::Compute: return w.unit("Compute");
    case ProfileWorkKind::Sync: return w.unit("Sync");
    case ProfileWorkKind::Idle: return w.unit("Idle");
  }
  // The enumeration has a fixed 8-bit type, so a cast can give it a value without a name, such as
  // 7. The cast to unsigned hands that over as a number rather than as a character type.
  w.tuple("ProfileWorkKind").item(static_cast<unsigned>(v)).finish();
}

void write_debug(zur_common::DebugWriter& w, ProfileActivityKind v) {
  switch (v) {
    case ProfileActivityKind::Send: return w.unit("Send");
    case ProfileActivityKind::Receive: return w.unit("Receive");
    case ProfileActivityKind::PartnerBusy: return w.unit("PartnerBusy");
  }
  // Reached for values above PartnerBusy, such as 3, which still have to be shown.
  w.tuple("ProfileActivityKind").item(static_cast<unsigned>(v)).finish();
}

void write_debug(zur_common::DebugWriter& w, const ProfileMetadata& v) {
  w.record("ProfileMetadata").field("key", v.key).field("value", v.value).finish();
}

void write_debug(zur_common::DebugWriter& w, const ProfileExchangeActivity& v) {
  w.record("ProfileExchangeActivity")
      .field("kind", v.kind)
      .field("partner", v.partner)
      .field("start", v.start)
      .field("end", v.end)
      .field("flag", v.flag)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const ProfileStep& v) {
  w.record("ProfileStep")
      .field("index", v.index)
      .field("source", v.source)
      .field("depth", v.depth)
      .field("work_kind", v.work_kind)
      .field("exchange_phase", v.exchange_phase)
      .field("name", v.name)
      .field("label", v.label)
      .field("metadata", v.metadata)
      .field("exchange_activity", v.exchange_activity)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const TileProfilePlan& v) {
  w.record("TileProfilePlan").field("tile", v.tile).field("steps", v.steps).finish();
}

void write_debug(zur_common::DebugWriter& w, const Application& v) {
  w.record("Application")
      .field("compiler_version", v.compiler_version)
      .field("tiles", v.tiles)
      .field("inputs", v.inputs)
      .field("outputs", v.outputs)
      .field("weights", v.weights)
      .field("host_exchange", v.host_exchange)
      .field("entry_points", v.entry_points)
      .field("device_config_writes", v.device_config_writes)
      .field("profile_tiles", v.profile_tiles)
      .field("debug_symbols", v.debug_symbols)
      .field("debug_regions", v.debug_regions)
      .finish();
}

}  // namespace zur_package
