// Fuzz target of the reference fixture directory: the input cut at its first
// NUL byte into "manifest.json" and one tensor file "t.bin", written into a
// fresh scratch directory (removed afterwards, so nothing stays for the next
// input), then checked as the package step checks it against a fixed small
// graph for two calls. A fixture that passes has every descriptor read as the
// run reads it: only a non-finite value may still be refused, since the
// check already examined every path, shape and length.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "quorvel/reference_fixture/manifest.hpp"
#include "quorvel/reference_fixture/tensor.hpp"
#include "quorvel/reference_fixture/validate.hpp"
#include "zur-codegen/graph/compute_graph.hpp"

namespace {

namespace fs = std::filesystem;
namespace rf = quorvel::reference_fixture;

constexpr std::uint32_t kCalls = 2;

// Host input "x", parameter "w" and the output all [2, 2], so the one tensor
// file of an input can stand for every descriptor of a fixture that passes.
const zur_codegen::graph::ComputeGraph& fixture_graph() {
  static const zur_codegen::graph::ComputeGraph graph = [] {
    zur_codegen::graph::ComputeGraph g;
    auto x = g.host_input("x", {2, 2});
    auto w = g.parameter("w", {2, 2});
    zur_fuzz::check(x.has_value() && w.has_value(), "the fixture graph's inputs");
    auto y = g.gemm(*x, *w);
    zur_fuzz::check(y.has_value() && g.set_outputs({*y}).has_value(), "the fixture graph's output");
    return g;
  }();
  return graph;
}

class FixtureDir {
 public:
  FixtureDir() {
    std::string pattern = (fs::temp_directory_path() / "zur-fuzz-fixture-XXXXXX").native();
    zur_fuzz::check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
  }
  FixtureDir(const FixtureDir&) = delete;
  FixtureDir& operator=(const FixtureDir&) = delete;
  ~FixtureDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  void write(const char* name, std::string_view bytes) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    zur_fuzz::check(out.good(), "writing a fixture file");
  }

 private:
  fs::path path_;
};

// What the run does with a descriptor the check accepted.
void read_accepted(const fs::path& fixture, rf::JsonRef descriptor, const std::vector<std::uint32_t>& shape) {
  auto read = rf::tensor(fixture, descriptor, shape);
  if (!read) {
    zur_fuzz::check(read.error().message.starts_with("nonfinite fixture: "),
                    "an accepted descriptor that does not read: " + read.error().message);
    return;
  }
  zur_fuzz::check(read->shape == shape, "a tensor of another shape");
  zur_fuzz::check(read->values.size() == 4, "a tensor of another size");
  for (const float v : read->values) zur_fuzz::check(std::isfinite(v), "a non-finite value read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zur_fuzz::as_text(data, size);
  const std::size_t nul = text.find('\0');
  const FixtureDir dir;
  dir.write("manifest.json", text.substr(0, nul));
  if (nul != std::string_view::npos) dir.write("t.bin", text.substr(nul + 1));

  const auto& graph = fixture_graph();
  auto valid = rf::validate(dir.path(), graph, kCalls);
  if (!valid) {
    zur_fuzz::check(!valid.error().message.empty(), "an error without a message");
    return 0;
  }
  auto manifest = rf::read_manifest(dir.path(), kCalls);
  if (!manifest) zur_fuzz::fail("a validated manifest that does not read: " + manifest.error().message);
  const rf::JsonRef root(*manifest);
  const std::vector<std::uint32_t> shape{2, 2};
  read_accepted(dir.path(), root["parameters"]["w"], shape);
  for (const auto& fixture_case : rf::manifest_cases(*manifest)) {
    read_accepted(dir.path(), rf::JsonRef(fixture_case)["inputs"]["x"], shape);
    read_accepted(dir.path(), rf::JsonRef(fixture_case)["expected"], shape);
  }
  return 0;
}
