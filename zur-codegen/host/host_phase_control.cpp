/*
 * Checks and packs the control block of an active host phase in two steps: the maker rejects
 * values that would not fit their bit fields, and the packer then shifts them into place without
 * checking again.
 */
#include "zur-codegen/host/host_phase_control.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::host {

namespace {

constexpr std::uint32_t kDescriptorCountLimit = 256;
// Bits 0-22 hold the length in words.
constexpr std::uint32_t kStagedLengthLimit = 0x1FFFFFF;
constexpr std::uint32_t kNoRequestsBit = 0x800000;

}  // namespace

std::expected<HostPhaseControl, HostPlanError> make_host_phase_control(std::uint32_t destination,
                                                                                  std::uint32_t descriptor_count,
                                                                                  bool issues_requests,
                                                                                  std::uint32_t staged_length,
                                                                                  std::uint32_t descriptor_table) {
  // A count of 255 is the largest that fits eight bits, and 0x1FFFFFF bytes divide down to
  // 0x7FFFFF words, which fills bits 0-22 exactly; a longer chunk would spill into the request
  // bit.
  if (descriptor_count >= kDescriptorCountLimit || staged_length > kStagedLengthLimit) {
    return std::unexpected(HostPlanError::invalid("host descriptor is not encodable"));
  }
  return HostPhaseControl{
      .destination = destination,
      .descriptor_count = descriptor_count,
      .no_requests = !issues_requests,
      .staged_words = staged_length / 4,
      .descriptor_table = descriptor_table,
  };
}

std::array<std::uint32_t, 3> control_words(const HostPhaseControl& control) {
  // Six descriptor words and a staged chunk of 4,096 bytes give 0x06000400 when the tile issues
  // requests and 0x06800400 when it does not.
  const std::uint32_t word1 =
      (control.descriptor_count << 24) | (control.no_requests ? kNoRequestsBit : 0) | control.staged_words;
  return {control.destination, word1, control.descriptor_table};
}

void write_debug(zur_common::DebugWriter& w, const HostPhaseControl& control) {
  w.record("HostPhaseControl")
      .field("destination", control.destination)
      .field("descriptor_count", control.descriptor_count)
      .field("no_requests", control.no_requests)
      .field("staged_words", control.staged_words)
      .field("descriptor_table", control.descriptor_table)
      .finish();
}

}  // namespace zur_codegen::host
