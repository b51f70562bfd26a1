/*
 * Packs a fixture's parameter tensors once, then hands the inference runner two callbacks: one
 * builds the host inputs of call n from case n, the other compares the output of call n with that
 * case's expected tensor. The callbacks share `fatal` and `failed_cases`, which live in the run's
 * own frame. A numerical mismatch is recorded and the remaining calls go on, while a file that
 * cannot be read or written stops the run at the next input. Results are printed per case, and the
 * collected mismatches become one error at the end.
 */
#include "quorvel/reference_fixture/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string_view>

#include "quorvel/device_checks.hpp"
#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/reference_fixture/manifest.hpp"
#include "quorvel/reference_fixture/tensor.hpp"
#include "quorvel/run_checked_inferences.hpp"
#include "quorvel/verify_logical_output.hpp"
#include "zur-common/atomic_write.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/log.hpp"

namespace quorvel::reference_fixture {

namespace {

using zur_codegen::graph::GraphInputKind;
using zur_common::Error;

// An error inside a report line: its message, then each cause after ": ".
std::string fixture_error_line(const Error& error) {
  std::string text = error.message;
  for (const Error* cause = error.source.get(); cause != nullptr; cause = cause->source.get()) {
    text += ": ";
    text += cause->message;
  }
  return text;
}

// The tensors of every graph input of `kind`, each from the descriptor
// `descriptor_of` gives for its name.
template <class DescriptorOf, class Wrap>
std::expected<diagnostic::HostValueMap, Error> fixture_inputs(const std::filesystem::path& fixture,
                                                              const zur_codegen::graph::ComputeGraph& graph,
                                                              GraphInputKind kind, const DescriptorOf& descriptor_of,
                                                              const Wrap& wrap) {
  diagnostic::HostValueMap values;
  for (const auto& input : graph.inputs) {
    if (input.kind != kind) continue;
    // A name the manifest lacks gives a null descriptor, which `tensor` refuses at its shape
    // check, so a missing entry ends in an error and not in a gap in the map.
    auto read = tensor(fixture, descriptor_of(input.name), input.shape.dims);
    if (!read) return std::unexpected(wrap(std::move(read).error(), input.name));
    // Keyed by the graph's value id; the name serves only to find the descriptor and to word
    // errors.
    values.insert_or_assign(input.value, std::move(*read));
  }
  return values;
}

std::expected<void, Error> write_device_output(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto written = zur_common::write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return std::unexpected(zur_common::chain_of(written.error()));
  ZUR_LOG(Info, "quorvel::reference_fixture", "wrote device output", zur_common::log::field("path", path),
          zur_common::log::field("bytes", bytes.size()));
  return {};
}

}  // namespace

std::expected<void, zur_common::Error> run(zur_runtime::Runtime& runtime, const zur_package::Application& application,
                                           const zur_codegen::graph::ComputeGraph& graph,
                                           const zur_codegen::package::CompiledPackage& compiled,
                                           const std::filesystem::path& fixture, std::uint64_t timeout_seconds,
                                           std::uint32_t calls, std::ostream& out, std::ostream& err) {
  auto manifest = read_manifest(fixture, calls);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  const JsonRef root(*manifest);
  // Refers into `manifest`, which therefore has to stay in place, unmoved, until the last callback
  // has run.
  const JsonValue::Array& cases = manifest_cases(*manifest);

  auto parameters = fixture_inputs(
      fixture, graph, GraphInputKind::Parameter, [&](const std::string& name) { return root["parameters"][name]; },
      [](Error e, const std::string& name) { return e.context(fmt::format("parameter {}", name)); });
  if (!parameters) return std::unexpected(std::move(parameters).error());
  // Packed a single time before the first call and passed to the runner for all of them; the host
  // inputs are packed anew for each call.
  auto weights = diagnostic::pack_bindings(application.weights, compiled.inputs, *parameters);
  if (!weights) return std::unexpected(std::move(weights).error());

  const auto entry = std::ranges::find_if(compiled.outputs,
                                          [](const diagnostic::DiagnosticTensor& t) { return t.name == "output.0"; });
  // Checked before any inference starts, because the output callback dereferences `entry` for both
  // the expected shape and the comparison.
  if (entry == compiled.outputs.end()) return std::unexpected(Error::msg("fixture requires output.0 storage metadata"));

  // A read or write failure of a case ends the run: the next call's input is
  // refused with it, and after the last call it is returned below.
  std::optional<Error> fatal;
  // Cases whose output was compared and found wanting, in the order they ran; unlike `fatal`, an
  // entry here does not stop later calls.
  std::vector<std::uint32_t> failed_cases;
  // Call n uses case n, which is in range for n from 0 to `calls` - 1 because `read_manifest`
  // matched the two counts.
  const InferenceInputBuilder inputs = [&](std::uint32_t n) -> std::expected<std::vector<std::uint8_t>, Error> {
    // The output callback returns nothing, so this is where its failure reaches the runner. The
    // error is copied and `fatal` stays set.
    if (fatal) return std::unexpected(*fatal);
    auto values = fixture_inputs(
        fixture, graph, GraphInputKind::Host,
        [&](const std::string& name) { return JsonRef(cases[n])["inputs"][name]; },
        [](Error e, const std::string&) { return e; });
    if (!values) return std::unexpected(std::move(values).error());
    return diagnostic::pack_bindings(application.inputs, compiled.inputs, *values);
  };
  const InferenceOutputCheck check = [&](std::uint32_t n, std::span<const std::uint8_t> output) {
    if (fatal) return;
    const JsonRef fixture_case(cases[n]);
    const std::string* name = fixture_case["name"].string();
    out << fmt::format("referenceFixtureCase={}\n", name != nullptr ? *name : std::string("unnamed"));
    // The shape comes from the compiled metadata of output.0, so a descriptor that disagrees with
    // the compiled package is refused before any value is compared.
    auto expected = tensor(fixture, fixture_case["expected"], entry->shape);
    if (!expected) {
      fatal = std::move(expected).error();
      return;
    }
    // Written before the comparison, so a case that fails numerically still leaves its bytes to
    // look at. Case 2, for example, goes to device-2.bin inside the fixture directory.
    if (auto written = write_device_output(fixture / fmt::format("device-{}.bin", n), output); !written) {
      fatal = std::move(written).error();
      return;
    }
    // The limit is strict: a row whose cosine similarity is exactly 0.99 does not pass. On success
    // the result is the figure printed below as the maximum absolute error.
    auto verified = verify_logical_output(application.outputs, *entry, output, expected->values,
                                          ReferenceTolerance{ReferenceTolerance::Cosine{0.99}}, out);
    if (!verified) {
      err << fmt::format("numericalTest=FAIL {}\n", fixture_error_line(verified.error()));
      failed_cases.push_back(n);
      return;
    }
    out << fmt::format("referenceMaximumAbsoluteError={:.6f} numericalTest=PASS\n", *verified);
  };
  auto last = run_checked_inferences(runtime, application, *weights, inputs, check, timeout_seconds, calls,
                                     device_checks(), err);
  if (!last) return std::unexpected(std::move(last).error());
  if (fatal) return std::unexpected(std::move(*fatal));
  // Reached only when the calls ran to the end, so the message names all mismatches together: if
  // cases 1 and 3 of four fail, both are listed.
  if (!failed_cases.empty()) {
    return std::unexpected(
        Error::msg(fmt::format("fixture cases failed cosine >0.99: {}", zur_common::debug_string(failed_cases))));
  }
  return {};
}

}  // namespace quorvel::reference_fixture
