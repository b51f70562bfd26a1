/*
 * Computes the address in 64 bits and rejects what does not fit before narrowing it.
 */
#include "zur-codegen/package/profile/profile_sample_address.hpp"

#include "zur-codegen/package/integer_conversion_error.hpp"

namespace zur_codegen::package::profile {

std::expected<std::uint32_t, PackageBuildError> profile_sample_address(std::uint32_t base, std::uint64_t counter) {
  if (counter > 0xFFFFFFFF) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  const std::uint64_t address = std::uint64_t{base} + 4 * counter;
  // Counter 0x3FFFFFFF lies at offset 0xFFFFFFFC, so it passes with base 0 but fails the address
  // test from base 4 on.
  if (counter > 0x3FFFFFFF || address > 0xFFFFFFFF) {
    return std::unexpected(PackageBuildError::invalid("profile address overflow"));
  }
  return static_cast<std::uint32_t>(address);
}

}  // namespace zur_codegen::package::profile
