#include "quorvel/app.hpp"

#include <cstdio>
#include <expected>

#include <CLI/CLI.hpp>

#include "zur-common/dotenv.hpp"
#include "zur-common/error.hpp"
#include "zur-runtime/tracing.hpp"

namespace quorvel {
namespace {

std::expected<void, zur_common::Error> run(const CLI::App&) { return {}; }

}  // namespace

int run_main(int argc, char** argv) {
  zur_common::load_dotenv();
  zur_runtime::init_tracing();

  CLI::App app{"Compiles machine-learning workloads for ZUR21 tile arrays, runs them and checks the results", "quorvel"};
  app.set_version_flag("--version", std::string("quorvel ") + QUORVEL_VERSION);
  CLI11_PARSE(app, argc, argv);

  auto result = run(app);
  if (!result) {
    std::fprintf(stderr, "%s\n", zur_common::render_error_report(result.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace quorvel
