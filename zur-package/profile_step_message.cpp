/*
 * Copies one step into a struct that the caller has already placed in its message: numbers first,
 * then the texts, then two lists sized before they are filled. A list that is too long throws a kj
 * exception, which is left to the caller.
 */
#include "zur-package/profile_step_message.hpp"

#include <kj/debug.h>
#include <kj/exception.h>

namespace zur_package {

namespace {

// Only a view of the string; the setter it is passed to copies the bytes into the message.
capnp::Text::Reader step_text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

// A list length the message can hold; longer lists fail the write instead of
// being cut short.
unsigned step_list_count(std::size_t n) {
  constexpr std::size_t MAX_LIST_ELEMENTS = (std::size_t{1} << 29) - 1;
  if (n > MAX_LIST_ELEMENTS) kj::throwFatalException(KJ_EXCEPTION(FAILED, "list has too many elements", n));
  return static_cast<unsigned>(n);
}

}  // namespace

void write_profile_step(application_capnp::ProfileStepPlan::Builder out, const ProfileStep& step) {
  out.setIndex(step.index);
  out.setSource(step.source);
  out.setDepth(step.depth);
  // The cast carries the number over unchecked, so both enumerations must number their work kinds
  // alike.
  out.setWorkKind(static_cast<application_capnp::ProfileWorkKind>(step.work_kind));
  out.setExchangePhase(step.exchange_phase);
  out.setName(step_text(step.name));
  out.setLabel(step_text(step.label));
  // Objects lie in the message in the order they are created, so moving this behind the activity
  // list would change the bytes of the file.
  auto metadata = out.initMetadata(step_list_count(step.metadata.size()));
  for (unsigned m = 0; m < step.metadata.size(); ++m) {
    metadata[m].setKey(step_text(step.metadata[m].key));
    metadata[m].setValue(step_text(step.metadata[m].value));
  }
  auto activity = out.initExchangeActivity(step_list_count(step.exchange_activity.size()));
  for (unsigned a = 0; a < step.exchange_activity.size(); ++a) {
    const ProfileExchangeActivity& interval = step.exchange_activity[a];
    activity[a].setKind(static_cast<application_capnp::ProfileActivityKind>(interval.kind));
    activity[a].setPartner(interval.partner);
    activity[a].setStart(interval.start);
    activity[a].setEnd(interval.end);
    activity[a].setFlag(interval.flag);
  }
}

}  // namespace zur_package
