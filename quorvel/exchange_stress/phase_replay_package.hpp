// A package that replays one exchange phase exactly, built without the
// compiler from a compiled package or a saved exchange schedule, with the
// words its readback samples after the run.
#pragma once

#include "zur-package/application.hpp"

namespace quorvel::exchange_stress {

struct PhaseReplayPackage {
  zur_package::Application application;
};

}  // namespace quorvel::exchange_stress
