/*
 * Compares repeated device runs with an evaluation of the same graph on the host. One set of
 * prepared inputs feeds both sides: its values go to the host evaluation, its packed images to the
 * device. The checked loop then calls back for the input and the check of each call, and these two
 * callbacks share the first failure, the running maximum error and the first output. A call passes
 * when it is within tolerance of the host reference and, from the second call on, repeats the
 * first output exactly. The last output image and the maximum error are returned.
 */
#include "quorvel/run_reference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string_view>
#include <system_error>

#include "quorvel/device_checks.hpp"
#include "quorvel/diagnostic/evaluate_operations.hpp"
#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "quorvel/diagnostic/shard_elements.hpp"
#include "quorvel/output_binding.hpp"
#include "quorvel/run_checked_inferences.hpp"
#include "quorvel/verify_logical_output.hpp"
#include "quorvel/write_profile.hpp"
#include "zur-common/atomic_write.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"
#include "zur-common/output_destination.hpp"

namespace quorvel {

namespace {

using zur_common::Error;
using Clock = std::chrono::steady_clock;

// Based on the steady clock, so a change of the system time cannot disturb the logged durations.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::expected<void, Error> save_reference_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // The view is given its length explicitly, so zero bytes in the data do not cut the file short.
  auto written = zur_common::write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return std::unexpected(zur_common::chain_of(written.error()));
  ZUR_LOG(Info, "quorvel", "saved reference file", zur_common::log::field("path", path),
          zur_common::log::field("bytes", bytes.size()));
  return {};
}

// Every listed element of "output.0" must hold the same bytes in both
// outputs; bytes between elements may differ.
std::expected<void, Error> same_listed_elements(std::span<const zur_package::Binding> outputs,
                                                const diagnostic::DiagnosticTensor& entry,
                                                std::span<const std::uint8_t> first,
                                                std::span<const std::uint8_t> later, std::uint32_t call) {
  auto located = output_binding(outputs, "output.0");
  if (!located) return std::unexpected(std::move(located).error());
  const std::uint64_t width = entry.precision.element_size();
  const auto& slices = located->binding->slices;
  for (const diagnostic::DiagnosticShard& shard : entry.shards) {
    // The shard knows its tile and address but not its place in the host image; the slice with the
    // same tile and address supplies that offset.
    const auto slice = std::ranges::find_if(slices, [&](const zur_package::RegionSlice& s) {
      return s.tile == shard.physical_tile && s.address == shard.address;
    });
    if (slice == slices.end()) return std::unexpected(Error::msg("output binding slice is missing"));
    auto elements = diagnostic::shard_elements(entry, shard);
    if (!elements) return std::unexpected(std::move(elements).error());
    for (const diagnostic::ShardElement& element : *elements) {
      // Three offsets add up to the byte position: binding, slice, then element. With 64, 128 and
      // 8 the element starts at 200, and at a width of 4 it ends at 204. An overflow in any sum
      // leaves `end` empty and is reported as out of range.
      const auto base = zur_common::checked_add(located->offset, slice->host_offset);
      const auto position = base ? zur_common::checked_add(*base, std::uint64_t{element.offset}) : std::nullopt;
      const auto end = position ? zur_common::checked_add(*position, width) : std::nullopt;
      if (!end || *end > first.size() || *end > later.size()) {
        return std::unexpected(Error::msg("logical output exceeds host output"));
      }
      // Bytes are compared, not numbers: zero and negative zero count as a change, while a NaN
      // with the same bits does not.
      if (std::memcmp(first.data() + *position, later.data() + *position, width) != 0) {
        return std::unexpected(Error::msg(fmt::format("inference {} changed output with identical inputs", call)));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<ReferenceRun, Error> run_reference(zur_runtime::Runtime& runtime,
                                                 const zur_package::Application& application,
                                                 const zur_codegen::graph::ComputeGraph& graph,
                                                 const zur_codegen::package::CompiledPackage& compiled,
                                                 const ReferenceRunOptions& options, std::ostream& out,
                                                 std::ostream& err) {
  using zur_common::log::field;
  const auto prepare_start = Clock::now();
  auto prepared = diagnostic::prepare_inputs(graph, application, compiled.inputs, options.fp32);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  if (options.save_directory) {
    // Made one directory at a time below checked ones, never through a link planted since the start-up check.
    if (auto made = zur_common::make_output_directories(*options.save_directory); !made) {
      return std::unexpected(Error::msg(made.error().reason).context("create " + options.save_directory->string()));
    }
    // Weights and input are saved before the evaluation and the device run, so they are on disk
    // even if one of those fails.
    if (auto r = save_reference_file(*options.save_directory / "weights.bin", prepared->weights); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = save_reference_file(*options.save_directory / "input.bin", prepared->inputs); !r) {
      return std::unexpected(r.error());
    }
  }
  ZUR_LOG(Info, "quorvel", "prepared reference inputs", field("elapsed_ms", elapsed_ms(prepare_start)));

  const auto evaluate_start = Clock::now();
  // A copy, because the evaluation adds its results to the map; the graph output is looked up in
  // it below.
  diagnostic::HostValueMap values = prepared->values;
  const diagnostic::ValuePrecisions no_value_precisions;
  const diagnostic::MultiplyPrecisions no_multiply_precisions;
  // With `fp32` the evaluation gets empty precision maps. Otherwise it gets those of the package,
  // so that the reference follows the precisions the device program was compiled with.
  if (auto evaluated = diagnostic::evaluate_operations(
          graph.operations, graph, values, options.fp32 ? no_value_precisions : compiled.value_precisions,
          options.fp32 ? no_multiply_precisions : compiled.multiply_precisions);
      !evaluated) {
    return std::unexpected(std::move(evaluated).error());
  }
  out << fmt::format("referencePrecision={}\n", options.fp32 ? "fp32" : "device");
  ZUR_LOG(Info, "quorvel", "evaluated host reference", field("elapsed_ms", elapsed_ms(evaluate_start)));

  const auto entry = std::ranges::find_if(compiled.outputs,
                                          [](const diagnostic::DiagnosticTensor& t) { return t.name == "output.0"; });
  if (entry == compiled.outputs.end()) {
    return std::unexpected(Error::msg("package has no logical output storage map"));
  }
  // The storage map names the graph value it holds, which ties the device output to its host
  // counterpart.
  const auto reference = values.find(entry->value);
  if (reference == values.end()) return std::unexpected(Error::msg("host reference has no graph output"));

  // The first failure of a call's checks ends the loop: the next call's input
  // is refused with it, and after the last call it is returned here.
  std::optional<Error> failure;
  float maximum_error = 0.0f;
  std::vector<std::uint8_t> first_output;
  // Each call gets a fresh copy of the same image, whatever its index. The comparison between
  // calls depends on this.
  const InferenceInputBuilder inputs = [&](std::uint32_t) -> std::expected<std::vector<std::uint8_t>, Error> {
    if (failure) return std::unexpected(*failure);
    return prepared->inputs;
  };
  const InferenceOutputCheck check = [&](std::uint32_t index, std::span<const std::uint8_t> output) {
    // Keeps the first failure: a later check must not replace it or print a PASS line.
    if (failure) return;
    const std::uint32_t call = index + 1;
    // The index counts from zero and `call` from one. The profile is taken from the first call
    // alone, and before the numerical check, so it is written even when the numbers are wrong.
    if (call == 1 && options.profile) {
      if (auto written = write_profile(application, output, options.profile->clock_hz, options.profile->path, out);
          !written) {
        failure = std::move(written).error();
        return;
      }
    }
    auto verified =
        verify_logical_output(application.outputs, *entry, output, reference->second.values, options.tolerance, out);
    if (!verified) {
      failure = std::move(verified).error();
      return;
    }
    // A NaN never replaces the running maximum.
    if (*verified > maximum_error) maximum_error = *verified;
    // Kept only when a later call will be compared with it; a single call saves the copy.
    if (call == 1 && options.calls > 1) first_output.assign(output.begin(), output.end());
    // Being within tolerance is not enough here: two calls can both match the reference and still
    // differ from each other.
    if (call > 1) {
      if (auto same = same_listed_elements(application.outputs, *entry, first_output, output, call); !same) {
        failure = std::move(same).error();
        return;
      }
    }
    out << fmt::format("referenceInference={} numericalTest=PASS\n", call);
  };
  auto last = run_checked_inferences(runtime, application, prepared->weights, inputs, check, options.timeout_seconds,
                                     options.calls, device_checks(), err);
  // If call 2 of 5 fails its check, the input of call 3 is refused and the error arrives through
  // `last`. If call 5 fails, the loop itself succeeds and only `failure` holds the error, so both
  // must be tested.
  if (!last) return std::unexpected(std::move(last).error());
  if (failure) return std::unexpected(std::move(*failure));
  // Saved after the checks have passed, so a failed run writes no new output file. It holds the
  // image of the last call.
  if (options.save_directory) {
    if (auto r = save_reference_file(*options.save_directory / "output.bin", *last); !r) {
      return std::unexpected(r.error());
    }
  }
  // The image is moved out, so this has to follow the save above, which still reads it.
  return ReferenceRun{std::move(*last), maximum_error};
}

}  // namespace quorvel
