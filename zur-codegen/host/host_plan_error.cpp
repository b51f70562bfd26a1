/*
 * Builds the three kinds of host plan error and turns them into text by visiting the variant, once
 * for the plain message and once for debug output.
 */
#include "zur-codegen/host/host_plan_error.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::host {
namespace {

using E = HostPlanError;

// std::visit needs an overload for each alternative, so a new error kind has to be added here and
// in DebugOf before the file compiles.
struct MessageOf {
  std::string operator()(const E::Invalid& e) const { return e.reason; }
  std::string operator()(const E::IntegerConversion&) const {
    return "value out of range for the target integer type";
  }
  std::string operator()(const E::Exchange& e) const { return e.error.message(); }
};

// Holds the caller's writer by reference and is made afresh for each visit.
struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const E::Invalid& e) const { w.tuple("Invalid").item(e.reason).finish(); }
  void operator()(const E::IntegerConversion&) const { w.unit("IntegerConversion"); }
  void operator()(const E::Exchange& e) const { w.tuple("Exchange").item(e.error).finish(); }
};

}  // namespace

HostPlanError HostPlanError::invalid(std::string reason) { return {Invalid{std::move(reason)}}; }
HostPlanError HostPlanError::integer_conversion() { return {IntegerConversion{}}; }
HostPlanError HostPlanError::exchange(zur_exchange::ExchangeError error) { return {Exchange{error}}; }

std::string HostPlanError::message() const { return std::visit(MessageOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const HostPlanError& error) { std::visit(DebugOf{w}, error.value); }

}  // namespace zur_codegen::host
