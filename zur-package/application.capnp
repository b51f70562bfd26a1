# The package file: one message whose root is `Application`. Every field's
# position is fixed; fields are declared in the order that puts each one at
# its agreed bit offset or pointer index, so never reorder or insert fields.
@0x84107107523d0bbe;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zur_package::application_capnp");

struct Application {
  version @0 :UInt32;
  tileMemoryBase @1 :UInt32;
  tileMemorySize @2 :UInt32;
  compilerVersion @3 :Text;
  target @4 :Text;
  tiles @5 :List(TileImage);
  inputs @6 :List(Binding);
  outputs @7 :List(Binding);
  weights @8 :List(Binding);
  hostExchange @9 :HostExchange;
  entryPoints @10 :List(EntryPoint);
  deviceConfigWrites @11 :List(DeviceConfigWrite);
  profileTiles @12 :List(TileProfilePlan);
  debugSymbols @13 :List(DebugSymbol);
  debugRegions @14 :List(DebugRegion);
}

struct TileImage {
  physicalTile @0 :UInt32;
  entryAddress @1 :UInt32;
  reserved @2 :UInt32;
  runtimeStateAddress @3 :UInt32;
  segments @4 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  flags @2 :UInt32;
  data @3 :Data;
}

struct Binding {
  name @0 :Text;
  precision @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

struct RegionSlice {
  tile @0 :UInt32;
  address @1 :UInt32;
  hostOffset @2 :UInt64;
  length @3 :UInt64;
}

struct HostExchange {
  initialMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  attachedPages @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct HostPage {
  id @0 :UInt32;
  # Bits 32-63 stay unused: a 64-bit field starts on a word boundary.
  size @1 :UInt64;
}

struct HostCall {
  command @0 :UInt32;
  markCount @1 :UInt32;
  # Stored XOR its default: one invocation is stored as 0.
  invocations @2 :UInt32 = 1;
  name @3 :Text;
  inputs @4 :List(HostSlice);
  outputs @5 :List(HostSlice);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct HostSlice {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  hostOffset @2 :UInt64;
  length @3 :UInt64;
}

struct EntryPoint {
  reserved0 @0 :UInt32;
  reserved1 @1 :UInt32;
  name @2 :Text;
}

struct DeviceConfigWrite {
  offset @0 :UInt32;
  value @1 :UInt32;
}

struct DebugSymbol {
  address @0 :UInt32;
  name @1 :Text;
}

struct DebugRegion {
  tile @0 :UInt32;
  start @1 :UInt32;
  size @2 :UInt32;
  name @3 :Text;
}

struct TileProfilePlan {
  tile @0 :UInt32;
  steps @1 :List(ProfileStepPlan);
}

# The profile report stores its steps with this same struct, so the two
# files can never drift apart.
struct ProfileStepPlan {
  index @0 :UInt32;
  source @1 :UInt32;
  depth @2 :UInt32;
  workKind @3 :ProfileWorkKind;
  # Lands at bit 128: the 16 bits behind `workKind` are too small for it.
  exchangePhase @4 :UInt32;
  name @5 :Text;
  label @6 :Text;
  metadata @7 :List(ProfileMetadata);
  exchangeActivity @8 :List(ProfileExchangeActivity);
}

struct ProfileMetadata {
  key @0 :Text;
  value @1 :Text;
}

struct ProfileExchangeActivity {
  kind @0 :ProfileActivityKind;
  partner @1 :UInt16;
  start @2 :UInt32;
  end @3 :UInt32;
  flag @4 :Bool;
}

enum ProfileWorkKind {
  exchange @0;
  compute @1;
  sync @2;
  idle @3;
}

enum ProfileActivityKind {
  send @0;
  receive @1;
  partnerBusy @2;
}
