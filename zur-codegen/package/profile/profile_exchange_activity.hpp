// One busy interval of a tile's exchange as a profile step records it. The
// lowered activity names no partner tile; its destination count stands in
// the partner field, its ready cycle (from which the tile may move on) is the
// interval's end and its paired flag the interval's flag.
#pragma once

#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::profile {

zur_package::ProfileExchangeActivity profile_exchange_activity(const exchange::ExchangeActivity& activity);

}  // namespace zur_codegen::package::profile
