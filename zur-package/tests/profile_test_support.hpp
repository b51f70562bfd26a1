// Reads a profile report file back through the generated reader, field by
// field into the in-memory report, so that a written report can be compared
// with the one that was written. The program itself never reads reports.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <capnp/serialize.h>

#include "zur-package/profile.capnp.h"
#include "zur-package/profile_report.hpp"

namespace zur_package::testing {

inline ProfileStep step_from_message(application_capnp::ProfileStepPlan::Reader step) {
  ProfileStep out{.index = step.getIndex(),
                  .source = step.getSource(),
                  .depth = step.getDepth(),
                  .work_kind = static_cast<ProfileWorkKind>(step.getWorkKind()),
                  .exchange_phase = step.getExchangePhase(),
                  .name = step.getName().cStr(),
                  .label = step.getLabel().cStr(),
                  .metadata = {},
                  .exchange_activity = {}};
  for (auto entry : step.getMetadata()) out.metadata.push_back({entry.getKey().cStr(), entry.getValue().cStr()});
  for (auto a : step.getExchangeActivity()) {
    out.exchange_activity.push_back({static_cast<ProfileActivityKind>(a.getKind()), a.getPartner(), a.getStart(),
                                     a.getEnd(), a.getFlag()});
  }
  return out;
}

struct ReadProfile {
  std::uint32_t version = 0;
  ProfileReport report;
};

// The file's one message; the bytes must hold exactly that message.
inline ReadProfile read_profile_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.data(), bytes.data(), words.size() * sizeof(capnp::word));
  capnp::FlatArrayMessageReader message(kj::arrayPtr(words.data(), words.size()));
  const auto root = message.getRoot<profile_capnp::Profile>();
  ReadProfile out{root.getVersion(), ProfileReport{{}, root.getClockHz()}};
  for (auto tile : root.getTiles()) {
    TileProfile profile{tile.getTile(), {}};
    for (auto sample : tile.getSamples()) {
      profile.samples.push_back({step_from_message(sample.getStep()), sample.getStart(), sample.getEnd()});
    }
    out.report.tiles.push_back(std::move(profile));
  }
  return out;
}

}  // namespace zur_package::testing
