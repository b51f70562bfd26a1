// The reference runner on mlp-smoke against the scripted simulated device:
// the tiles return the host reference computed from the images the runner
// packed, and the test checks afterwards that the device saw exactly those
// images; saved files, the repeat check across calls and the refusals.
#include "quorvel/tests/scripted_device_support.hpp"
#include "quorvel/run_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "quorvel/diagnostic/evaluate_operations.hpp"
#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "quorvel/diagnostic/shard_elements.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-runtime/runtime.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace dx = quorvel::diagnostic;
namespace fs = std::filesystem;


// Looks the tensor up by name. ADD_FAILURE marks the test failed but doesn't leave the function,
// so the first output is returned just to have a valid reference; the list must not be empty.
const dx::DiagnosticTensor& graph_output(const zur_codegen::package::CompiledPackage& compiled) {
  for (const auto& t : compiled.outputs) {
    if (t.name == "output.0") return t;
  }
  ADD_FAILURE() << "no output.0";
  return compiled.outputs.front();
}

// What the device is made to compute: the host reference of the prepared
// inputs, packed into the output image.
struct DeviceModel {
  // Kept next to the output so that a test can compare its weights and inputs with the bytes the
  // device received and with the saved files.
  dx::PreparedInputs prepared;
  Bytes output;
};

// Runs the same chain of steps as a host reference: prepare the inputs, evaluate the graph, pack
// "output.0". With `fp32` false the compiled precisions round the values, so the result is what a
// device computing in those precisions returns.
DeviceModel device_model(const quorvel_runner_test::CompiledWorkload& built, bool fp32) {
  const auto& compiled = built.compiled;
  auto prepared = dx::prepare_inputs(built.graph, compiled.application, compiled.inputs, fp32);
  EXPECT_TRUE(prepared.has_value());
  // A copy, because evaluation adds its results to the map it is given, while `prepared` is handed
  // back as it was before evaluation.
  dx::HostValueMap values = prepared->values;
  auto evaluated = dx::evaluate_operations(built.graph.operations, built.graph, values,
                                           fp32 ? dx::ValuePrecisions{} : compiled.value_precisions,
                                           fp32 ? dx::MultiplyPrecisions{} : compiled.multiply_precisions);
  EXPECT_TRUE(evaluated.has_value());
  const auto& entry = graph_output(compiled);
  // Packing gets a map with this one value, matching the single binding passed below. `at` throws
  // if the evaluation left no value for the graph output.
  const dx::HostValueMap result{{entry.value, values.at(entry.value)}};
  // The other outputs stay zero; the collected image ends with the "run"
  // call's last output slice (the completion word after "output.0" is not
  // collected).
  Bytes output;
  // Bindings lie one after another in the image, in package order, so the others must still take
  // up their size or "output.0" would land at the wrong offset. `listed_bytes` counts offsets the
  // same way.
  for (const auto& binding : compiled.application.outputs) {
    if (binding.name != "output.0") {
      output.resize(output.size() + quorvel_runner_test::binding_size(binding));
      continue;
    }
    auto packed = dx::pack_bindings(std::span(&binding, 1), compiled.outputs, result);
    EXPECT_TRUE(packed.has_value()) << packed.error().message;
    // EXPECT_TRUE doesn't stop the function, so a failed packing must not be dereferenced here.
    if (packed) output.insert(output.end(), packed->begin(), packed->end());
  }
  // The collected length is the highest end of any slice, whatever their order: slices covering 0
  // to 64 and 64 to 128 give 128. The resize below then cuts or zero-fills the image to that
  // length.
  std::uint64_t collected = 0;
  for (const auto& slice : quorvel_runner_test::host_call(compiled.application, "run").outputs) {
    collected = std::max(collected, slice.host_offset + slice.length);
  }
  output.resize(collected);
  return DeviceModel{std::move(*prepared), std::move(output)};
}

// The byte offsets of the output image that hold an element of "output.0".
std::set<std::uint64_t> listed_bytes(const zur_package::Application& app, const dx::DiagnosticTensor& entry) {
  std::set<std::uint64_t> listed;
  // Sums the sizes of the bindings ahead of "output.0"; the loop breaks before adding its own.
  // With 16 and 32 bytes ahead of it, its offset is 48.
  std::uint64_t offset = 0;
  const zur_package::Binding* binding = nullptr;
  for (const auto& b : app.outputs) {
    if (b.name == "output.0") {
      binding = &b;
      break;
    }
    offset += quorvel_runner_test::binding_size(b);
  }
  for (const auto& shard : entry.shards) {
    for (const auto& slice : binding->slices) {
      // A shard and a slice belong together when both tile and address agree; only then do the
      // shard's element offsets count from that slice's start.
      if (slice.tile != shard.physical_tile || slice.address != shard.address) continue;
      const auto elements = dx::shard_elements(entry, shard);
      EXPECT_TRUE(elements.has_value());
      if (!elements) continue;
      for (const auto& e : *elements) {
        // Every byte of the element is listed, not just its first. With binding offset 0, slice
        // offset 128, element offset 6 and 2-byte elements, that gives 134 and 135. The set is
        // ordered, so its first entry is the low byte of the first element in the image.
        for (std::uint32_t w = 0; w < entry.precision.element_size(); ++w) {
          listed.insert(offset + slice.host_offset + e.offset + w);
        }
      }
    }
  }
  return listed;
}

// A test that reaches the device makes a package, scripts the marks and output images for it, then
// calls `run`. Package, script and options must agree on the number of calls.
class RunReferenceTest : public quorvel_test::ScriptedDeviceTest {
 protected:

  // The package as built, with its "run" call made for `calls` calls. With
  // `trailing_word` the call also collects the 4 bytes after "output.0"
  // from the end of its output page: bytes of the collected image that no
  // element of "output.0" covers.
  static zur_package::Application package(const quorvel_runner_test::CompiledWorkload& built, std::uint32_t calls,
                                          bool trailing_word = false) {
    // Works on a copy, so the compiled workload the tests take by const reference keeps its own
    // call count and slices.
    auto app = built.compiled.application;
    for (auto& call : app.host_exchange.calls) {
      if (call.name != "run") continue;
      // The runner compares this count with the calls requested in its options and refuses a
      // mismatch.
      call.invocations = calls;
      if (trailing_word) {
        // The extra slice goes right behind the last collected byte, so earlier offsets stay put:
        // an image of 8192 bytes grows to 8196, the new word at 8192 to 8195.
        std::uint64_t end = 0;
        for (const auto& slice : call.outputs) end = std::max(end, slice.host_offset + slice.length);
        const std::uint32_t page = call.outputs.back().page;
        std::uint64_t page_size = 0;
        for (const auto& p : app.host_exchange.pages) {
          if (p.id == page) page_size = p.size;
        }
        call.outputs.push_back(zur_package::HostSlice{page, page_size - 4, end, 4});
        // The last batch has to end one slice later, or the appended slice would belong to no
        // batch.
        call.output_batch_ends.back() += 1;
      }
    }
    return app;
  }

  // "initialize", then one "run" per output image.
  void script(const zur_package::Application& app, const std::vector<Bytes>& outputs) {
    std::vector<zur_sim::device::MarkStep> steps;
    // A package without weights gets no "initialize" steps; the tests that read the
    // acknowledgements make the same distinction.
    if (!app.weights.empty())
      steps = quorvel_runner_test::call_marks(quorvel_runner_test::host_call(app, "initialize"), {});
    for (const Bytes& output : outputs) {
      // The same call is scripted once per image, in order, so the number of images sets how many
      // runs the device can answer.
      const auto run = quorvel_runner_test::call_marks(quorvel_runner_test::host_call(app, "run"), output);
      steps.insert(steps.end(), run.begin(), run.end());
    }
    sim->script_marks(steps);
  }

  struct Outcome {
    std::expected<quorvel::ReferenceRun, zur_common::Error> result;
    std::string out;
    std::string err;
    std::vector<std::string> events;
  };
  // `compiled` is separate from `built` so that a test can pass altered metadata while the graph
  // and the package stay as built.
  Outcome run(const zur_package::Application& app, const quorvel_runner_test::CompiledWorkload& built,
              const zur_codegen::package::CompiledPackage& compiled, const quorvel::ReferenceRunOptions& options) {
    // Starts as an error, so a runtime that fails to load can't be mistaken for a successful run.
    Outcome outcome{std::unexpected(zur_common::Error::msg("not run")), "", "", {}};
    auto runtime = loaded_runtime(app, app.host_exchange.initial_mark);
    if (!runtime) return outcome;
    std::ostringstream out;
    std::ostringstream err;
    // The runner has to be called inside the lambda, since only events logged while it runs are
    // captured.
    outcome.events = zur_common::testing::logged_events("quorvel=info", [&] {
      outcome.result = quorvel::run_reference(*runtime, app, built.graph, compiled, options, out, err);
    });
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // `calls` must match the count given to `package`. The 0.02 is the tolerance that the fp32 test
  // holds its largest error against.
  static quorvel::ReferenceRunOptions options(std::uint32_t calls, std::optional<fs::path> save = std::nullopt) {
    return quorvel::ReferenceRunOptions{.timeout_seconds = 5,
                                        .tolerance = {quorvel::ReferenceTolerance::Elementwise{0.02f, 0.0f}},
                                        .fp32 = false,
                                        .calls = calls,
                                        .save_directory = std::move(save),
                                        .profile = std::nullopt};
  }

};

bool has_event(const std::vector<std::string>& events, const std::string& message) {
  // Both texts must stand in the same line: a message logged without its elapsed time doesn't
  // count.
  return std::ranges::any_of(events, [&](const std::string& line) {
    return line.find(message) != std::string::npos && line.find("elapsed_ms") != std::string::npos;
  });
}

TEST_F(RunReferenceTest, MlpSmokePassesAndSavesExactlyWhatWasSentAndCollected) {
  const auto& built = quorvel_runner_test::compiled_workload("mlp-smoke", 64);
  const auto app = package(built, 2, true);
  auto model = device_model(built, false);
  // Four zero bytes for the trailing word, which `device_model` doesn't know of because it reads
  // the unchanged application.
  model.output.resize(model.output.size() + 4);
  // The second call differs from the first only in bytes no element of
  // "output.0" covers.
  const auto listed = listed_bytes(app, graph_output(built.compiled));
  Bytes second = model.output;
  bool changed = false;
  for (const auto& slice : quorvel_runner_test::host_call(app, "run").outputs) {
    // Stops at the first collected byte outside every element; the trailing word is meant to
    // guarantee one. XOR with a nonzero value always changes the byte, 0x00 becoming 0x5A, so the
    // two images do differ.
    for (std::uint64_t i = slice.host_offset; i < slice.host_offset + slice.length && !changed; ++i) {
      if (!listed.contains(i)) {
        second[i] ^= 0x5A;
        changed = true;
      }
    }
  }
  EXPECT_TRUE(changed) << "every collected byte belongs to an element";
  script(app, {model.output, second});
  zur_common::testing::ScratchDir scratch("quorvel-reference");
  // Neither directory exists yet, so the runner has to create both levels before it can save.
  const fs::path saved = scratch.path() / "missing" / "saved";
  const auto outcome = run(app, built, built.compiled, options(2, saved));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
  EXPECT_EQ(outcome.out,
            "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
            "referenceInference=2 numericalTest=PASS\n");
  EXPECT_EQ(outcome.err, "");
  // The result holds the last call's image, with its changed byte, though the repeat check let
  // that byte pass.
  EXPECT_EQ(outcome.result->output, second);
  // The device returned the reference as the device precisions round it.
  EXPECT_EQ(outcome.result->maximum_absolute_error, 0.0f);
  EXPECT_TRUE(has_event(outcome.events, "prepared reference inputs"));
  EXPECT_TRUE(has_event(outcome.events, "evaluated host reference"));
  // The device saw the prepared images, and the files hold the same bytes.
  const auto acks = sim->acknowledgements();
  // Acknowledgements of all calls form one list; `next` is where the first run begins, after the
  // marks of "initialize" if there was one.
  std::size_t next = 0;
  if (!app.weights.empty()) {
    const auto& initialize = quorvel_runner_test::host_call(app, "initialize");
    EXPECT_EQ(quorvel_runner_test::seen_input(initialize, acks), model.prepared.weights);
    next = initialize.mark_count;
  }
  const auto& run_call = quorvel_runner_test::host_call(app, "run");
  // A run with an odd number of marks takes one step more: 5 marks take 6 places, so the second
  // run starts 6 after the first. Without the rounding, the second call's input would be read one
  // place too early.
  const std::size_t per_run = run_call.mark_count + (run_call.mark_count % 2 == 1 ? 1 : 0);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(quorvel_runner_test::seen_input(run_call, std::span(acks).subspan(next + call * per_run)),
              model.prepared.inputs);
  }
  // The file is read as text, then turned into bytes so that it compares directly with the images.
  const auto file = [&](const char* name) {
    const std::string text = zur_common::testing::read_text(saved / name);
    return Bytes(text.begin(), text.end());
  };
  EXPECT_EQ(file("weights.bin"), model.prepared.weights);
  EXPECT_EQ(file("input.bin"), model.prepared.inputs);
  EXPECT_EQ(file("output.bin"), second);
  // Each saved file is logged once with its path and size.
  const std::pair<const char*, std::size_t> written[] = {
      {"weights.bin", model.prepared.weights.size()}, {"input.bin", model.prepared.inputs.size()},
      {"output.bin", second.size()}};
  for (const auto& [name, size] : written) {
    // The size ends the line, and `ends_with` below relies on that: a plain search for "bytes=12"
    // would also accept "bytes=120".
    const std::string event = fmt::format("saved reference file path=\"{}\" bytes={}", (saved / name).string(), size);
    EXPECT_EQ(std::ranges::count_if(outcome.events, [&](const std::string& line) { return line.ends_with(event); }),
              1)
        << event << "\n" << ::testing::PrintToString(outcome.events);
  }
}

TEST_F(RunReferenceTest, ChangedElementOnTheSecondCallFailsAndWritesNoOutputFile) {
  const auto& built = quorvel_runner_test::compiled_workload("mlp-smoke", 64);
  const auto app = package(built, 2);
  const auto model = device_model(built, false);
  // The lowest byte of an element changes: still within the tolerance, but
  // not the first call's bytes.
  const auto listed = listed_bytes(app, graph_output(built.compiled));
  ASSERT_FALSE(listed.empty());
  Bytes second = model.output;
  second[*listed.begin()] ^= 1;
  script(app, {model.output, second});
  zur_common::testing::ScratchDir scratch("quorvel-reference");
  const auto outcome = run(app, built, built.compiled, options(2, scratch.path()));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message, "inference 2 changed output with identical inputs");
  // The second call prints no PASS line, as the repeat check fails before that line is written.
  EXPECT_EQ(outcome.out, "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n");
  EXPECT_TRUE(fs::exists(scratch.path() / "weights.bin"));
  EXPECT_TRUE(fs::exists(scratch.path() / "input.bin"));
  // One passing call isn't enough for an output file, while the weights and input are already on
  // disk by then.
  EXPECT_FALSE(fs::exists(scratch.path() / "output.bin"));
}

// The first call's output beyond the tolerance ends the run: the second call
// never starts and no "output.bin" is written.
TEST_F(RunReferenceTest, OutputBeyondToleranceEndsTheRunAtTheFirstCall) {
  const auto& built = quorvel_runner_test::compiled_workload("mlp-smoke", 64);
  const auto app = package(built, 2);
  const auto model = device_model(built, false);
  const auto listed = listed_bytes(app, graph_output(built.compiled));
  // Flipping 0x40 in the high byte toggles the top exponent bit of an F16, a large change whatever
  // the value: 0x3800 (0.5) becomes 0x7800 (32768), and zero becomes 2.
  Bytes wrong = model.output;
  // The high byte of the first F16 element: sign and exponent change.
  wrong[*listed.begin() + 1] ^= 0x40;
  script(app, {wrong, model.output});
  zur_common::testing::ScratchDir scratch("quorvel-reference");
  const auto outcome = run(app, built, built.compiled, options(2, scratch.path()));
  ASSERT_FALSE(outcome.result.has_value());
  // Exactly one element was altered, hence 1 of 4096. Only the start is compared because the
  // message may go on with details.
  EXPECT_TRUE(outcome.result.error().message.starts_with("numerical comparison failed for 1/4096 logical shard values"))
      << outcome.result.error().message;
  EXPECT_EQ(outcome.out, "referencePrecision=device\n");
  const auto& run_call = quorvel_runner_test::host_call(app, "run");
  // One whole run, rounded up to an even number of steps as above, is left in the script, which
  // shows that the second call took none of it.
  EXPECT_EQ(sim->pending_mark_steps(), run_call.mark_count + (run_call.mark_count % 2 == 1 ? 1 : 0));
  EXPECT_TRUE(fs::exists(scratch.path() / "input.bin"));
  EXPECT_FALSE(fs::exists(scratch.path() / "output.bin"));
}

// The device returns the reference quantised as it computes; compared with
// the unquantised reference, the rounding shows as an error.
TEST_F(RunReferenceTest, Fp32ComparesWithTheUnquantisedReference) {
  const auto& built = quorvel_runner_test::compiled_workload("mlp-smoke", 64);
  const auto app = package(built, 1);
  // Built in the device precisions on purpose, while the runner is told below to use fp32: the two
  // references must differ for this test to mean anything.
  const auto model = device_model(built, false);
  script(app, {model.output});
  auto fp32 = options(1);
  fp32.fp32 = true;
  const auto outcome = run(app, built, built.compiled, fp32);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
  EXPECT_EQ(outcome.out, "referencePrecision=fp32\nreferenceInference=1 numericalTest=PASS\n");
  EXPECT_EQ(outcome.result->output, model.output);
  // An error of exactly zero, as in the passing device-precision test, would mean the runner had
  // ignored the fp32 option.
  EXPECT_GT(outcome.result->maximum_absolute_error, 0.0f);
  EXPECT_LE(outcome.result->maximum_absolute_error, 0.02f);
}

TEST_F(RunReferenceTest, RefusalsBeforeAnySession) {
  const auto& built = quorvel_runner_test::compiled_workload("mlp-smoke", 64);
  struct Case {
    const char* name;
    std::uint32_t package_calls;
    std::uint32_t calls;
    std::function<void(zur_codegen::package::CompiledPackage&)> change;
    std::string message;
    // Below the scratch directory.
    std::optional<fs::path> save = std::nullopt;
  };
  zur_common::testing::ScratchDir scratch("quorvel-reference");
  // A regular file where the last case needs a directory, so creating "file/saved" fails.
  zur_common::testing::write_text(scratch.path() / "file", "");
  const Case cases[] = {
      {"another call count", 1, 2, [](auto&) {}, "requested 2 inference calls, but the package was built for 1"},
      {"no storage map", 1, 1, [](auto& c) { c.outputs.clear(); }, "package has no logical output storage map"},
      {"no reference value", 1, 1,
       [](auto& c) {
         // Every output is pointed at an id the evaluated graph isn't expected to hold, so no
         // output can still find its reference value.
         for (auto& t : c.outputs) t.value = zur_codegen::graph::ValueId{0xFFFFFF};
       },
       "host reference has no graph output"},
      // Named with its path, the system's words as the cause.
      {"save directory below a file", 1, 1, [](auto&) {}, "create " + (scratch.path() / "file" / "saved").string(),
       fs::path("file") / "saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, installed before the runtime loads, so the checks for no
    // acknowledgements and no buffers speak of this case alone.
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
    // Each case changes its own copy, so cleared or redirected outputs don't carry over to the
    // next case.
    auto compiled = built.compiled;
    c.change(compiled);
    const auto save = c.save ? std::optional(scratch.path() / *c.save) : std::nullopt;
    const auto outcome = run(package(built, c.package_calls), built, compiled, options(c.calls, save));
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().message, c.message);
    // No marks answered and no buffers attached: the refusal came before the device was used, not
    // after a session had begun.
    EXPECT_TRUE(sim->acknowledgements().empty());
    EXPECT_TRUE(sim->attached_buffers().empty());
  }
}

}  // namespace
