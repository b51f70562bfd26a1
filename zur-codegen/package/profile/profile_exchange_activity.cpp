/*
 * Translates one lowered activity field by field into the package's record, without state or a
 * failure path.
 */
#include "zur-codegen/package/profile/profile_exchange_activity.hpp"

namespace zur_codegen::package::profile {

namespace {

zur_package::ProfileActivityKind profile_activity_kind(exchange::ExchangeActivityKind kind) {
  switch (kind) {
    case exchange::ExchangeActivityKind::Send: return zur_package::ProfileActivityKind::Send;
    case exchange::ExchangeActivityKind::Receive: return zur_package::ProfileActivityKind::Receive;
    case exchange::ExchangeActivityKind::PartnerBusy: return zur_package::ProfileActivityKind::PartnerBusy;
  }
  // Reached only by a value that none of the cases names. The switch has no default, so a compiler
  // can warn when an enumerator lacks its case.
  return zur_package::ProfileActivityKind::Send;
}

}  // namespace

zur_package::ProfileExchangeActivity profile_exchange_activity(const exchange::ExchangeActivity& activity) {
  // An activity with 3 destinations is recorded with partner 3, which is a count and not tile 3.
  return zur_package::ProfileExchangeActivity{.kind = profile_activity_kind(activity.kind),
                                              .partner = activity.destinations,
                                              .start = activity.start,
                                              .end = activity.ready,
                                              .flag = activity.paired};
}

}  // namespace zur_codegen::package::profile
