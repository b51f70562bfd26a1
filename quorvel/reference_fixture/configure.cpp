/*
 * Checks a calibration file, then writes its scales into the pipeline configuration as GEMM
 * precisions. Weights come first: each named weight's exponent becomes the precision of that graph
 * input and is also collected in a map. visit_calibration then takes that map through the graph's
 * operations together with the configuration's GEMM precisions. Last, the GEMM candidates are
 * swapped for a single parallel one.
 */
#include "quorvel/reference_fixture/configure.hpp"

#include <fmt/format.h>

#include <string_view>
#include <variant>

#include "quorvel/reference_fixture/read_json_file.hpp"
#include "quorvel/reference_fixture/visit_calibration.hpp"
#include "zur-codegen/mid/catalogue.hpp"

namespace quorvel::reference_fixture {

namespace {

namespace graph = zur_codegen::graph;
namespace mid = zur_codegen::mid;
namespace catalogue = zur_codegen::mid::catalogue;
using mid::layout::Precision;
using zur_common::Error;

// True for parallel GEMMs and for concrete plans whose operator is a GEMM. A candidate that is not
// parallel must hold a concrete one, or std::get throws.
bool replaced_by_calibration(const catalogue::OperatorCandidate& candidate) {
  if (std::holds_alternative<catalogue::OperatorCandidate::ParallelGemm>(candidate.value)) return true;
  const auto& concrete = std::get<catalogue::ConcreteOperatorCandidate>(candidate.value);
  return std::holds_alternative<mid::op::MidOperator::Gemm>(concrete.plan.op.value);
}

// The precision of one calibrated weight from its stem's two exponents,
// which must agree so that one shared scale serves both GEMM operands.
std::expected<Precision, Error> weight_precision(JsonRef scales, std::string_view stem) {
  // The patch embedding stays F16: its inputs are raw pixels.
  if (stem == "embedding") return Precision{Precision::F16{}};
  // Looking up an absent stem gives an empty reference, so an absent stem, an absent weight and a
  // weight that is not an integer all end in the same "missing scale" error.
  const JsonRef exponents = scales[stem];
  const auto weight = exponents["weight"].i64();
  if (!weight) return std::unexpected(Error::msg(fmt::format("missing scale for {}", stem)));
  const auto activation = exponents["activation"].i64();
  if (!activation || *activation != *weight) {
    return std::unexpected(Error::msg(fmt::format("different operand scales for {}", stem)));
  }
  // Both ends are allowed: -16 and 15 pass, 16 is refused. The check also keeps the cast to eight
  // bits below from changing the value.
  if (*weight < -16 || *weight > 15) {
    return std::unexpected(Error::msg(fmt::format("GEMM product scale out of range for {}", stem)));
  }
  return Precision{Precision::F8F143{static_cast<std::int8_t>(*weight)}};
}

}  // namespace

// The configuration is changed in place, so an error part-way leaves the weights handled before it
// already set.
std::expected<void, zur_common::Error> configure(const graph::ComputeGraph& graph, mid::PipelineConfig& config,
                                                 const std::filesystem::path& calibration) {
  auto document = read_json_file(calibration);
  if (!document) return std::unexpected(std::move(document).error());
  const JsonRef root(*document);
  // A flag that is absent or not a boolean counts as false. weight_precision relies on both: it
  // demands equal exponents and gives the embedding F16 without looking up a scale.
  if (!root["shared_operand_scale"].is_true() || !root["fp16_embedding"].is_true()) {
    return std::unexpected(Error::msg("hardware calibration requires shared operand scales and FP16 embedding"));
  }
  // "nearest" must be an array, but its elements are not read here. "gptq" is refused by its mere
  // presence, even with a null value.
  if (root["nearest"].array() == nullptr || root.has("gptq")) {
    return std::unexpected(Error::msg(
        "use nearest calibration with original fixture parameters; reconstructed weights require a separate fixture"));
  }

  CalibratedValues calibrated;
  for (const auto& input : graph.inputs) {
    if (input.kind != graph::GraphInputKind::Parameter || !input.name.ends_with(".weight")) continue;
    constexpr std::string_view prefix = "vit.";
    constexpr std::string_view suffix = ".weight";
    // The length test catches "vit.weight", where prefix and suffix share the dot: its 10
    // characters are fewer than 4 + 7, and the subtraction below would wrap.
    if (!input.name.starts_with(prefix) || input.name.size() < prefix.size() + suffix.size()) {
      return std::unexpected(Error::msg("calibration expects named ViT parameters"));
    }
    // "vit.embedding.weight" has 20 characters, so 20 - 4 - 7 = 9 remain: "embedding".
    const std::string_view stem =
        std::string_view(input.name).substr(prefix.size(), input.name.size() - prefix.size() - suffix.size());
    auto precision = weight_precision(root["scales"], stem);
    if (!precision) return std::unexpected(std::move(precision).error());
    config = std::move(config).with_automatic_input(input.value, *precision);
    calibrated.insert_or_assign(input.value, *precision);
  }
  // Runs after the loop because it needs the precisions of all the weights, not just those met so
  // far.
  if (auto visited = visit_calibration(graph, graph.operations, calibrated, config.gemm_precisions); !visited) {
    return visited;
  }

  // Every GEMM multiplies by its own calibrated precision (set above); the
  // candidates only need to offer the one parallel plan per GEMM.
  std::erase_if(config.operator_candidates, replaced_by_calibration);
  // Added after the erase, which would otherwise remove this candidate too.
  config.operator_candidates.push_back(catalogue::OperatorCandidate{catalogue::OperatorCandidate::ParallelGemm{
      .tile_count = config.tile_count,
      .multiply = Precision{Precision::F16{}},
      .options = graph::GemmOptions{.transpose_left = false, .transpose_right = false},
      .accumulate = mid::op::AccumulationPrecision::F16,
  }});
  return {};
}

}  // namespace quorvel::reference_fixture
