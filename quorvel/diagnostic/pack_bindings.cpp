/*
 * Builds the byte images of an application's weights and inputs from host tensors. pack_bindings
 * sizes each binding from its slices, lays the bindings end to end in one zeroed buffer and has
 * pack_binding fill each range in parallel. pack_binding follows a chain of matches: binding name
 * to tensor, tensor value to host value, shard to slice, shard element to byte offset. A missing
 * link, an element out of range or one that no shard stores ends in an error, so a returned image
 * holds every logical element of its tensors.
 */
#include "quorvel/diagnostic/pack_bindings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quorvel/diagnostic/element_encoding.hpp"
#include "quorvel/diagnostic/shard_elements.hpp"
#include "zur-common/parallel.hpp"

namespace quorvel::diagnostic {
namespace {

using zur_common::Error;

// A binding's size: the largest slice end (0 without slices).
std::expected<std::uint64_t, Error> binding_size(const zur_package::Binding& binding) {
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) {
    // Compared by subtraction, because adding first could wrap past 64 bits and pass as a small
    // size.
    if (slice.host_offset > UINT64_MAX - slice.length) {
      return std::unexpected(Error::msg(fmt::format("binding {} slice ends beyond the host address space", binding.name)));
    }
    // Slices at 0 of length 64 and at 128 of length 32 give 160; bytes 64 to 127 belong to no
    // slice and stay zero.
    size = std::max(size, slice.host_offset + slice.length);
  }
  return size;
}

// Fills one binding's image, which arrives zero-filled at the binding's size.
std::expected<void, Error> pack_binding(const zur_package::Binding& binding, std::span<const DiagnosticTensor> tensors,
                                        const HostValueMap& values, std::span<std::uint8_t> image) {
  const auto tensor = std::ranges::find_if(
      tensors, [&](const DiagnosticTensor& t) { return t.name.has_value() && *t.name == binding.name; });
  if (tensor == tensors.end()) {
    return std::unexpected(Error::msg(fmt::format("diagnostic metadata for {} is missing", binding.name)));
  }
  const auto host = values.find(tensor->value);
  if (host == values.end()) {
    return std::unexpected(Error::msg(fmt::format("host value for binding {} is missing", binding.name)));
  }
  const std::uint64_t count = element_count(tensor->shape);
  // Marks logical elements across all shards; one stored by several shards is written and marked
  // again without an error.
  std::vector<bool> written(count, false);
  const std::uint32_t width = tensor->precision.element_size();
  for (const DiagnosticShard& shard : tensor->shards) {
    // The tile alone would not tell apart two slices on one tile, so the address must match too.
    const auto slice = std::ranges::find_if(binding.slices, [&](const zur_package::RegionSlice& s) {
      return s.tile == shard.physical_tile && s.address == shard.address;
    });
    if (slice == binding.slices.end()) {
      return std::unexpected(Error::msg(fmt::format("binding slice for {} shard is missing", binding.name)));
    }
    auto elements = shard_elements(*tensor, shard);
    if (!elements) return std::unexpected(std::move(elements).error());
    for (const ShardElement& element : *elements) {
      // With length 64 and width 4, offset 60 fits, while offset 62 would end at 66 and is
      // refused.
      if (std::uint64_t{element.offset} + width > slice->length) {
        return std::unexpected(Error::msg(fmt::format("logical element exceeds binding {} shard", binding.name)));
      }
      if (element.index >= host->second.values.size() || element.index >= count) {
        return std::unexpected(Error::msg(
            fmt::format("logical element {} lies beyond the host value of binding {}", element.index, binding.name)));
      }
      // The bytes lie within the image: the check above ends the element inside its slice, and
      // binding_size made the image reach the largest slice end.
      encode_element(tensor->precision, host->second.values[element.index],
                     image.subspan(slice->host_offset + element.offset, width));
      written[element.index] = true;
    }
  }
  if (const auto missing = std::ranges::find(written, false); missing != written.end()) {
    return std::unexpected(Error::msg(
        fmt::format("binding {} does not store logical element {}", binding.name, missing - written.begin())));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> pack_bindings(std::span<const zur_package::Binding> bindings,
                                                              std::span<const DiagnosticTensor> tensors,
                                                              const HostValueMap& values) {
  // Every image is filled in place, at its final position in the whole.
  std::vector<std::uint64_t> starts;
  std::uint64_t total = 0;
  for (const auto& binding : bindings) {
    auto size = binding_size(binding);
    if (!size) return std::unexpected(std::move(size).error());
    // Sizes 160 and 64 give starts 0 and 160 and a total of 224.
    starts.push_back(total);
    total += *size;
  }
  std::vector<std::uint8_t> out(total, 0);
  // The ranges do not overlap, and tensors and values are only read, so the workers need no lock.
  auto packed = zur_common::parallel_map(bindings.size(), [&](std::size_t i) {
    const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : total;
    return pack_binding(bindings[i], tensors, values, std::span<std::uint8_t>(out).subspan(starts[i], end - starts[i]));
  });
  if (!packed) return std::unexpected(std::move(packed).error());
  return out;
}

std::expected<PackedImages, Error> pack_inputs(const zur_package::Application& application,
                                               std::span<const DiagnosticTensor> tensors, const HostValueMap& values) {
  auto weights = pack_bindings(application.weights, tensors, values);
  if (!weights) return std::unexpected(std::move(weights).error());
  auto inputs = pack_bindings(application.inputs, tensors, values);
  if (!inputs) return std::unexpected(std::move(inputs).error());
  return PackedImages{std::move(*weights), std::move(*inputs)};
}

}  // namespace quorvel::diagnostic
