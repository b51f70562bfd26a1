// Packing the inputs and verifying the output of a GEMM the size of
// gemm-smoke at 1,472 tiles, on synthetic shard records laid out as that
// workload asks (the package build that would describe the real shards is
// not part of this measurement):
//   "left"     [1, 1472, 64] F16, AMP-left order, 64 rows on each of 23 tiles;
//   "right"    [1, 64, 94208] F16, block-major 64 x 16, 64 columns per tile;
//   "output.0" [1, 1472, 94208] F32, AMP-output order, 64 rows by 1,472
//              columns on each of the 1,472 tiles: 138,674,176 elements.
//   BM_PackGemmSmokeInputs: `pack_inputs` of both input images;
//   BM_VerifyGemmSmokeOutput: `verify_logical_output` of the whole output
//   against its exact reference.
// Both report the process's peak resident memory ("peak_rss_mib").
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/verify_logical_output.hpp"

namespace host_reference_pack_verify_bench {

namespace {

namespace dx = quorvel::diagnostic;
namespace layout = zur_codegen::mid::layout;
using zur_package::Binding;
using zur_package::RegionSlice;

constexpr std::uint32_t kTiles = 1472;
constexpr std::uint32_t kColumns = 64 * kTiles;  // 94,208
// Each value is exact in both F16 and F32, so conversion to the device format and back loses
// nothing.
constexpr float kValues[] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};

double peak_rss_mib() {
  // Linux gives ru_maxrss in KiB, hence the division to MiB. It is the high-water mark of the
  // whole process and never falls, so it includes the building of the test data and whatever
  // benchmarks ran earlier.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

dx::DiagnosticShard make_shard(const std::vector<std::uint32_t>& shape, const layout::Precision& precision,
                               const layout::ElementOrder& order, std::uint32_t row, std::uint32_t rows,
                               std::uint32_t column, std::uint32_t columns, std::uint16_t tile) {
  dx::DiagnosticShard s;
  s.tensor_type.shape = zur_codegen::graph::TensorShape(shape);
  s.tensor_type.format.precision = precision;
  s.tensor_type.format.layout.order = order;
  // Each extent is axis, start, logical end and physical end. The two ends are equal here, so no
  // shard has padding.
  s.extents = {{0, 0, 1, 1}, {1, row, row + rows, row + rows}, {2, column, column + columns, column + columns}};
  s.tile = tile;
  s.physical_tile = tile;
  // All shards use the same address; this is no clash within one tensor, as each of its shards is
  // on a tile of its own.
  s.address = 0x60000;
  return s;
}

// The tensor and its binding, one slice per shard in tile order.
void add_tensor(std::vector<dx::DiagnosticTensor>& tensors, std::vector<Binding>& bindings, const std::string& name,
                std::uint32_t value, std::vector<std::uint32_t> shape, const layout::Precision& precision,
                std::vector<dx::DiagnosticShard> shards) {
  // The binding is labelled f32 even for F16 tensors; the slice sizes below come from the
  // precision of the shards instead. The shape is copied here because it is moved into the tensor
  // at the end.
  Binding binding{name, "f32", shape, {}};
  std::uint64_t offset = 0;
  for (const auto& s : shards) {
    // Slices follow one another in the image without gaps. A "left" shard takes 64 * 64 * 2 =
    // 8,192 bytes, so the slice of tile 2 starts at 16,384.
    const std::uint64_t bytes = std::uint64_t{s.extents[1].physical_end - s.extents[1].start} *
                                (s.extents[2].physical_end - s.extents[2].start) * precision.element_size();
    binding.slices.push_back(RegionSlice{s.physical_tile, s.address, offset, bytes});
    offset += bytes;
  }
  bindings.push_back(std::move(binding));
  tensors.push_back(dx::DiagnosticTensor{std::move(shape), std::move(shards), name, {value}, precision});
}

struct GemmSmokeData {
  std::vector<dx::DiagnosticTensor> tensors;
  zur_package::Application application;
  dx::HostValueMap values;
  std::vector<Binding> outputs;
  std::vector<std::uint8_t> output_image;
  std::vector<float> reference;

  GemmSmokeData() {
    const layout::Precision f16{layout::Precision::F16{}};
    const layout::Precision f32{layout::Precision::F32{}};
    const layout::ElementOrder amp_left{layout::ElementOrder::Amp{layout::AmpOrder::Left}};
    const layout::ElementOrder amp_output{layout::ElementOrder::Amp{layout::AmpOrder::Output}};
    const layout::ElementOrder block_major{
        layout::ElementOrder::BlockMajor{layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{64, 16}}}};
    std::vector<dx::DiagnosticShard> left, right, output;
    // 1,472 / 64 gives 23 tiles, tile t holding rows 64t to 64t + 64.
    for (std::uint16_t t = 0; t < kTiles / 64; ++t) left.push_back(make_shard({1, kTiles, 64}, f16, amp_left, 64 * t, 64, 0, 64, t));
    for (std::uint16_t t = 0; t < kTiles; ++t) right.push_back(make_shard({1, 64, kColumns}, f16, block_major, 0, 64, 64 * t, 64, t));
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      // The tiles form a grid of 23 row bands by 64 column bands. Tile 65 is in band (1, 1) and
      // holds rows 64 to 128 and columns 1,472 to 2,944.
      output.push_back(make_shard({1, kTiles, kColumns}, f32, amp_output, 64 * (t / 64), 64, kTiles * (t % 64), kTiles, t));
    }
    add_tensor(tensors, application.inputs, "left", 0, {1, kTiles, 64}, f16, std::move(left));
    add_tensor(tensors, application.weights, "right", 1, {1, 64, kColumns}, f16, std::move(right));
    // The output goes into a list of its own first, so that it can be packed below without the two
    // inputs.
    std::vector<dx::DiagnosticTensor> output_tensors;
    add_tensor(output_tensors, outputs, "output.0", 2, {1, kTiles, kColumns}, f32, std::move(output));
    // The output has to stay the last tensor, because the verification takes it with
    // tensors.back().
    tensors.push_back(output_tensors[0]);

    dx::HostTensor l{{1, kTiles, 64}, std::vector<float>(std::uint64_t{kTiles} * 64, 0.0f)};
    // Each left row has a single 1, in column r mod 64, so the product copies a row of "right" and
    // needs no multiplication or rounding here. Row 65 copies right row 1.
    for (std::uint32_t r = 0; r < kTiles; ++r) l.values[std::uint64_t{r} * 64 + r % 64] = 1.0f;
    dx::HostTensor rt{{1, 64, kColumns}, {}};
    rt.values.reserve(std::uint64_t{64} * kColumns);
    for (std::uint32_t k = 0; k < 64; ++k)
      for (std::uint32_t n = 0; n < kColumns; ++n) rt.values.push_back(kValues[(3 * k + n) % 5]);
    values[{0}] = std::move(l);
    values[{1}] = std::move(rt);
    // The exact product: row r selects right row r mod 64.
    dx::HostTensor out{{1, kTiles, kColumns}, {}};
    // These 138,674,176 floats take 529 MiB, so the full size is reserved at once to avoid
    // regrowing the vector.
    out.values.reserve(std::uint64_t{kTiles} * kColumns);
    for (std::uint32_t r = 0; r < kTiles; ++r)
      for (std::uint32_t n = 0; n < kColumns; ++n) out.values.push_back(kValues[(3 * (r % 64) + n) % 5]);
    dx::HostValueMap device{{{2}, std::move(out)}};
    // The output image is packed from the same values that become the reference, so the two agree
    // by construction. This must come before the values are moved out on the next line.
    output_image = *dx::pack_bindings(outputs, output_tensors, device);
    reference = std::move(device.begin()->second.values);
  }
};

const GemmSmokeData& data() {
  // Built on the first call and shared by both benchmarks. Each of them calls this before its
  // loop, so the construction is not timed.
  static const GemmSmokeData built;
  return built;
}

void BM_PackGemmSmokeInputs(benchmark::State& state) {
  const GemmSmokeData& d = data();
  for (auto _ : state) {
    auto images = dx::pack_inputs(d.application, d.tensors, d.values);
    if (!images) state.SkipWithError(images.error().message.c_str());
    benchmark::DoNotOptimize(images);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_PackGemmSmokeInputs)->Unit(benchmark::kMillisecond);

// Nothing is printed under the elementwise rule.
struct NullStream : std::ostream {
  // A stream with no buffer is in the bad state from the start, so whatever is written to it is
  // dropped.
  NullStream() : std::ostream(nullptr) {}
};

void BM_VerifyGemmSmokeOutput(benchmark::State& state) {
  const GemmSmokeData& d = data();
  NullStream out;
  for (auto _ : state) {
    auto error = quorvel::verify_logical_output(d.outputs, d.tensors.back(), d.output_image, d.reference,
                                                quorvel::ReferenceTolerance{quorvel::ReferenceTolerance::Elementwise{}},
                                                out);
    // Despite its name, the result holds an error only when it tests false.
    if (!error) state.SkipWithError(error.error().message.c_str());
    benchmark::DoNotOptimize(error);
  }
  state.counters["elements"] = static_cast<double>(d.reference.size());
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
// The count is fixed at two, since every iteration goes over the whole 529 MiB reference and the
// library would otherwise choose the number itself.
BENCHMARK(BM_VerifyGemmSmokeOutput)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

}  // namespace host_reference_pack_verify_bench
