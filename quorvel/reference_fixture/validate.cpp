/*
 * Goes over a fixture without reading tensor contents: the manifest first, then the descriptors of
 * the graph's inputs, then each case's expected output. Each descriptor goes through
 * `tensor_path`, so shapes and file lengths are compared with the graph's own shapes. The first
 * failure ends the check and is returned with the tensor it concerns.
 */
#include "quorvel/reference_fixture/validate.hpp"

#include <fmt/format.h>

#include "quorvel/reference_fixture/manifest.hpp"
#include "quorvel/reference_fixture/tensor_path.hpp"

namespace quorvel::reference_fixture {

std::expected<void, zur_common::Error> validate(const std::filesystem::path& fixture,
                                                const zur_codegen::graph::ComputeGraph& graph, std::uint32_t calls) {
  using zur_codegen::graph::GraphInputKind;
  using zur_common::Error;
  auto manifest = read_manifest(fixture, calls);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  const JsonRef root(*manifest);
  const JsonValue::Array& cases = manifest_cases(*manifest);

  for (const auto& input : graph.inputs) {
    const auto check = [&](JsonRef descriptor) -> std::expected<void, Error> {
      auto path = tensor_path(fixture, descriptor, input.shape.dims);
      if (!path) return std::unexpected(path.error().context(fmt::format("fixture tensor {}", input.name)));
      return {};
    };
    // Parameters are shared by all calls and checked once; an input of any other kind is looked up
    // in each case, so two such inputs and three cases make six checks.
    if (input.kind == GraphInputKind::Parameter) {
      if (auto checked = check(root["parameters"][input.name]); !checked) return checked;
      continue;
    }
    for (const JsonValue& fixture_case : cases) {
      if (auto checked = check(JsonRef(fixture_case)["inputs"][input.name]); !checked) return checked;
    }
  }

  // A case holds a single "expected" descriptor, which can describe only one output.
  if (graph.outputs.size() != 1) return std::unexpected(Error::msg("fixture requires one graph output"));
  const auto* output_shape = graph.value_shape(graph.outputs.front());
  if (output_shape == nullptr) return std::unexpected(Error::msg("missing graph output"));
  for (const JsonValue& fixture_case : cases) {
    auto path = tensor_path(fixture, JsonRef(fixture_case)["expected"], output_shape->dims);
    if (!path) return std::unexpected(path.error().context("fixture expected output"));
  }
  return {};
}

}  // namespace quorvel::reference_fixture
