# The profile report file: one message whose root is `Profile`, pairing every
# planned step of a profiled package with the two cycle counters recorded
# around it. Field positions are fixed like those of the package file; a step
# is stored as the package's own step plan, so the two never drift apart.
@0xcbf3a3924a15d8c2;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zur_package::profile_capnp");

using Package = import "application.capnp";

struct Profile {
  version @0 :UInt32;
  # Lands at bit 64: a UInt64 takes the next whole word.
  clockHz @1 :UInt64;
  tiles @2 :List(TileProfile);
}

struct TileProfile {
  tile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct CycleSample {
  start @0 :UInt32;
  end @1 :UInt32;
  step @2 :Package.ProfileStepPlan;
}
