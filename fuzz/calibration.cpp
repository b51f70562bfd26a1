// Fuzz target of the calibration file: the input is the file's bytes, applied
// as the program applies "--reference-calibration" to the "--vit-small" ViT
// graph (two layers, so the scales also pass through the repeated layer
// body) and a fresh copy of a default compiler configuration. A calibration
// that applies must leave every weight and every GEMM with a precision in the
// permitted range and exactly one GEMM candidate: the F16 placeholder.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <variant>

#include "fuzz/fuzz_support.hpp"
#include "quorvel/reference_fixture/configure.hpp"
#include "quorvel/vit/build.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-common/file_descriptor.hpp"

namespace {

namespace graph = zur_codegen::graph;
namespace mid = zur_codegen::mid;
namespace catalogue = zur_codegen::mid::catalogue;
using mid::layout::Precision;

const graph::ComputeGraph& vit_small_graph() {
  static const graph::ComputeGraph g = [] {
    auto built = quorvel::vit::build(quorvel::vit::Options{.vit_model = quorvel::vit::Model::SiglipSo400m,
                                                           .vit_batch = 1,
                                                           .vit_layers = 2,
                                                           .vit_small = true,
                                                           .vit_image_size = {}},
                                     false);
    if (!built) zur_fuzz::fail("the small ViT graph: " + built.error().message);
    return std::move(*built);
  }();
  return g;
}

const mid::PipelineConfig& default_config() {
  static const mid::PipelineConfig config(64);
  return config;
}

bool calibrated_precision(const Precision& p) {
  if (std::holds_alternative<Precision::F16>(p.value)) return true;
  const auto* f8 = std::get_if<Precision::F8F143>(&p.value);
  return f8 != nullptr && f8->scale_exponent >= -16 && f8->scale_exponent <= 15;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& g = vit_small_graph();
  zur_common::FileDescriptor file(::memfd_create("fuzz-calibration", MFD_CLOEXEC));
  zur_fuzz::check(file.get() >= 0, "memfd_create");
  zur_fuzz::check(size == 0 || ::write(file.get(), data, size) == static_cast<ssize_t>(size), "memfd write");

  mid::PipelineConfig config = default_config();
  auto configured =
      quorvel::reference_fixture::configure(g, config, "/proc/self/fd/" + std::to_string(file.get()));
  if (!configured) {
    zur_fuzz::check(!configured.error().message.empty(), "an error without a message");
    return 0;
  }

  for (const auto& input : g.inputs) {
    if (input.kind != graph::GraphInputKind::Parameter || !input.name.ends_with(".weight")) continue;
    const auto at = config.automatic_inputs.find(input.value);
    zur_fuzz::check(at != config.automatic_inputs.end(), "a weight left without a precision: " + input.name);
    zur_fuzz::check(calibrated_precision(at->second), "a weight of an uncalibrated precision: " + input.name);
  }
  zur_fuzz::check(!config.gemm_precisions.empty(), "no GEMM precision set");
  for (const auto& [op, precision] : config.gemm_precisions) {
    zur_fuzz::check(calibrated_precision(precision), "a GEMM of an uncalibrated precision");
  }
  std::size_t placeholders = 0;
  for (const auto& candidate : config.operator_candidates) {
    if (std::holds_alternative<catalogue::OperatorCandidate::ParallelGemm>(candidate.value)) {
      ++placeholders;
      continue;
    }
    const auto& concrete = std::get<catalogue::ConcreteOperatorCandidate>(candidate.value);
    zur_fuzz::check(!std::holds_alternative<mid::op::MidOperator::Gemm>(concrete.plan.op.value),
                    "a GEMM candidate kept");
  }
  zur_fuzz::check(placeholders == 1, "not exactly one GEMM placeholder");
  return 0;
}
