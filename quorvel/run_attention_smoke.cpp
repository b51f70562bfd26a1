/*
 * Builds the three input images from seeded samples, has the device run them, then recomputes the
 * whole result on the host and compares element by element. Both directions draw their numbers
 * from attention_element, so no input has to be kept between packing and checking. On the way in,
 * a shard's index gives its head and row group, and a coordinate map turns each element number
 * into a row and column. On the way out, a table of row starts finds the slice that holds a given
 * query row. The shape constants tie the two halves together, so a change to one of them alters
 * the packing, the reference and the reading at once.
 */
#include "quorvel/run_attention_smoke.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <tuple>

#include "quorvel/diagnostic/element_encoding.hpp"
#include "quorvel/gaussian.hpp"
#include "quorvel/integer_conversion.hpp"
#include "quorvel/output_binding.hpp"
#include "quorvel/run_initialized_program.hpp"
#include "quorvel/write_profile.hpp"
#include "zur-codegen/storage/matrix_coordinates.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace quorvel {
namespace {

using zur_common::Error;
namespace layout = zur_codegen::mid::layout;

constexpr std::uint32_t kHeads = 4;
constexpr std::uint32_t kHeadWidth = 72;
// Shard rows hold the head's 72 columns and 8 of padding.
constexpr std::uint32_t kShardRow = 80;
constexpr std::uint32_t kQueryRows = 17;
constexpr std::uint32_t kKeyRows = 19;
// A key or value shard in the attention kernel's own order: 64 × 80 F16.
constexpr std::uint64_t kOrderedShardBytes = 10240;
constexpr float kTolerance = 0.012f;
constexpr double kRmsTolerance = 0.003;

// Identifies one input by its sample seed and its rows per head. Head count and head width are
// shared constants, so together these fix the whole tensor.
struct AttentionTensor {
  std::uint64_t seed;
  std::uint32_t rows;
};
constexpr AttentionTensor kQuery{0x6174746E5F71, kQueryRows};
constexpr AttentionTensor kKey{0x6174746E5F6B, kKeyRows};
constexpr AttentionTensor kValue{0x6174746E5F76, kKeyRows};

// The value the device sees, widened back: a quarter of a Gaussian sample in half precision.
float attention_element(const AttentionTensor& tensor, std::uint64_t head, std::uint64_t row, std::uint64_t column) {
  // The sample index is row-major over [heads, rows, 72], so it depends on the tensor's own row
  // count. For the key, head 1, row 2, column 3 gives 1 * 19 * 72 + 2 * 72 + 3 = 1515. Packing and
  // checking must use the same formula, or the reference would describe other inputs than the
  // device got.
  const std::uint64_t index = head * tensor.rows * kHeadWidth + row * kHeadWidth + column;
  // The round trip through half precision gives the reference the same rounding the device's input
  // has, so input rounding does not count as device error.
  return diagnostic::float_from_half(diagnostic::half_from_float(gaussian(tensor.seed, index) * 0.25f));
}

// Row group t of `groups` over the 17 query rows: its first row and row count.
std::pair<std::uint32_t, std::uint32_t> query_group(std::uint32_t groups, std::uint32_t t) {
  // The first `extra` groups take one row more than the others. With 4 groups, base is 4 and extra
  // is 1, giving {0, 5}, {5, 4}, {9, 4} and {13, 4}, which add up to 17. `groups` must not be
  // zero, since both lines divide by it.
  const std::uint32_t base = kQueryRows / groups;
  const std::uint32_t extra = kQueryRows % groups;
  return {base * t + std::min(t, extra), base + (t < extra ? 1u : 0u)};
}

// Returns a pointer into the caller's bindings, or null when no name matches, so the result is
// valid only while that storage lives. The first match wins.
const zur_package::Binding* find_binding(std::span<const zur_package::Binding> bindings, std::string_view name) {
  const auto found = std::ranges::find_if(bindings, [&](const zur_package::Binding& b) { return b.name == name; });
  return found == bindings.end() ? nullptr : &*found;
}

// The image must reach the furthest slice end, not the sum of the lengths, because slices may
// leave gaps or come in any order. Slices at 0 of 100 bytes and at 160 of 40 bytes need 200 bytes.
// A binding without slices gives 0.
std::uint64_t attention_binding_bytes(const zur_package::Binding& binding) {
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) size = std::max(size, slice.host_offset + slice.length);
  return size;
}

// Where element e of a shard sits in its 80-column matrix.
using ShardCoordinates = std::function<std::expected<zur_codegen::storage::MatrixCoordinate, Error>(
    std::uint64_t slice_length, std::uint32_t element)>;

// One binding's image: every populated slice s (head s mod 4, group s div 4)
// filled element by element with `value`(head, group, row, column).
template <class Value>
std::expected<std::vector<std::uint8_t>, Error> attention_binding_image(const zur_package::Binding& binding,
                                                                        const ShardCoordinates& coordinates,
                                                                        const Value& value) {
  // Starting from zeros means bytes that no slice covers are still defined when the image goes to
  // the device.
  std::vector<std::uint8_t> image(attention_binding_bytes(binding), 0);
  for (std::size_t s = 0; s < binding.slices.size(); ++s) {
    const auto& slice = binding.slices[s];
    // An empty slice is skipped but still uses up its index, so the head and group of later slices
    // do not shift.
    if (slice.length == 0) continue;
    if (slice.length % 2 != 0) {
      return std::unexpected(Error::msg(fmt::format("binding {} has a non-F16 slice", binding.name)));
    }
    const auto elements = convert_integer<std::uint32_t>(slice.length / 2);
    if (!elements) return std::unexpected(elements.error());
    // The slice index has to fit 16 bits; a binding with populated slices beyond index 65535 ends
    // in a conversion error rather than a wrapped head or group.
    const auto index = convert_integer<std::uint16_t>(s);
    if (!index) return std::unexpected(index.error());
    // Heads vary fastest over the slices: slice 6 is head 2 of group 1.
    const std::uint32_t head = *index % kHeads;
    const std::uint32_t group = *index / kHeads;
    for (std::uint32_t e = 0; e < *elements; ++e) {
      auto at = coordinates(slice.length, e);
      if (!at) return std::unexpected(std::move(at).error());
      // Columns 72 to 79 are padding and become zero without asking `value`, so the callbacks see
      // only columns below kHeadWidth.
      const float x = at->column < kHeadWidth ? value(head, group, at->row, at->column) : 0.0f;
      const std::uint16_t bits = diagnostic::half_from_float(x);
      // Elements are stored low byte first. Because e counts in storage order, `coordinates` alone
      // decides which logical element lands at this byte.
      const std::uint64_t byte = slice.host_offset + 2 * std::uint64_t{e};
      image[byte] = static_cast<std::uint8_t>(bits);
      image[byte + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
  }
  return image;
}

std::expected<zur_codegen::storage::MatrixCoordinate, Error> row_major_coordinate(std::uint32_t e) {
  // Element 165 lies at row 2, column 5, because each row takes 80 elements including the padding.
  return zur_codegen::storage::MatrixCoordinate{e / kShardRow, e % kShardRow};
}

// Key and value shards of the full 64-row size are in the kernel's storage
// order (given by `ordered`); other shards are row-major.
template <class Ordered>
ShardCoordinates key_value_coordinates(Ordered ordered) {
  // `ordered` is captured by value, since the returned function is called after this one has
  // returned.
  return [ordered](std::uint64_t length,
                   std::uint32_t e) -> std::expected<zur_codegen::storage::MatrixCoordinate, Error> {
    // The byte length is what tells the two orders apart, so the map passed in is asked only about
    // shards of 64 × 80 half-precision elements.
    if (length != kOrderedShardBytes) return row_major_coordinate(e);
    auto at = ordered(e);
    if (!at) return std::unexpected(zur_common::chain_of(at.error()));
    return *at;
  };
}

// A key or value binding: rows 19t onwards of head h in slice 4t + h, zero past row 19.
std::expected<std::vector<std::uint8_t>, Error> key_value_image(const zur_package::Binding& binding,
                                                                const AttentionTensor& tensor,
                                                                const ShardCoordinates& coordinates) {
  if (binding.slices.empty()) return std::unexpected(Error::msg("binding has no slices"));
  return attention_binding_image(binding, coordinates,
                                 [&](std::uint32_t head, std::uint32_t group, std::uint32_t row, std::uint32_t column) {
                                   // Group 0 holds all 19 rows, so every later group starts at row
                                   // 19 or beyond and is filled with zeros. In group 0, rows 19
                                   // and up of a larger shard are zero as well.
                                   const std::uint64_t key_row = row + std::uint64_t{kKeyRows} * group;
                                   return key_row < kKeyRows ? attention_element(tensor, head, key_row, column) : 0.0f;
                                 });
}

using Mismatch = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, float, float>;

// How the compiler lays out the attention result: the row-major canonical
// layout of [4, 17, 72], tiled on the query rows only. Slice s holds a run of
// whole query rows, all four heads of each, as [4, rows, 72] without padding.
struct AttentionOutputRows {
  // Width of one stored element, 2 or 4, used both to size a row and to pick the decoding.
  std::uint64_t element_bytes = 0;
  // The first query row of each slice, and one past the last slice's rows.
  std::vector<std::uint64_t> starts;
};

std::expected<AttentionOutputRows, Error> attention_output_rows(const zur_package::Binding& binding) {
  AttentionOutputRows rows;
  if (binding.precision == "f16") {
    rows.element_bytes = 2;
  } else if (binding.precision == "f32") {
    rows.element_bytes = 4;
  } else {
    return std::unexpected(
        Error::msg(fmt::format("attention output precision {} is neither f16 nor f32", binding.precision)));
  }
  if (binding.slices.empty()) return std::unexpected(Error::msg("attention output has no slices"));
  // One query row covers all four heads: 4 * 72 * 2 = 576 bytes in F16, or 1152 in F32.
  const std::uint64_t row_bytes = std::uint64_t{kHeads} * kHeadWidth * rows.element_bytes;
  std::uint64_t total = 0;
  rows.starts.push_back(0);
  // Builds running row totals. F16 slices of 2880, 2304, 2304 and 2304 bytes hold 5, 4, 4 and 4
  // rows, so starts becomes 0, 5, 9, 13, 17. An empty slice repeats the previous start.
  for (std::size_t s = 0; s < binding.slices.size(); ++s) {
    const std::uint64_t length = binding.slices[s].length;
    if (length % row_bytes != 0) {
      return std::unexpected(Error::msg(fmt::format(
          "attention output slice {} of {} bytes does not hold whole query rows of {} bytes", s, length, row_bytes)));
    }
    const auto next = zur_common::checked_add(total, length / row_bytes);
    if (!next) return std::unexpected(Error::msg("attention output row count overflow"));
    total = *next;
    rows.starts.push_back(total);
  }
  // The exact total is what lets attention_output_element look up any row below 17 without a check
  // for a missing slice.
  if (total != kQueryRows) {
    return std::unexpected(
        Error::msg(fmt::format("attention output slices hold {} query rows; expected {}", total, kQueryRows)));
  }
  return rows;
}

// Element (h, i, d) of the device result, read from its slice within the output image.
std::expected<float, Error> attention_output_element(const zur_package::Binding& binding,
                                                     const AttentionOutputRows& rows, std::uint64_t binding_offset,
                                                     std::span<const std::uint8_t> output, std::uint32_t h,
                                                     std::uint32_t i, std::uint32_t d) {
  // The slice whose rows hold i: the last one starting at or before it that is not empty.
  const auto after = std::ranges::upper_bound(rows.starts, std::uint64_t{i});
  // starts begins at 0 and ends at 17, so for a row below 17 the search stops neither at the first
  // entry nor past the last. Row 9 in 0, 5, 9, 13, 17 stops at 13 and yields slice 2. With an
  // empty slice, as in 0, 5, 5, 17, row 5 yields slice 2, the later one that has rows.
  const std::size_t s = static_cast<std::size_t>(after - rows.starts.begin()) - 1;
  const zur_package::RegionSlice& slice = binding.slices[s];
  const std::uint64_t slice_rows = rows.starts[s + 1] - rows.starts[s];
  // The head stride is the slice's own row count, not 17. In a slice holding rows 9 to 12, element
  // (1, 10, 3) is (1 * 4 + 1) * 72 + 3 = 363, which is byte 726 in F16.
  const std::uint64_t element = (h * slice_rows + (i - rows.starts[s])) * kHeadWidth + d;
  // Inside the slice: attention_output_rows took each slice's length as exactly its rows.
  const std::uint64_t within = element * rows.element_bytes;
  const auto start = zur_common::checked_add(binding_offset, slice.host_offset);
  const auto at = start ? zur_common::checked_add(*start, within) : std::nullopt;
  // Comparing the bytes left after *at, once *at is known to be within the output, avoids adding
  // the element size to an offset that could overflow.
  if (!at || *at > output.size() || output.size() - *at < rows.element_bytes) {
    return std::unexpected(Error::msg(fmt::format("attention output slice {} exceeds host output", s)));
  }
  if (rows.element_bytes == 2) {
    return diagnostic::float_from_half(static_cast<std::uint16_t>(output[*at] | (output[*at + 1] << 8)));
  }
  std::uint32_t bits = 0;
  // Assembles the bits low byte first, so the result does not depend on the host's byte order.
  for (int b = 0; b < 4; ++b) bits |= std::uint32_t{output[*at + b]} << (8 * b);
  return std::bit_cast<float>(bits);
}

}  // namespace

std::expected<AttentionSmokeInputs, Error> attention_smoke_inputs(const zur_package::Application& application) {
  std::array<const zur_package::Binding*, 3> bindings{};
  for (std::size_t k = 0; k < 3; ++k) {
    const char* name = std::array{"query", "key", "value"}[k];
    bindings[k] = find_binding(application.inputs, name);
    if (bindings[k] == nullptr) {
      return std::unexpected(Error::msg(fmt::format("attention package has no {} binding", name)));
    }
  }
  const auto& query = *bindings[0];
  const auto populated = convert_integer<std::uint32_t>(
      std::ranges::count_if(query.slices, [](const zur_package::RegionSlice& s) { return s.length != 0; }));
  if (!populated) return std::unexpected(populated.error());
  // Fewer than four populated shards would make `groups` zero, and query_group would then divide
  // by zero.
  if (query.slices.empty() || *populated < kHeads) {
    return std::unexpected(Error::msg("attention query has no populated shards"));
  }
  // There is one populated shard per head and group, so 16 populated shards mean 4 row groups.
  const std::uint32_t groups = *populated / kHeads;

  auto query_image = attention_binding_image(
      query, [](std::uint64_t, std::uint32_t e) { return row_major_coordinate(e); },
      [&](std::uint32_t head, std::uint32_t group, std::uint32_t row, std::uint32_t column) {
        // Rows past a group's share still get a value: whatever the shard
        // holds is filled.
        return attention_element(kQuery, head, std::uint64_t{query_group(groups, group).first} + row, column);
      });
  if (!query_image) return std::unexpected(std::move(query_image).error());
  // Key and value use different maps for full-size shards. Swapping the two would still give
  // images of the right size, but with elements in the wrong places.
  auto key_image = key_value_image(*bindings[1], kKey, key_value_coordinates([](std::uint32_t e) {
                                     return zur_codegen::storage::amp_matrix_coordinates(
                                         layout::AmpOrder::TransposedRight, layout::Precision{layout::Precision::F16{}},
                                         64, kShardRow, e);
                                   }));
  if (!key_image) return std::unexpected(std::move(key_image).error());
  auto value_image = key_value_image(*bindings[2], kValue, key_value_coordinates([](std::uint32_t e) {
                                       return zur_codegen::storage::block_major_matrix_coordinates(
                                           layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{64, 16}},
                                           layout::Precision{layout::Precision::F16{}}, 64, kShardRow, e);
                                     }));
  if (!value_image) return std::unexpected(std::move(value_image).error());

  AttentionSmokeInputs inputs{std::move(*query_image), groups};
  // The images follow each other as query, key, value with no padding between them, each as long
  // as its own binding reaches.
  inputs.image.insert(inputs.image.end(), key_image->begin(), key_image->end());
  inputs.image.insert(inputs.image.end(), value_image->begin(), value_image->end());
  return inputs;
}

std::expected<std::string, Error> check_attention_smoke_output(const zur_package::Application& application,
                                                               std::span<const std::uint8_t> output) {
  if (find_binding(application.outputs, "output.0") == nullptr) {
    return std::unexpected(Error::msg("attention package has no output.0 binding"));
  }
  auto located = output_binding(application.outputs, "output.0");
  if (!located) return std::unexpected(std::move(located).error());
  const zur_package::Binding& binding = *located->binding;
  auto rows = attention_output_rows(binding);
  if (!rows) return std::unexpected(std::move(rows).error());

  std::uint64_t checks = 0;
  float maximum = 0.0f;
  double squares = 0.0;
  bool finite = true;
  std::optional<Mismatch> first;
  // Reused for each query row: it first holds the scaled scores and then their exponentials.
  std::array<float, kKeyRows> weights{};
  for (std::uint32_t h = 0; h < kHeads; ++h) {
    for (std::uint32_t i = 0; i < kQueryRows; ++i) {
      float m = -std::numeric_limits<float>::infinity();
      for (std::uint32_t j = 0; j < kKeyRows; ++j) {
        float dot = 0.0f;
        for (std::uint32_t d = 0; d < kHeadWidth; ++d) {
          dot += attention_element(kQuery, h, i, d) * attention_element(kKey, h, j, d);
        }
        // The factor is 1 / sqrt(72), the usual scaling of attention scores for this head width,
        // so it has to change together with kHeadWidth.
        weights[j] = dot * 0.11785114f;
        if (weights[j] > m) m = weights[j];
      }
      float z = 0.0f;
      for (auto& w : weights) {
        // Subtracting the largest score keeps each exponential at 1 or below, so none overflows.
        // The largest term is exp(0) = 1, so z is at least 1 and the later division is well
        // defined.
        w = std::exp(w - m);
        z += w;
      }
      for (std::uint32_t d = 0; d < kHeadWidth; ++d) {
        float reference = -0.0f;
        for (std::uint32_t j = 0; j < kKeyRows; ++j) reference += (weights[j] / z) * attention_element(kValue, h, j, d);
        auto device = attention_output_element(binding, *rows, located->offset, output, h, i, d);
        if (!device) return std::unexpected(std::move(device).error());
        // Tracked separately because a NaN makes every comparison with `error` false: it would
        // neither raise `maximum` nor be recorded in `first`.
        finite = finite && std::isfinite(*device);
        const float error = std::abs(*device - reference);
        ++checks;
        if (error > maximum) maximum = error;
        squares += static_cast<double>(error) * static_cast<double>(error);
        // Keeps the earliest mismatch in (head, query row, column) order. It stays empty when only
        // the RMS limit or a NaN fails the check.
        if (error > kTolerance && !first) first = Mismatch{h, i, d, reference, *device};
      }
    }
  }
  // checks is 4 * 17 * 72 = 4896 whenever this point is reached, so the division is never by zero.
  const double rms = std::sqrt(squares / static_cast<double>(checks));
  if (finite && maximum <= kTolerance && rms <= kRmsTolerance) {
    return fmt::format("attentionNumericalChecks={} maxError={:.6f} rmsError={:.6f} numericalTest=PASS\n", checks,
                       maximum, rms);
  }
  return std::unexpected(Error::msg(
      fmt::format("FlashAttention numerical verification failed: checks={} maxError={:.6f} rmsError={:.6f} "
                  "firstMismatch={}",
                  checks, maximum, rms, zur_common::dbg(first))));
}

std::expected<void, Error> run_attention_smoke(zur_runtime::Runtime& runtime,
                                               const zur_package::Application& application, std::uint64_t clock_hz,
                                               std::uint64_t timeout_seconds,
                                               const std::optional<std::filesystem::path>& profile, std::ostream& out,
                                               std::ostream& err) {
  auto inputs = attention_smoke_inputs(application);
  if (!inputs) return std::unexpected(std::move(inputs).error());
  auto output = run_initialized_program(runtime, application, {}, inputs->image, timeout_seconds, err);
  if (!output) return std::unexpected(std::move(output).error());
  // The profile is written before the numbers are checked, so a run with wrong results still
  // leaves one. A failure to write it ends the run before the check.
  if (auto written = write_profile(application, *output, clock_hz, profile, out); !written) {
    return std::unexpected(std::move(written).error());
  }
  auto line = check_attention_smoke_output(application, *output);
  if (!line) return std::unexpected(std::move(line).error());
  out << *line;
  return {};
}

}  // namespace quorvel
