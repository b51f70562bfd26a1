// Fuzz target of the GEMM plan-constraint text given on the command line.
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "quorvel/gemm_plan_constraint_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto constraint = quorvel::parse_gemm_plan_constraint(zur_fuzz::as_text(data, size));
  if (!constraint) zur_fuzz::check(!constraint.error().empty(), "an error without a message");
  return 0;
}
