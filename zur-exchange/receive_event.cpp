/*
 * Gives receive events and their kinds a debug form: a kind becomes its bare enumerator name, an
 * event a record of its three fields.
 */
#include "zur-exchange/receive_event.hpp"

namespace zur_exchange {

// Without a default case, a value outside the enumerators writes nothing.
void write_debug(zur_common::DebugWriter& w, ReceiveEventKind kind) {
  switch (kind) {
    case ReceiveEventKind::Source:
      w.unit("Source");
      return;
    case ReceiveEventKind::Teardown:
      w.unit("Teardown");
      return;
    case ReceiveEventKind::PairedSource:
      w.unit("PairedSource");
      return;
    case ReceiveEventKind::PairedTeardown:
      w.unit("PairedTeardown");
      return;
    case ReceiveEventKind::PairedPointer:
      w.unit("PairedPointer");
      return;
    case ReceiveEventKind::Pointer:
      w.unit("Pointer");
      return;
    case ReceiveEventKind::PairedFormat:
      w.unit("PairedFormat");
      return;
  }
}

void write_debug(zur_common::DebugWriter& w, const ReceiveEvent& event) {
  // The word is passed unmasked, so events whose words differ only in advance bits can print
  // differently.
  w.record("ReceiveEvent").field("cycle", event.cycle).field("word", event.word).field("kind", event.kind).finish();
}

}  // namespace zur_exchange
