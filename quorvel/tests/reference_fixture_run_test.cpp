// The fixture runner on mlp-smoke against the scripted simulated device: the
// fixture's parameters and per-case inputs reach the device as packed
// images, every case's output is written beside the manifest and compared
// with the case's expected tensor by cosine similarity, a failing case does
// not stop the others, and read failures and missing metadata end the run.
#include "quorvel/tests/scripted_device_support.hpp"
#include "quorvel/reference_fixture/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <sstream>

#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace dx = quorvel::diagnostic;
namespace fs = std::filesystem;
namespace rf = quorvel::reference_fixture;

// Each case takes one "run" call, so this is also the number of calls the package is made for. The
// expectations below name cases 0, 1 and 2 one by one and must change with it.
constexpr std::uint32_t kCases = 3;

// Multiples of 1/8 below 2 in magnitude: exact in every output precision, so
// a device that returns the expected tensor matches it exactly.
std::vector<float> fixture_values(std::size_t count, int salt) {
  std::vector<float> values(count);
  for (std::size_t k = 0; k < count; ++k) {
    // The remainder lies in 0 to 22, so values run from -11/8 to 11/8. With k = 1 and salt = 1, 48
    // % 23 is 2, which gives -9/8 = -1.125. The cast to int comes before the subtraction because
    // an unsigned remainder would wrap. The salts used in these tests each start the pattern at a
    // different remainder, so tensors that are swapped do not compare equal.
    values[k] = static_cast<float>(static_cast<int>((k * 37 + static_cast<std::size_t>(salt) * 11) % 23) - 11) / 8.0f;
  }
  return values;
}

void write_fixture_floats(const fs::path& path, const std::vector<float>& values) {
  std::string bytes;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    // The lowest byte goes first whatever the host's byte order: 1.0f, 0x3F800000, is written as
    // 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(bits >> (8 * b)));
  }
  zur_common::testing::write_text(path, bytes);
}

// The result refers into `compiled`, which must outlive it. A missing entry fails the test without
// stopping it, and the first output stands in, so the list must not be empty.
const dx::DiagnosticTensor& fixture_output_entry(const zur_codegen::package::CompiledPackage& compiled) {
  for (const auto& t : compiled.outputs) {
    if (t.name == "output.0") return t;
  }
  ADD_FAILURE() << "no output.0";
  return compiled.outputs.front();
}

// Works like the output lookup above: the reference points into the graph, and a missing name is
// recorded as a failure before the first input is returned.
const zur_codegen::graph::GraphInput& fixture_graph_input(const zur_codegen::graph::ComputeGraph& g,
                                                          const std::string& name) {
  for (const auto& input : g.inputs) {
    if (input.name == name) return input;
  }
  ADD_FAILURE() << name;
  return g.inputs.front();
}

// The collected image of one "run" call whose "output.0" holds `values`.
Bytes output_image(const zur_codegen::package::CompiledPackage& compiled, const zur_package::Application& app,
                   const std::vector<float>& values) {
  const auto& entry = fixture_output_entry(compiled);
  const dx::HostValueMap result{{entry.value, dx::HostTensor{entry.shape, values}}};
  Bytes output;
  // Bindings are laid end to end in the application's order. Outputs other than "output.0" are
  // filled with zeros of their full size, so that the bytes after them keep their offsets.
  for (const auto& binding : app.outputs) {
    if (binding.name != "output.0") {
      output.resize(output.size() + quorvel_runner_test::binding_size(binding));
      continue;
    }
    // Packing one binding at a time lets the map hold a tensor for "output.0" alone.
    auto packed = dx::pack_bindings(std::span(&binding, 1), compiled.outputs, result);
    EXPECT_TRUE(packed.has_value());
    if (packed) output.insert(output.end(), packed->begin(), packed->end());
  }
  // The host collects up to the furthest end of the call's output slices. Slices at offset 0 of
  // length 64 and at offset 64 of length 32 give 96 bytes, and the image is cut or padded with
  // zeros to that length.
  std::uint64_t collected = 0;
  for (const auto& slice : quorvel_runner_test::host_call(app, "run").outputs) {
    collected = std::max(collected, slice.host_offset + slice.length);
  }
  output.resize(collected);
  return output;
}

// A test writes the files with write_fixture, queues the device's answers with script and then
// calls run. The same salts are used to write the tensors and to work out what the device should
// have seen or returned, so they have to change together.
class ReferenceFixtureRunTest : public quorvel_test::ScriptedDeviceTest {
 protected:
  static const quorvel_runner_test::CompiledWorkload& built() {
    return quorvel_runner_test::compiled_workload("mlp-smoke", 64);
  }

  // The package with its "run" call made for `calls` calls.
  static zur_package::Application package(std::uint32_t calls) {
    // This is a copy, so changing the number of invocations leaves the shared workload as it was
    // for the other tests.
    auto app = built().compiled.application;
    for (auto& call : app.host_exchange.calls) {
      if (call.name == "run") call.invocations = calls;
    }
    return app;
  }

  // Shapes are taken from the compiled graph, so the files keep the right size if the workload's
  // dimensions change.
  std::vector<std::uint32_t> shape_of(const std::string& name) const {
    return fixture_graph_input(built().graph, name).shape.dims;
  }
  std::size_t count_of(const std::string& name) const { return dx::element_count(shape_of(name)); }
  std::vector<float> expected_values(std::uint32_t n) const {
    return fixture_values(dx::element_count(fixture_output_entry(built().compiled).shape), 20 + static_cast<int>(n));
  }

  // Parameters "right.0" and "right.1", and per case "left" and the expected
  // output; the second case expects the negation of what the device returns.
  void write_fixture(const std::string& parameters_json = "") {
    write_fixture_floats(dir() / "right0.bin", fixture_values(count_of("right.0"), 1));
    write_fixture_floats(dir() / "right1.bin", fixture_values(count_of("right.1"), 2));
    // The printed form of the shape goes straight into the manifest as its JSON array.
    const auto output_shape = zur_common::debug_string(fixture_output_entry(built().compiled).shape);
    std::string cases;
    for (std::uint32_t n = 0; n < kCases; ++n) {
      const std::string index = std::to_string(n);
      write_fixture_floats(dir() / ("left" + index + ".bin"),
                           fixture_values(count_of("left"), 10 + static_cast<int>(n)));
      auto expected = expected_values(n);
      // Against the device's unchanged answer the negated tensor has a cosine of about -1, far
      // below the 0.99 bound, so this case fails clearly and not by rounding.
      if (n == 1) std::ranges::transform(expected, expected.begin(), [](float v) { return -v; });
      write_fixture_floats(dir() / "expected" / (index + ".bin"), expected);
      // The last case's name is no string: it prints as unnamed.
      const std::string name = n == 2 ? "42" : "\"case " + index + "\"";
      cases += std::string(n == 0 ? "" : ", ") + R"({"name": )" + name + R"(, "inputs": {"left": {"shape": )" +
               zur_common::debug_string(shape_of("left")) + R"(, "file": "left)" + index +
               R"(.bin"}}, "expected": {"shape": )" + output_shape + R"(, "file": "expected/)" + index + R"(.bin"}})";
    }
    // One parameter file is named relative to the manifest and the other by a path starting with
    // the scratch directory, so both forms are read. A non-empty argument replaces the whole
    // parameters object.
    const std::string parameters =
        parameters_json.empty()
            ? R"({"right.0": {"shape": [64, 64], "file": "right0.bin"}, "right.1": {"shape": [64, 64], "file": ")" +
                  (dir() / "right1.bin").string() + "\"}}"
            : parameters_json;
    zur_common::testing::write_text(dir() / "manifest.json",
                                    R"({"parameters": )" + parameters + R"(, "cases": [)" + cases + "]}");
  }

  struct Outcome {
    std::expected<void, zur_common::Error> result;
    std::string out;
    std::string err;
    std::vector<std::string> events;
  };
  Outcome run(const zur_package::Application& app, const zur_codegen::package::CompiledPackage& compiled,
              std::uint32_t calls) {
    // If the runtime does not load, this placeholder error is what the caller gets, so a test
    // cannot take an unstarted run for a success.
    Outcome outcome{std::unexpected(zur_common::Error::msg("not run")), "", "", {}};
    auto runtime = loaded_runtime(app, app.host_exchange.initial_mark);
    if (!runtime) return outcome;
    std::ostringstream out;
    std::ostringstream err;
    // The filter lets the runner's info events through, which the check for written device files
    // needs, and only warnings or worse from elsewhere. The run has to happen inside the callback
    // to be captured.
    outcome.events = zur_common::testing::logged_events("warn,quorvel::reference_fixture=info", [&] {
      outcome.result = rf::run(*runtime, app, built().graph, compiled, dir(), 5, calls, out, err);
    });
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // "initialize", then one "run" per output image.
  void script(const zur_package::Application& app, const std::vector<Bytes>& outputs) {
    std::vector<zur_sim::device::MarkStep> steps;
    // The "initialize" marks are scripted only when the package has weights to load; the
    // acknowledgement offsets in the first test follow the same condition.
    if (!app.weights.empty()) {
      steps = quorvel_runner_test::call_marks(quorvel_runner_test::host_call(app, "initialize"), {});
    }
    for (const Bytes& output : outputs) {
      const auto run_marks = quorvel_runner_test::call_marks(quorvel_runner_test::host_call(app, "run"), output);
      steps.insert(steps.end(), run_marks.begin(), run_marks.end());
    }
    // All steps are handed over in one script, so the images must be in case order.
    sim->script_marks(steps);
  }

  Bytes file_bytes(const fs::path& path) const {
    const std::string text = zur_common::testing::read_text(path);
    return Bytes(text.begin(), text.end());
  }

  const fs::path& dir() const { return scratch.path(); }
  // Each test gets its own fixture object and with it its own directory, so device files cannot
  // carry over between tests.
  zur_common::testing::ScratchDir scratch{"quorvel-fixture-run"};
};

TEST_F(ReferenceFixtureRunTest, RunsEveryCaseAndReportsTheOneThatMissesTheCosineBound) {
  const auto& compiled = built().compiled;
  const auto app = package(kCases);
  write_fixture();
  std::vector<Bytes> outputs;
  // The device returns the plain values for every case, including case 1, whose file holds their
  // negation.
  for (std::uint32_t n = 0; n < kCases; ++n) outputs.push_back(output_image(compiled, app, expected_values(n)));
  script(app, outputs);
  // A device file from an earlier run is replaced.
  zur_common::testing::write_text(dir() / "device-1.bin", "stale");

  const auto outcome = run(app, compiled, kCases);
  ASSERT_FALSE(outcome.result.has_value());
  // The list gives case indices counted from 0. The error comes only after every case has run, as
  // the output of case 2 below shows.
  EXPECT_EQ(outcome.result.error().message, "fixture cases failed cosine >0.99: [1]");
  EXPECT_EQ(outcome.result.error().source, nullptr);

  // The cosine lines come from the output check itself; the rest is this runner's.
  std::istringstream lines(outcome.out);
  std::string own;
  int cosine_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    // Cosine lines are counted and set aside, so their exact figures are not pinned here.
    if (line.starts_with("referenceMinimumCosineSimilarity=")) {
      ++cosine_lines;
    } else {
      own += line + "\n";
    }
  }
  // The failing case prints its cosine line too; what it lacks is the line with the maximum error
  // and PASS.
  EXPECT_EQ(cosine_lines, 3);
  EXPECT_EQ(own,
            "referenceFixtureCase=case 0\nreferenceMaximumAbsoluteError=0.000000 numericalTest=PASS\n"
            "referenceFixtureCase=case 1\n"
            "referenceFixtureCase=unnamed\nreferenceMaximumAbsoluteError=0.000000 numericalTest=PASS\n");
  // The minus sign closing the prefix pins a negative similarity, as the negated tensor must give.
  EXPECT_TRUE(outcome.err.starts_with("numericalTest=FAIL minimum embedding cosine similarity -")) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with(" must exceed 0.99\n")) << outcome.err;
  EXPECT_EQ(std::ranges::count(outcome.err, '\n'), 1);

  // Each device file is written whole and logged once with its path and size.
  for (std::uint32_t n = 0; n < kCases; ++n) {
    const fs::path device_file = dir() / fmt::format("device-{}.bin", n);
    // The file holds the whole collected image, with the other outputs' zeros, and not just
    // "output.0".
    EXPECT_EQ(file_bytes(device_file), outputs[n]) << n;
    const std::string event =
        fmt::format("wrote device output path=\"{}\" bytes={}", device_file.string(), outputs[n].size());
    // Only the end of the line is matched, which leaves open whatever the logger puts in front of
    // the message.
    EXPECT_EQ(std::ranges::count_if(outcome.events, [&](const std::string& line) { return line.ends_with(event); }),
              1)
        << event << "\n" << ::testing::PrintToString(outcome.events);
  }

  // The device saw the fixture's parameters, then each case's input, in case order.
  const auto& g = built().graph;
  // The expected parameters are generated again from salts 1 and 2 and not read back from the
  // files, so an error in reading the files would show.
  dx::HostValueMap parameters{
      {fixture_graph_input(g, "right.0").value, {shape_of("right.0"), fixture_values(count_of("right.0"), 1)}},
      {fixture_graph_input(g, "right.1").value, {shape_of("right.1"), fixture_values(count_of("right.1"), 2)}}};
  const auto acks = sim->acknowledgements();
  std::size_t next = 0;
  if (!app.weights.empty()) {
    const auto& initialize = quorvel_runner_test::host_call(app, "initialize");
    EXPECT_EQ(quorvel_runner_test::seen_input(initialize, acks),
              *dx::pack_bindings(app.weights, compiled.inputs, parameters));
    // `next` is the index of the first acknowledgement that belongs to a "run" call; it stays 0
    // when there is no "initialize".
    next = initialize.mark_count;
  }
  const auto& run_call = quorvel_runner_test::host_call(app, "run");
  // A run with an odd number of marks takes one acknowledgement more, so runs start an even
  // distance apart. With 3 marks per_run is 4, and if `next` is 2, case 2 starts at index 2 + 2 *
  // 4 = 10.
  const std::size_t per_run = run_call.mark_count + (run_call.mark_count % 2 == 1 ? 1 : 0);
  for (std::uint32_t n = 0; n < kCases; ++n) {
    const dx::HostValueMap left{
        {fixture_graph_input(g, "left").value,
         {shape_of("left"), fixture_values(count_of("left"), 10 + static_cast<int>(n))}}};
    EXPECT_EQ(quorvel_runner_test::seen_input(run_call, std::span(acks).subspan(next + n * per_run)),
              *dx::pack_bindings(app.inputs, compiled.inputs, left))
        << n;
  }
}

TEST_F(ReferenceFixtureRunTest, AnUnreadableExpectedTensorEndsTheRunAfterItsCall) {
  const auto& compiled = built().compiled;
  const auto app = package(kCases);
  write_fixture();
  // Only the middle case loses its file, so the test sees one case finish before the failure and
  // one that must not follow it.
  fs::remove(dir() / "expected" / "1.bin");
  std::vector<Bytes> outputs;
  for (std::uint32_t n = 0; n < kCases; ++n) outputs.push_back(output_image(compiled, app, expected_values(n)));
  script(app, outputs);

  const auto outcome = run(app, compiled, kCases);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message, "No such file or directory");
  // The case's name is printed before its expected tensor is read, so the output shows which case
  // ended the run.
  EXPECT_TRUE(outcome.out.ends_with("referenceFixtureCase=case 1\n")) << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(fs::exists(dir() / "device-0.bin"));
  // The expected tensor is read before the device file is written, so the failing case leaves no
  // file even though its call was made.
  EXPECT_FALSE(fs::exists(dir() / "device-1.bin"));
  EXPECT_FALSE(fs::exists(dir() / "device-2.bin"));
}

TEST_F(ReferenceFixtureRunTest, RefusesBeforeAnyCallWhatItCannotRun) {
  // A copy is renamed, since the shared workload must keep its "output.0" for the other rows and
  // tests.
  auto without_output = built().compiled;
  for (auto& t : without_output.outputs) {
    if (t.name == "output.0") t.name = "output.9";
  }
  struct Case {
    const char* what;
    std::string parameters;
    const zur_codegen::package::CompiledPackage* compiled;
    std::uint32_t calls;
    std::string message;
  };
  // "right.1" is absent, so its shape reads as null, reported where the parameters object closes.
  // The manifest puts 15 characters before this 54-character text, so its last brace is at column
  // 69.
  const std::string missing_right1 = R"({"right.0": {"shape": [64, 64], "file": "right0.bin"}})";
  const std::vector<Case> cases = {
      {"no output metadata", "", &without_output, kCases, "fixture requires output.0 storage metadata"},
      {"parameter without descriptor", missing_right1, &built().compiled, kCases,
       "parameter right.1 / invalid type: null, expected a sequence at line 1 column 69"},
      {"case count", "", &built().compiled, 2, "fixture has 3 cases; set --reference-inferences accordingly"},
  };
  for (const Case& c : cases) {
    // The fixture is written afresh for each row; an empty string selects the default parameters.
    write_fixture(c.parameters);
    // The package is made for the same number of calls as is passed to run, so in the last row the
    // only mismatch is 3 cases against 2 calls.
    const auto app = package(c.calls);
    const auto outcome = run(app, *c.compiled, c.calls);
    ASSERT_FALSE(outcome.result.has_value()) << c.what;
    std::string text = outcome.result.error().message;
    // The outer message names the parameter and the source says what was wrong with it; joining
    // them checks both in one comparison.
    if (outcome.result.error().source) text += " / " + outcome.result.error().source->message;
    EXPECT_EQ(text, c.message) << c.what;
    EXPECT_EQ(outcome.out, "") << c.what;
    // No acknowledgement at all means that not even "initialize" was started before the refusal.
    EXPECT_TRUE(sim->acknowledgements().empty()) << c.what;
    EXPECT_FALSE(fs::exists(dir() / "device-0.bin")) << c.what;
  }
}

}  // namespace
