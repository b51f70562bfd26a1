// An operator input that is not materialised: the value `source` seen through
// `transform`, standing for the result of `producer`.
#pragma once

#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::op {

struct DeferredInputPlan {
  MidValueId producer;
  MidValueId source;
  graph::view::AxisFactorView transform;

  friend bool operator==(const DeferredInputPlan&, const DeferredInputPlan&) = default;
};

void write_debug(zur_common::DebugWriter& w, const DeferredInputPlan& plan);

}  // namespace zur_codegen::mid::op
