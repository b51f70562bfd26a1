/*
 * Pins the exact text of rendered error chains and the edge results of the integer helpers. A
 * chain starts from a small struct with message() and perhaps source(), or from Error::msg, and
 * added context becomes the new outermost message; the report is then compared with a literal
 * string. The integer tests sit on both sides of a type's limit.
 */
#include "zur-common/error.hpp"

#include <gtest/gtest.h>

#include "zur-common/checked.hpp"

namespace {

struct InnerError {
  std::string message() const { return "inner failed"; }
};
struct OuterError {
  InnerError inner;
  std::string message() const { return "outer failed"; }
  // Points into the object itself, and the tests pass OuterError as a temporary, so a chain
  // rendered in a later statement, as three is, cannot lean on this pointer.
  const InnerError* source() const { return &inner; }
};
struct TransparentError {
  std::string message() const { return "no cause"; }
  const InnerError* source() const { return nullptr; }
};

using zur_common::Error;
using zur_common::render_error_report;

TEST(ErrorChain, RendersLikeTheProgramPrintsIt) {
  EXPECT_EQ(render_error_report(Error::msg("plain")), "Error: plain");
  EXPECT_EQ(render_error_report(zur_common::chain_of(OuterError{})),
            "Error: outer failed\n\nCaused by:\n    inner failed");
  Error three = zur_common::with_context(OuterError{}, "open \"/dev/zur0\"");
  EXPECT_EQ(render_error_report(three),
            "Error: open \"/dev/zur0\"\n\nCaused by:\n    0: outer failed\n    1: inner failed");
  // A lone cause is printed without a number; several are counted from 0. Further lines of a
  // message are indented to where its text starts: seven columns with a number, four without.
  Error multiline = Error::msg("line one\nline two").context("a").context("top");
  EXPECT_EQ(render_error_report(multiline),
            "Error: top\n\nCaused by:\n    0: a\n    1: line one\n       line two");
  Error single_multi = Error::msg("x\ny").context("top");
  EXPECT_EQ(render_error_report(single_multi), "Error: top\n\nCaused by:\n    x\n    y");
  EXPECT_EQ(render_error_report(zur_common::chain_of(TransparentError{})), "Error: no cause");
}

TEST(ErrorChain, ManyCausesKeepTheFiveColumnIndex) {
  Error e = Error::msg("c0");
  // Cause 0 is c10 and cause 10 is c0; the index is right-aligned, so 10 has one leading space
  // fewer than 9.
  for (int i = 1; i <= 11; ++i) e = e.context("c" + std::to_string(i));
  std::string report = render_error_report(e);
  EXPECT_NE(report.find("\n    9: c1\n   10: c0"), std::string::npos) << report;
}

TEST(Checked, ThirtyTwoBitOverflowIsReportedNotWrapped) {
  using zur_common::checked_add;
  using zur_common::checked_cast;
  using zur_common::checked_mul;
  using zur_common::checked_sub;
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFFEu, 1u), 0xFFFFFFFFu);
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFFFu, 1u), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(0u, 1u), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint32_t>(65536u, 65536u), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint32_t>(65536u, 65535u), 0xFFFF0000u);
  EXPECT_EQ(checked_cast<std::uint16_t>(65536), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(-1), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(65535u), 65535);
}

TEST(Checked, SixtyFourBitEstimatesSaturate) {
  constexpr std::uint64_t max = ~std::uint64_t{0};
  EXPECT_EQ(zur_common::saturating_add<std::uint64_t>(max, 1), max);
  EXPECT_EQ(zur_common::saturating_mul<std::uint64_t>(max / 2, 3), max);
  EXPECT_EQ(zur_common::saturating_sub<std::uint64_t>(1, 2), 0u);
  EXPECT_EQ(zur_common::saturating_mul<std::uint64_t>(1ull << 32, 1ull << 31), 1ull << 63);
  EXPECT_EQ((zur_common::saturating_cast<std::uint32_t, std::uint64_t>(1ull << 40)), 0xFFFFFFFFu);
  // Computed in 32 bits, (a + b - 1) / b would wrap to 0 here.
  EXPECT_EQ(zur_common::div_ceil<std::uint32_t>(0xFFFFFFFFu, 2u), 0x80000000u);
}

}  // namespace
