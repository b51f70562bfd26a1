// Fixture checks before anything is compiled, on a small graph (host input
// "x" [2, 4], parameter "w" [4, 3], output [2, 3]): the tensor descriptors,
// the files they name, the case list and the graph output, each failure with
// its message and context; and the values read from a tensor file.
#include "quorvel/reference_fixture/tensor.hpp"
#include "quorvel/reference_fixture/tensor_path.hpp"
#include "quorvel/reference_fixture/validate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zur-common/testing/scratch.hpp"

namespace {

namespace rf = quorvel::reference_fixture;
namespace fs = std::filesystem;
using zur_common::Error;

// Joins the message of the error and of each error beneath it with " / ", outermost first. One
// string comparison then covers the cause and its context, as in "fixture tensor w / fixture shape
// [4, 4], expected [4, 3]".
std::string fixture_chain(const Error& e) {
  std::string text = e.message;
  // A null source ends the chain, so an error without a cause gives its bare message.
  for (const Error* c = e.source.get(); c != nullptr; c = c->source.get()) text += " / " + c->message;
  return text;
}

void write_floats(const fs::path& path, const std::vector<float>& values, std::size_t drop_bytes = 0) {
  std::string bytes;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(bits >> (8 * b)));
  }
  // The subtraction is unsigned, so `drop_bytes` must not exceed four times the number of values.
  bytes.resize(bytes.size() - drop_bytes);
  zur_common::testing::write_text(path, bytes);
}

// Multiplying x [2, 4] by w [4, 3] gives the [2, 3] output, so the shapes in the manifests below
// follow from this graph.
zur_codegen::graph::ComputeGraph small_graph() {
  zur_codegen::graph::ComputeGraph g;
  auto x = g.host_input("x", {2, 4});
  auto w = g.parameter("w", {4, 3});
  auto y = g.gemm(*x, *w);
  // The function returns a value, so the fatal ASSERT macros, which need a void function, can't be
  // used here.
  EXPECT_TRUE(y.has_value());
  EXPECT_TRUE(g.set_outputs({*y}).has_value());
  return g;
}

// A valid fixture of `small_graph` with two cases; each test spoils one thing.
class ReferenceFixtureValidateTest : public ::testing::Test {
 protected:
  // The counts are the products of the shapes: 4 * 3 = 12 for w, 2 * 4 = 8 for each x and 2 * 3 =
  // 6 for each y. The manifest is left to the tests, because that is the part they vary.
  void SetUp() override {
    write_floats(dir() / "w.bin", std::vector<float>(12, 0.5f));
    for (int c = 0; c < 2; ++c) {
      write_floats(dir() / ("x" + std::to_string(c) + ".bin"), std::vector<float>(8, 1.0f));
      write_floats(dir() / ("y" + std::to_string(c) + ".bin"), std::vector<float>(6, 2.0f));
    }
  }

  const fs::path& dir() const { return scratch.path(); }

  // The shape is pasted in as raw JSON and the file name goes between quotes without escaping, so
  // a name must not hold a quote or a backslash.
  static std::string descriptor(const std::string& shape, const std::string& file) {
    return R"({"shape": )" + shape + R"(, "file": ")" + file + R"("})";
  }
  // Both descriptors are pasted in unchecked, which lets a test pass a malformed one such as a
  // file that is a number.
  static std::string fixture_case(const std::string& x, const std::string& expected) {
    return R"({"name": "c", "inputs": {"x": )" + x + R"(}, "expected": )" + expected + "}";
  }
  // The fixed text before `parameter` is 43 characters long, and the column in an expected message
  // counts on it: a "null" parameter takes columns 44 to 47, hence "column 47" below. Changing the
  // comment field or the spacing moves that column.
  void write_manifest(const std::string& parameter, const std::vector<std::string>& cases) {
    std::string text = R"({"comment": "ignored", "parameters": {"w": )" + parameter + R"(}, "cases": [)";
    for (std::size_t i = 0; i < cases.size(); ++i) text += (i == 0 ? "" : ", ") + cases[i];
    zur_common::testing::write_text(dir() / "manifest.json", text + "]}");
  }
  void write_valid_manifest() {
    write_manifest(descriptor("[4, 3]", "w.bin"),
                   {fixture_case(descriptor("[2, 4]", "x0.bin"), descriptor("[2, 3]", "y0.bin")),
                    fixture_case(descriptor("[2, 4]", "x1.bin"), descriptor("[2, 3]", "y1.bin"))});
  }

  zur_common::testing::ScratchDir scratch{"quorvel-fixture-validate"};
};

TEST_F(ReferenceFixtureValidateTest, AcceptsAValidFixture) {
  write_valid_manifest();
  const auto valid = rf::validate(dir(), small_graph(), 2);
  // The streamed part is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(valid.has_value()) << fixture_chain(valid.error());
}

// Each row puts one fault into a manifest that is otherwise valid and expects the whole error
// chain. Faults of a parameter or an input are reported under the tensor's name, those of an
// expected output under a fixed phrase, and a wrong number of cases without context.
TEST_F(ReferenceFixtureValidateTest, RefusesEachFaultWithItsMessageAndContext) {
  const std::string w = descriptor("[4, 3]", "w.bin");
  const std::string x0 = descriptor("[2, 4]", "x0.bin");
  const std::string x1 = descriptor("[2, 4]", "x1.bin");
  const std::string y0 = descriptor("[2, 3]", "y0.bin");
  const std::string y1 = descriptor("[2, 3]", "y1.bin");
  // Six floats less one byte leave 23 bytes where [2, 3] needs 24.
  write_floats(dir() / "short.bin", std::vector<float>(6, 2.0f), 1);
  struct Case {
    const char* what;
    std::string parameter;
    std::vector<std::string> cases;
    std::string message;
  };
  // Several faults sit in the second case behind a sound first one, so a check that stopped after
  // the first case would fail here.
  const std::vector<Case> cases = {
      {"parameter shape",
       descriptor("[4, 4]", "w.bin"),
       {fixture_case(x0, y0), fixture_case(x1, y1)},
       "fixture tensor w / fixture shape [4, 4], expected [4, 3]"},
      {"parameter missing",
       "null",
       {fixture_case(x0, y0), fixture_case(x1, y1)},
       "fixture tensor w / invalid type: null, expected a sequence at line 1 column 47"},
      {"second case's input has no file",
       w,
       {fixture_case(x0, y0), fixture_case(R"({"shape": [2, 4], "file": 7})", y1)},
       "fixture tensor x / fixture tensor has no file"},
      {"input file absent",
       w,
       {fixture_case(x0, y0), fixture_case(descriptor("[2, 4]", "none.bin"), y1)},
       "fixture tensor x / No such file or directory"},
      {"expected one byte short",
       w,
       {fixture_case(x0, y0), fixture_case(x1, descriptor("[2, 3]", "short.bin"))},
       "fixture expected output / wrong tensor length: " + (dir() / "short.bin").string()},
      {"expected shape",
       w,
       {fixture_case(x0, descriptor("[2, 4]", "y0.bin")), fixture_case(x1, y1)},
       "fixture expected output / fixture shape [2, 4], expected [2, 3]"},
      {"three cases",
       w,
       {fixture_case(x0, y0), fixture_case(x1, y1), fixture_case(x1, y1)},
       "fixture has 3 cases; set --reference-inferences accordingly"},
  };
  for (const Case& c : cases) {
    // Only the manifest is rewritten for each row; the tensor files from SetUp stay as they were.
    write_manifest(c.parameter, c.cases);
    const auto valid = rf::validate(dir(), small_graph(), 2);
    ASSERT_FALSE(valid.has_value()) << c.what;
    EXPECT_EQ(fixture_chain(valid.error()), c.message) << c.what;
  }
}

// The first two manifests also lack the parameter w, yet the message is about the cases, so the
// case list has to be checked before the tensors. In the third, the second "cases" key ends at
// column 21, and the fourth stops right after the bracket at column 11.
TEST_F(ReferenceFixtureValidateTest, RefusesManifestsWithoutACaseArray) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"parameters": {}, "cases": {"0": {}}})", "fixture has no cases"},
      {R"({"parameters": {}})", "fixture has no cases"},
      {R"({"cases": [], "cases": []})", "duplicate field `cases` at line 1 column 21"},
      {R"({"cases": [)", "unexpected end of input while parsing a list at line 1 column 11"},
  };
  for (const auto& [text, message] : cases) {
    zur_common::testing::write_text(dir() / "manifest.json", text);
    const auto valid = rf::validate(dir(), small_graph(), 2);
    ASSERT_FALSE(valid.has_value()) << text;
    EXPECT_EQ(fixture_chain(valid.error()), message) << text;
  }
  // Done after the loop, which would write the manifest again. The message must name the path as
  // well as the system's reason.
  fs::remove(dir() / "manifest.json");
  EXPECT_EQ(fixture_chain(rf::validate(dir(), small_graph(), 2).error()),
            "read " + (dir() / "manifest.json").string() + " / No such file or directory");
}

TEST_F(ReferenceFixtureValidateTest, NeedsExactlyOneGraphOutput) {
  write_valid_manifest();
  auto g = small_graph();
  // Adds the value of the first input as another output. The manifest is valid, so the output
  // count is the only thing left to refuse.
  ASSERT_TRUE(g.set_outputs({g.outputs.front(), g.inputs.front().value}).has_value());
  EXPECT_EQ(fixture_chain(rf::validate(dir(), g, 2).error()), "fixture requires one graph output");
}

TEST_F(ReferenceFixtureValidateTest, TensorReadsValuesAndRefusesBadFiles) {
  const std::vector<float> values{1.0f, -2.5f, 0.0f, 3.25f, 1e-30f, -0.0f};
  write_floats(dir() / "good.bin", values);
  const auto read_doc = rf::parse_json_value(descriptor("[2, 3]", "good.bin"));
  ASSERT_TRUE(read_doc.has_value());
  const auto read = rf::tensor(dir(), rf::JsonRef(*read_doc), {2, 3});
  ASSERT_TRUE(read.has_value()) << fixture_chain(read.error());
  EXPECT_EQ(read->shape, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(read->values, values);

  // An absolute path stands by itself.
  const auto absolute_doc = rf::parse_json_value(descriptor("[2, 3]", (dir() / "good.bin").string()));
  // The base directory does not exist, so the result can match only if the base is dropped
  // altogether.
  EXPECT_EQ(rf::tensor_path("/nonexistent", rf::JsonRef(*absolute_doc), {2, 3}), dir() / "good.bin");

  const float inf = std::numeric_limits<float>::infinity();
  // The NaN stands in the middle, and the infinity in the next file is negative and stands last,
  // so a check limited to the first values or to positive infinity would miss one of them.
  write_floats(dir() / "nan.bin", {1.0f, 2.0f, std::nanf(""), 4.0f, 5.0f, 6.0f});
  write_floats(dir() / "inf.bin", {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, -inf});
  // Short by one byte, and full of NaNs: the length is refused before any value is read.
  write_floats(dir() / "short.bin", std::vector<float>(6, std::nanf("")), 1);
  struct Case {
    std::string descriptor;
    std::vector<std::uint32_t> shape;
    std::string message;
  };
  // [2, 3] and [2, 3, 1, 1] both hold six elements, so the shapes must be compared themselves and
  // not their sizes. In the overflow row the shapes agree: two factors of 4294967295 still fit in
  // 64 bits, and the third does not. A missing shape is reported as null at column 20, the closing
  // brace.
  const std::vector<Case> cases = {
      {descriptor("[2, 3]", "nan.bin"), {2, 3}, "nonfinite fixture: " + (dir() / "nan.bin").string()},
      {descriptor("[2, 3]", "inf.bin"), {2, 3}, "nonfinite fixture: " + (dir() / "inf.bin").string()},
      {descriptor("[2, 3]", "short.bin"), {2, 3}, "wrong tensor length: " + (dir() / "short.bin").string()},
      {descriptor("[2, 3]", "good.bin"), {2, 3, 1, 1}, "fixture shape [2, 3], expected [2, 3, 1, 1]"},
      {descriptor("[4294967295, 4294967295, 4294967295]", "good.bin"),
       {4294967295u, 4294967295u, 4294967295u},
       "fixture tensor size overflow"},
      {R"({"file": "good.bin"})", {2, 3}, "invalid type: null, expected a sequence at line 1 column 20"},
      {descriptor("[2, 3]", "dir"), {2, 3}, "Is a directory"},
  };
  // Must exist before the loop, or the last row would report a missing file instead of a
  // directory.
  fs::create_directory(dir() / "dir");
  for (const Case& c : cases) {
    const auto doc = rf::parse_json_value(c.descriptor);
    ASSERT_TRUE(doc.has_value()) << c.descriptor;
    const auto tensor = rf::tensor(dir(), rf::JsonRef(*doc), c.shape);
    ASSERT_FALSE(tensor.has_value()) << c.descriptor;
    EXPECT_EQ(fixture_chain(tensor.error()), c.message) << c.descriptor;
  }
}

}  // namespace
