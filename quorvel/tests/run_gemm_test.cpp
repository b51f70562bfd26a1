// The GEMM smoke runner against the scripted simulated device, whose "run"
// output is placed by an independent model: the expected right rows laid out
// through the storage coordinate maps and the output binding's slices.
#include "quorvel/tests/scripted_device_support.hpp"
#include "quorvel/run_gemm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <sstream>

#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/gemm_smoke_values.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "zur-codegen/storage/matrix_coordinates.hpp"
#include "zur-runtime/runtime.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace layout = zur_codegen::mid::layout;


// The bits of -1, -0.5, 0, 0.5 and 1 in the output's precision.
void put_value(const layout::Precision& precision, float value, std::uint8_t* at) {
  // The bytes are taken out by shifts, lowest first, so the stored form is little-endian whatever
  // the host's own byte order is.
  if (std::holds_alternative<layout::Precision::F32>(precision.value)) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int b = 0; b < 4; ++b) at[b] = static_cast<std::uint8_t>(bits >> (8 * b));
    return;
  }
  // Inside this void helper ASSERT leaves only put_value; golden_output carries on with the next
  // element.
  ASSERT_TRUE(std::holds_alternative<layout::Precision::F16>(precision.value));
  // Half precision has the sign in bit 15, five exponent bits with bias 15, then ten fraction
  // bits: -0.5 is sign 1, exponent 14, fraction 0, hence 0xB800. The float comparisons are exact
  // because all these values are powers of two. Zero takes the last branch, as would a value not
  // listed, so a new test value needs its own row.
  const std::uint16_t bits = value == -1.0f   ? 0xBC00
                             : value == -0.5f ? 0xB800
                             : value == 0.5f  ? 0x3800
                             : value == 1.0f  ? 0x3C00
                                              : 0x0000;
  at[0] = static_cast<std::uint8_t>(bits);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

// The output image whose "output.0" holds right row (r + 7b) mod 64 in row
// (b, r): each shard's storage positions mapped to matrix coordinates by its
// element order, padding left zero, matrices of a batch extent one after
// another. The element of logical index `changed` gets the opposite value
// (1 in place of 0).
Bytes golden_output(const zur_package::Application& app, const zur_codegen::package::DiagnosticTensor& entry,
                    std::optional<std::uint64_t> changed = std::nullopt) {
  // The image holds the outputs back to back in the order of app.outputs. Thus "output.0" starts
  // at the summed sizes of the bindings before it, while the total goes on growing past it to size
  // the whole image.
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  const zur_package::Binding* binding = nullptr;
  for (const auto& b : app.outputs) {
    if (b.name == "output.0" && binding == nullptr) {
      binding = &b;
      offset = total;
    }
    total += quorvel_runner_test::binding_size(b);
  }
  // Padding and the other outputs are never written below, so they keep these zeros.
  Bytes image(total, 0);
  // ASSERT needs a void function, so a missing binding is recorded here and the early return keeps
  // the null pointer from being used.
  EXPECT_NE(binding, nullptr);
  if (binding == nullptr) return image;
  const std::uint32_t rows = entry.shape[1];
  const std::uint32_t columns = entry.shape[2];
  const std::uint32_t width = entry.precision.element_size();
  for (const auto& shard : entry.shards) {
    const zur_package::RegionSlice* slice = nullptr;
    // A shard and its slice share no index; tile and address together link the storage map to the
    // place in the host image.
    for (const auto& s : binding->slices) {
      if (s.tile == shard.physical_tile && s.address == shard.address) slice = &s;
    }
    EXPECT_NE(slice, nullptr);
    if (slice == nullptr) continue;
    const auto& batch = shard.extents[0];
    const auto& row_extent = shard.extents[1];
    const auto& column_extent = shard.extents[2];
    // Physical lengths count padding and set the storage strides; the logical ends only decide
    // which positions carry a value.
    const std::uint32_t physical_rows = row_extent.physical_length();
    const std::uint32_t physical_columns = column_extent.physical_length();
    const std::uint32_t matrix = physical_rows * physical_columns;
    const auto& order = shard.tensor_type.format.layout.order;
    // The walk follows storage order, not logical order: p / matrix picks the matrix within the
    // batch extent and q the position inside it.
    for (std::uint32_t p = 0; p < batch.physical_length() * matrix; ++p) {
      const std::uint32_t q = p % matrix;
      // Row-major is the fallback when neither order below applies: with 4 physical columns, q = 6
      // gives row 1, column 2.
      zur_codegen::storage::MatrixCoordinate c{q / physical_columns, q % physical_columns};
      if (const auto* a = std::get_if<layout::ElementOrder::Amp>(&order.value)) {
        c = *zur_codegen::storage::amp_matrix_coordinates(a->order, entry.precision, physical_rows, physical_columns,
                                                          q);
      } else if (const auto* m = std::get_if<layout::ElementOrder::BlockMajor>(&order.value)) {
        c = *zur_codegen::storage::block_major_matrix_coordinates(m->order, entry.precision, physical_rows,
                                                                  physical_columns, q);
      }
      const std::uint32_t b = batch.start + p / matrix;
      const std::uint32_t r = row_extent.start + c.row;
      const std::uint32_t n = column_extent.start + c.column;
      // The logical ends are compared with coordinates that already include the extent's start, so
      // they are positions in the whole tensor, not lengths. Positions past them are padding.
      if (b >= batch.logical_end || r >= row_extent.logical_end || n >= column_extent.logical_end) continue;
      // The right row wraps at 64: batch 1, row 60 gives 67 mod 64 = 3.
      const std::uint32_t k = (r + 7 * b) % 64;
      // Right row k at column n cycles through five values: k = 0, n = 1 picks index 1, which is
      // -0.5.
      float value = std::array{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}[(3 * k + n) % 5];
      // The index is row-major over batch, row and column, and an empty `changed` equals no index.
      // Zero becomes 1 because its negation, -0.0, would compare equal and change nothing.
      if (changed == (std::uint64_t{b} * rows + r) * columns + n) value = value == 0.0f ? 1.0f : -value;
      // The byte position uses the storage position p, while the value came from the logical
      // coordinates; that is what makes the image follow the element order.
      const std::uint64_t at = offset + slice->host_offset + std::uint64_t{p} * width;
      EXPECT_LE(at + width, image.size());
      put_value(entry.precision, value, image.data() + at);
    }
  }
  return image;
}

// The reference points into `compiled`, which must outlive it. A missing entry is recorded as a
// failure, and the first output is returned only because a reference has to be.
const zur_codegen::package::DiagnosticTensor& output_entry(const zur_codegen::package::CompiledPackage& compiled) {
  for (const auto& t : compiled.outputs) {
    if (t.name == "output.0") return t;
  }
  ADD_FAILURE() << "no output.0";
  return compiled.outputs.front();
}

class RunGemmTest : public quorvel_test::ScriptedDeviceTest {
 protected:


  // "initialize" (when the package has weights) answered without output,
  // then "run" writing `output`.
  void script_run(const zur_package::Application& app, std::span<const std::uint8_t> output) {
    std::vector<zur_sim::device::MarkStep> steps;
    // Two passes put the marks of "initialize" ahead of those of "run" whatever the order of the
    // calls in the package. A package without "run" gets no marks for it.
    for (const auto& call : app.host_exchange.calls) {
      if (call.name == "initialize" && !app.weights.empty()) steps = quorvel_runner_test::call_marks(call, {});
    }
    for (const auto& call : app.host_exchange.calls) {
      if (call.name != "run") continue;
      const auto run = quorvel_runner_test::call_marks(call, output);
      steps.insert(steps.end(), run.begin(), run.end());
    }
    sim->script_marks(steps);
  }

  struct Outcome {
    std::expected<void, zur_common::Error> result;
    std::string out;
    std::string err;
  };
  Outcome run(const zur_package::Application& app, const zur_codegen::package::CompiledPackage& compiled,
              std::span<const std::uint8_t> output) {
    auto runtime = loaded_runtime(app, app.host_exchange.initial_mark);
    // A failed load becomes an ordinary error result, so the caller's check on the outcome reports
    // it.
    if (!runtime) return {std::unexpected(zur_common::Error::msg("not loaded")), "", ""};
    script_run(app, output);
    std::ostringstream out;
    std::ostringstream err;
    auto result = quorvel::run_gemm(*runtime, app, compiled, 5, out, err);
    return {std::move(result), out.str(), err.str()};
  }

};

TEST_F(RunGemmTest, SmokeOutputsMatchExactlyAndTheInputsReachTheDevice) {
  struct Case {
    const char* workload;
    const char* line;
  };
  for (const Case& c : {Case{"gemm-smoke", "gemmNumericalChecks=262144 numericalTest=PASS\n"},
                        Case{"batched-gemm-smoke", "gemmNumericalChecks=786432 numericalTest=PASS\n"}}) {
    SCOPED_TRACE(c.workload);
    const auto& built = quorvel_runner_test::compiled_workload(c.workload, 64);
    const auto& app = built.compiled.application;
    const Bytes golden = golden_output(app, output_entry(built.compiled));
    // Each workload gets its own device, installed before run() loads the runtime, so the
    // acknowledgements read below belong to this workload alone.
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
    const auto outcome = run(app, built.compiled, golden);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    EXPECT_EQ(outcome.out, c.line);
    EXPECT_EQ(outcome.err, "");
    // The device got exactly the packed smoke values: the weights with
    // "initialize", the inputs with "run".
    const auto values = quorvel::gemm_smoke_inputs(built.compiled.inputs);
    const auto packed = quorvel::diagnostic::pack_inputs(app, built.compiled.inputs, *values);
    ASSERT_TRUE(packed.has_value());
    const auto acks = sim->acknowledgements();
    // Acknowledgements of both calls share one list. "run" starts at 0 without weights, otherwise
    // after the mark_count entries of "initialize".
    std::size_t run_ack = 0;
    if (!app.weights.empty()) {
      const auto& initialize = quorvel_runner_test::host_call(app, "initialize");
      EXPECT_EQ(quorvel_runner_test::seen_input(initialize, acks), packed->weights);
      run_ack = initialize.mark_count;
    }
    EXPECT_EQ(
        quorvel_runner_test::seen_input(quorvel_runner_test::host_call(app, "run"), std::span(acks).subspan(run_ack)),
        packed->inputs);
  }
}

TEST_F(RunGemmTest, OneWrongElementFailsAndNegativeZeroPasses) {
  const auto& built = quorvel_runner_test::compiled_workload("gemm-smoke", 64);
  const auto& app = built.compiled.application;
  const auto& entry = output_entry(built.compiled);
  // The loop below edits two-byte elements, so it holds only for F16.
  ASSERT_TRUE(std::holds_alternative<layout::Precision::F16>(entry.precision.value));
  const Bytes golden = golden_output(app, entry);
  {
    // Every +0.0 of the output written as -0.0: the difference is zero.
    Bytes negative_zero = golden;
    std::size_t flipped = 0;
    // With the low byte first, setting byte i + 1 to 0x80 turns 0x0000 into 0x8000, the sign bit
    // alone. Zero padding is flipped as well.
    for (std::size_t i = 0; i + 1 < negative_zero.size(); i += 2) {
      if (negative_zero[i] == 0 && negative_zero[i + 1] == 0) {
        negative_zero[i + 1] = 0x80;
        ++flipped;
      }
    }
    // One value in five of the cycle is zero, so a lower count would mean the case hardly tests
    // negative zero.
    EXPECT_GT(flipped, 262144u / 5);
    const auto outcome = run(app, built.compiled, negative_zero);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    EXPECT_EQ(outcome.out, "gemmNumericalChecks=262144 numericalTest=PASS\n");
  }
  {
    // Row 0, column 1 holds right[0][1] = -0.5; the device returns 0.5.
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
    // Logical index 1 is batch 0, row 0, column 1.
    const auto outcome = run(app, built.compiled, golden_output(app, entry, 1));
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().message,
              "numerical comparison failed for 1/262144 logical shard values (maximum absolute error 1): "
              "[(1, -0.5, 0.5, 1)]");
    // A failed comparison prints no result line; the mismatch is reported only through the error.
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(RunGemmTest, PackageFaultsBeforeAndAfterTheRun) {
  const auto& built = quorvel_runner_test::compiled_workload("gemm-smoke", 64);
  {
    // Without "run" the session step refuses before any session.
    auto compiled = built.compiled;
    // The workload is held by const reference, so the fault is put into a copy.
    std::erase_if(compiled.application.host_exchange.calls, [](const auto& call) { return call.name == "run"; });
    const auto outcome = run(compiled.application, compiled, {});
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().message, "package has no run call");
    // An empty list shows that "initialize" did not run either.
    EXPECT_TRUE(sim->acknowledgements().empty());
  }
  {
    // Without the storage map of "output.0" the device run happens first.
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
    auto compiled = built.compiled;
    // The image has to be built before the renaming, since output_entry looks the entry up by
    // name.
    const Bytes golden = golden_output(compiled.application, output_entry(compiled));
    // Only the storage map entries are renamed; the application's own bindings stay intact, so the
    // device run can still finish.
    for (auto& t : compiled.outputs) t.name = "output.1";
    const auto outcome = run(compiled.application, compiled, golden);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().message, "GEMM package has no logical output storage map");
    // No scripted step is left over, which shows that the run went to its end before the error.
    EXPECT_EQ(sim->pending_mark_steps(), 0u);
  }
}

}  // namespace
