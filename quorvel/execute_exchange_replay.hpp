// Loads a phase replay package, runs it and checks the sampled words that
// the replayed exchange must have written.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>

#include "quorvel/arguments.hpp"
#include "quorvel/exchange_stress/phase_replay_package.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> execute_exchange_replay(const Arguments& arguments,
                                                               const exchange_stress::PhaseReplayPackage& package,
                                                               const std::filesystem::path& bootloader,
                                                               std::ostream& out, std::ostream& err);

}  // namespace quorvel
