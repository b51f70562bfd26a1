/*
 * Checks an operator's results on the device against host reference values and writes one summary
 * line if no tensor fails. For a tensor, sample indices are chosen first, the shards' storage
 * layout then maps them to tile addresses, and the words read there are decoded and compared in
 * index order. The first error or failing tensor ends the run, so no summary is written and later
 * tensors stay unread. Sample counts and the largest error are gathered across tensors on the way.
 */
#include "quorvel/diagnostic/service_checkpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <ostream>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/diagnostic/element_encoding.hpp"
#include "quorvel/diagnostic/sample_indices.hpp"
#include "quorvel/diagnostic/shard_elements.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/log.hpp"

namespace quorvel::diagnostic {

using zur_common::Error;

namespace {

constexpr std::size_t kFailureLimit = 16;

// Index, host value, device value, absolute difference.
using SampleFailure = std::tuple<std::uint64_t, float, float, float>;

struct TensorResult {
  std::uint64_t samples = 0;
  float maximum_error = 0.0F;
};

// Words of one tensor already read, by tile and word address.
using WordCache = std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t>;

// Takes the element that starts at byte `lane` (0 to 3) of a tile word by shifting it down to the
// lowest byte. Word 0xAABBCCDD with lane 2 becomes 0x0000AABB, so the bytes passed on are BB, AA,
// 00, 00. An F32 fills the whole word, which is why a nonzero lane is an error for it.
std::expected<float, Error> decode_sample(std::uint32_t word, std::uint32_t lane,
                                          const zur_codegen::mid::layout::Precision& precision) {
  if (std::holds_alternative<zur_codegen::mid::layout::Precision::F32>(precision.value) && lane != 0) {
    return std::unexpected(Error::msg("unaligned F32 diagnostic value"));
  }
  const std::uint32_t shifted = word >> (8 * lane);
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(shifted), static_cast<std::uint8_t>(shifted >> 8),
                                          static_cast<std::uint8_t>(shifted >> 16),
                                          static_cast<std::uint8_t>(shifted >> 24)};
  return decode_element(precision, bytes);
}

// The device values of the sampled indices, each read from the first shard
// that holds it.
std::expected<std::map<std::uint64_t, float>, Error> read_samples(const zur_driver::Device& device,
                                                                  const DiagnosticTensor& tensor,
                                                                  const std::vector<std::uint64_t>& samples) {
  std::map<std::uint64_t, float> values;
  WordCache words;
  for (const auto& shard : tensor.shards) {
    auto elements = shard_elements(tensor, shard);
    if (!elements) return std::unexpected(std::move(elements).error());
    for (const auto& element : *elements) {
      // binary_search needs `samples` in ascending order, which sample_indices guarantees. An
      // index already in `values` is skipped, so a replica in a later shard is neither read nor
      // compared with the first.
      if (!std::ranges::binary_search(samples, element.index) || values.contains(element.index)) continue;
      const auto address = zur_common::checked_add(shard.address, element.offset);
      if (!address) return std::unexpected(Error::msg("diagnostic tensor address overflow"));
      // Tile memory is read by whole words: address 0x60006 splits into word 0x60004 and lane 2.
      // Narrow elements that share a word then hit the cache.
      const std::uint32_t word_address = *address & ~3u;
      const std::uint32_t lane = *address & 3u;
      const auto key = std::pair{shard.physical_tile, word_address};
      auto cached = words.find(key);
      if (cached == words.end()) {
        auto word = device.read_tile_word(shard.physical_tile, word_address);
        if (!word) return std::unexpected(zur_common::chain_of(word.error()));
        cached = words.emplace(key, *word).first;
      }
      auto value = decode_sample(cached->second, lane, tensor.precision);
      if (!value) return std::unexpected(std::move(value).error());
      values.emplace(element.index, *value);
    }
  }
  return values;
}

std::expected<TensorResult, Error> compare_tensor(const zur_driver::Device& device,
                                                  const zur_codegen::package::DiagnosticCheckpoint& checkpoint,
                                                  const DiagnosticTensor& tensor, const HostTensor& host,
                                                  const CheckpointComparison& comparison) {
  const auto samples = sample_indices(element_count(tensor.shape), comparison.sample_limit);
  auto device_values = read_samples(device, tensor, samples);
  if (!device_values) return std::unexpected(std::move(device_values).error());

  TensorResult result{.samples = samples.size()};
  std::vector<SampleFailure> failures;
  for (std::uint64_t index : samples) {
    const auto found = device_values->find(index);
    // An index that no shard held is an error rather than a skipped sample, so a gap in the shards
    // cannot pass as agreement.
    if (found == device_values->end()) {
      return std::unexpected(
          Error::msg(fmt::format("value {} sample {} is absent from all diagnostic shards", tensor.value.index, index)));
    }
    if (index >= host.values.size()) return std::unexpected(Error::msg("host reference sample is out of range"));
    const float d = found->second;
    const float h = host.values[index];
    const float diff = std::fabs(d - h);
    // With a host value of 2.0, rtol 0.01 and atol 0.001 the allowed difference is 0.021.
    const float bound = std::fabs(h) * comparison.rtol + comparison.atol;
    // A NaN difference or bound compares false and passes: a NaN host value
    // has nothing to hold the device to.
    const bool fails = !std::isfinite(d) || diff > bound;
    // Past kFailureLimit the loop goes on but stores no more, which keeps the message short; a
    // non-empty `failures` is still enough to reject the tensor.
    if (fails && failures.size() < kFailureLimit) failures.emplace_back(index, h, d, diff);
    // An infinite difference is kept here: a finite device value against an infinite host value
    // passes the bound yet makes the reported maximum infinite.
    if (!std::isnan(diff)) result.maximum_error = std::max(result.maximum_error, diff);
  }
  if (!failures.empty()) {
    return std::unexpected(Error::msg(fmt::format("operator {} value {} numerical comparison failed: {}",
                                                  checkpoint.operation.index, tensor.value.index,
                                                  zur_common::debug_string(failures))));
  }
  return result;
}

}  // namespace

std::expected<void, Error> service_checkpoint(const zur_driver::Device& device,
                                              const zur_codegen::package::DiagnosticCheckpoint& checkpoint,
                                              std::uint64_t index, const CheckpointComparison& comparison,
                                              std::ostream& out) {
  ZUR_ASSERT(comparison.host_values != nullptr);
  std::uint64_t samples = 0;
  float maximum_error = 0.0F;
  for (const auto& tensor : checkpoint.tensors) {
    // The host lookup comes before the shard check, so a tensor without storage still needs a host
    // reference.
    const auto host = comparison.host_values->find(tensor.value);
    if (host == comparison.host_values->end()) {
      return std::unexpected(Error::msg(fmt::format("host reference for value {} is missing", tensor.value.index)));
    }
    if (tensor.shards.empty()) {
      ZUR_LOG(Warn, "quorvel::diagnostic", "operator result has no materialized canonical storage; skipping readback",
              zur_common::log::field("operation", checkpoint.operation.index),
              zur_common::log::field("value", tensor.value.index));
      // A skipped tensor adds nothing to `samples` but is still counted in the `tensors=` field
      // below.
      continue;
    }
    auto result = compare_tensor(device, checkpoint, tensor, host->second, comparison);
    if (!result) return std::unexpected(std::move(result).error());
    samples += result->samples;
    if (!std::isnan(result->maximum_error)) maximum_error = std::max(maximum_error, result->maximum_error);
  }
  out << fmt::format("checkpoint={} operation={} tensors={} samples={} maximumAbsoluteError={:.6f}\n", index,
                     checkpoint.operation.index, checkpoint.tensors.size(), samples, maximum_error);
  return {};
}

}  // namespace quorvel::diagnostic
