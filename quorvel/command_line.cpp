/*
 * Turns the argument vector into an `Arguments` value or an exit code. A declaration pass binds
 * options to fields and records which of them take a value; a pre-check reads the raw arguments
 * against those records, and then CLI11 parses and runs the callbacks that convert and store the
 * values. The callbacks write through references, so the `Arguments` object must stay in place
 * until the parse is over. Conversion failures are thrown as CLI11 errors and so end in the same
 * handler as its own. Help is built from the same declarations, and the defaults it shows are the
 * field values at declaration time.
 */
#include "quorvel/command_line.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "quorvel/decimal_integer.hpp"
#include "quorvel/gemm_plan_constraint_text.hpp"
#include "zur-exchange/topology.hpp"

namespace quorvel {
namespace {

using Path = std::filesystem::path;

constexpr std::string_view kAbout = "Build, load, and diagnose the quorvel ZUR21 package";
// Ends in a newline because the failure message goes on directly after it.
constexpr std::string_view kUsage = "Usage: quorvel [OPTIONS] --sdk SDK CONFIGURATION\n";

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass
    // the ASCII test below.
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    // The high bits of the lead byte give the sequence length and its low bits the first part of
    // the code point; `minimum` is the smallest code point that needs that length. A continuation
    // byte in lead position, or a byte from F8 up, matches none of the masks and is refused.
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
      minimum = 0x10000;
    } else {
      return false;
    }
    // Tested before the loop, so a sequence cut off by the end of the text is refused without
    // reading past it.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes 0x03 << 6 | 0x29
      // = 0xE9.
      code = (code << 6) | (next & 0x3F);
    }
    // An overlong form decodes below its minimum: C0 80 gives 0, less than 0x80. F4 90 80 80 gives
    // 0x110000 and fails the upper limit.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Decimal floating-point text: an optional sign, digits with an optional
// fraction and exponent, or "inf", "infinity" and "nan" in any case.
std::expected<float, std::string> parse_float(std::string_view text) {
  // `from_chars` takes a leading minus but no plus, so one plus is removed here. It stays when
  // another sign follows, otherwise "+-1" would be read as -1. A lone "+" stays too and is
  // reported as an invalid literal, not as an empty string.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: `from_chars` succeeds on a valid prefix, so "1.5x" gives no error code
  // but leaves `end` before the "x".
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid float literal"));
  }
  return static_cast<float>(value);
}

// Picks the reader at compile time from the field's type: paths and strings are copied, floats go
// through `parse_float`, and the remaining types must be ones `parse_decimal` accepts. The error
// holds just the reason; the option name and the offending text are added by `refuse`.
template <class T>
std::expected<T, std::string> convert(std::string_view text) {
  if constexpr (std::is_same_v<T, Path>) {
    return Path(std::string(text));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text);
  } else if constexpr (std::is_same_v<T, float>) {
    return parse_float(text);
  } else {
    auto value = parse_decimal<T>(text);
    if (!value) return std::unexpected(std::string(message(value.error())));
    return *value;
  }
}

// Renders a field's current value as the default shown in help. Integers are widened to 64 bits
// with their signedness kept, so narrow types cannot be taken for characters.
template <class T>
std::string default_text(const T& value) {
  if constexpr (std::is_same_v<T, Path>) {
    return value.string();
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(value));
  } else {
    return fmt::format("{}", value);
  }
}

// Throws instead of returning an error because it is called inside CLI11 callbacks;
// ValidationError is a CLI::ParseError, so the handler around the parse catches it. Since it does
// not return, callers may use the converted value right after the failure branch.
[[noreturn]] void refuse(std::string_view option, std::string_view text, std::string_view reason) {
  throw CLI::ValidationError(fmt::format("invalid value \"{}\" for {}: {}", text, option, reason));
}

// Paths are taken as raw bytes; every other value must be UTF-8 text.
template <class T>
T convert_or_refuse(std::string_view option, std::string_view text) {
  if (!std::is_same_v<T, Path> && !valid_utf8(text)) {
    throw CLI::ValidationError(fmt::format("invalid UTF-8 in the value of {}", option));
  }
  auto value = convert<T>(text);
  if (!value) refuse(option, text, value.error());
  return *value;
}

// One listed value of an enumeration (or of a restricted text), with the help
// line that help shows for it.
template <class T>
struct Choice {
  T value;
  // Compared with the argument byte for byte. Both texts are views, so what they point to must
  // outlive the parse; the tables below use string literals.
  std::string_view name;
  std::string_view help = {};
};

// One described choice switches the whole list to a line per choice. `kAttentionModes` has no help
// texts and gives "[possible values: auto, flash, materialized]"; `kVitModels` has one and is
// listed line by line.
template <class T>
std::string choices_text(std::span<const Choice<T>> choices) {
  const bool described = std::ranges::any_of(choices, [](const Choice<T>& c) { return !c.help.empty(); });
  std::string text;
  if (!described) {
    text = "[possible values: ";
    for (std::size_t i = 0; i < choices.size(); ++i) text += fmt::format("{}{}", i ? ", " : "", choices[i].name);
    return text + "]";
  }
  text = "Possible values:";
  for (const auto& c : choices) text += fmt::format("\n  - {}{}{}", c.name, c.help.empty() ? "" : ": ", c.help);
  return text;
}

// Derives the placeholder shown in help: "--fp8-scale" becomes "FP8_SCALE". The name needs at
// least one character that is not a hyphen, because `substr` throws when the search finds none.
std::string value_name(std::string_view option) {
  std::string name(option.substr(option.find_first_not_of('-')));
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// How the arguments after an option are read: what CLI11 alone does not check.
struct ValueRule {
  // False for flags, which makes the pre-check refuse "--flag=value".
  bool takes_value = false;
  // Whether the next argument is the value even when it begins with "-".
  bool hyphen_values = false;
};

// An extra test on the converted number. It is compiled only for integral fields, so setting it on
// another type has no effect.
enum class Restriction : std::uint8_t { None, Nonzero };

// Declares options on the command in order, each with its field in `Arguments`.
class Declarer {
 public:
  // The declarer may end before the parse: its callbacks capture names, field references and
  // tables, but not `this`. The app and the fields must live on.
  explicit Declarer(CLI::App& app) : app_(app) {}

  const std::map<std::string, ValueRule, std::less<>>& rules() const { return rules_; }

  // The empty rule still matters: a name with no rule is skipped by the pre-check, and "=value" on
  // this flag would not be refused there.
  CLI::Option* flag(const std::string& name, bool& field, std::string_view help) {
    rules_[name] = ValueRule{};
    return app_.add_flag(name, field, std::string(help))->disable_flag_override();
  }

  // The default text is taken from the field during this call, so the field must hold its default
  // before the option is declared. When the option is absent the callback does not run and that
  // value remains.
  template <class T>
  CLI::Option* value(const std::string& name, T& field, std::string_view help,
                     Restriction restriction = Restriction::None) {
    auto* option = add(name, help, [name, &field, restriction](const CLI::results_t& results) {
      field = convert_or_refuse<T>(name, results.front());
      if constexpr (std::is_integral_v<T>) {
        // The field already holds the zero when this throws. The caller does not see it, because a
        // throw makes the parse yield an exit code in place of the arguments.
        if (restriction == Restriction::Nonzero && field == 0) refuse(name, results.front(), "value must be nonzero");
      }
      return true;
    });
    return option->default_str(default_text(field));
  }

  // Unlike `value`, absence stays visible: the field is left empty and help shows no default.
  template <class T>
  CLI::Option* optional(const std::string& name, std::optional<T>& field, std::string_view help,
                        Restriction restriction = Restriction::None, bool hyphen_values = false) {
    auto* option = add(name, help, [name, &field, restriction](const CLI::results_t& results) {
      field = convert_or_refuse<T>(name, results.front());
      if constexpr (std::is_integral_v<T>) {
        if (restriction == Restriction::Nonzero && *field == 0) refuse(name, results.front(), "value must be nonzero");
      }
      return true;
    });
    // Must follow `add`, which writes a fresh rule for the name and would reset this setting.
    rules_[name].hyphen_values = hyphen_values;
    return option;
  }

  // A value beginning with "-" is taken as the value: negative scales.
  CLI::Option* signed_scale(const std::string& name, std::optional<std::int8_t>& field, std::string_view help) {
    return optional(name, field, help, Restriction::None, true);
  }

  // Stores the table's value for the matching name. The callback keeps a span and not a copy, so
  // the table must outlive the parse; the tables passed in have namespace scope.
  template <class T>
  CLI::Option* choice(const std::string& name, T& field, std::string_view help, std::span<const Choice<T>> choices) {
    std::string description(help);
    // With an empty help text the choices come first, with no blank line above them.
    if (!description.empty()) description += "\n";
    description += choices_text(choices);
    auto* option = add(name, description, [name, &field, choices](const CLI::results_t& results) {
      const auto& text = results.front();
      if (!valid_utf8(text)) throw CLI::ValidationError(fmt::format("invalid UTF-8 in the value of {}", name));
      // The projection searches by name, and case counts: "Auto" does not match "auto".
      auto match = std::ranges::find(choices, std::string_view(text), &Choice<T>::name);
      if (match == choices.end()) {
        std::string names;
        for (const auto& c : choices) names += fmt::format("{}{}", names.empty() ? "" : ", ", c.name);
        refuse(name, text, "possible values are " + names);
      }
      field = match->value;
      return true;
    });
    // The reverse lookup: help shows the name of the entry whose value the field holds now, or no
    // default when the table has no such entry.
    auto current = std::ranges::find(choices, field, &Choice<T>::value);
    return option->default_str(current == choices.end() ? std::string() : std::string(current->name));
  }

  // Repeatable: every occurrence appends what `append` reads from its value.
  template <class Append>
  CLI::Option* list(const std::string& name, std::string_view help, Append append) {
    // `take_all` makes CLI11 gather the occurrences and pass them in one call, in order. Without
    // it, an option that takes a single value is refused when repeated.
    return add(name, help, [name, append](const CLI::results_t& results) {
             for (const auto& text : results) append(name, text);
             return true;
           })
        ->take_all();
  }

 private:
  // The value rule and the CLI11 option are made together here, so the pre-check knows the options
  // declared through this class. An option added straight to the app has no rule and is skipped by
  // that check.
  CLI::Option* add(const std::string& name, std::string_view help, CLI::callback_t callback) {
    rules_[name] = ValueRule{.takes_value = true};
    return app_.add_option(name, std::move(callback), std::string(help))->type_name(value_name(name));
  }

  CLI::App& app_;
  // Keyed by the full name with its hyphens. The transparent comparator allows lookup by
  // string_view without building a string.
  std::map<std::string, ValueRule, std::less<>> rules_;
};

// Table order is the order of the names in help and in the error for an unknown name. A workload
// missing here cannot be selected from the command line.
constexpr Choice<Workload> kWorkloads[] = {
    {Workload::Diagnostic, "diagnostic", "Load the minimal runtime and report tile completion diagnostics"},
    {Workload::GemmSmoke, "gemm-smoke", "Numerically verify one blocked F16 GEMM"},
    {Workload::BatchedGemmSmoke, "batched-gemm-smoke", "Numerically verify an F16 GEMM with batched activations"},
    {Workload::MlpSmoke, "mlp-smoke", "Numerically verify GEMM-GeLU-GEMM-GeLU with Gaussian data"},
    {Workload::AttentionSmoke, "attention-smoke", "Numerically verify exact non-causal FP16 FlashAttention"},
    {Workload::GemmBenchmark, "gemm-benchmark", "Profile one compute-dense F16 GEMM"},
    {Workload::SiglipMlpBenchmark, "siglip-mlp-benchmark",
     "Profile the canonical batched SigLIP Dense-GeLU-Dense workload"},
    {Workload::SiglipVitBenchmark, "siglip-vit-benchmark",
     "One So400m/14 encoder layer, image embedding and MAP pooling"},
    {Workload::SiglipAttentionBenchmark, "siglip-attention-benchmark",
     "Profile SigLIP self-attention (16 heads, 729 tokens, width 72)"},
    {Workload::ExchangeStress, "exchange-stress", "Run reproducible randomized small-group tile exchanges"},
};

constexpr Choice<vit::Model> kVitModels[] = {
    {vit::Model::SiglipSo400m, "siglip-so400m"},
    {vit::Model::PeCoreL14Capacity, "pe-core-l14-capacity",
     "PE-Core-L14-336 dimensions and bookends; omits RoPE and retains epsilon 1e-6"},
};

constexpr Choice<ExchangeStressPattern> kStressPatterns[] = {
    {ExchangeStressPattern::Base, "base", "Repeat source-base relocation across ordinary, paired and loopback rows"},
    {ExchangeStressPattern::Delta, "delta", "Inspect exchange address deltas around a contiguous transfer"},
    {ExchangeStressPattern::Random, "random", "Random small-group transfers, including repeated and chained payloads"},
    {ExchangeStressPattern::Overlap, "overlap", "Controlled full-duplex cases with one tile sending and receiving"},
    {ExchangeStressPattern::Loopback, "loopback",
     "Multicast to the source itself and remote tiles in separate SRAM banks"},
    {ExchangeStressPattern::Wide, "wide", "Paired 64-bit sends across the standard/interleaved SRAM bank matrix"},
};

constexpr Choice<AttentionMode> kAttentionModes[] = {
    {AttentionMode::Auto, "auto"},
    {AttentionMode::Flash, "flash"},
    {AttentionMode::Materialized, "materialized"},
};

constexpr Choice<AttentionProductMode> kAttentionProducts[] = {
    {AttentionProductMode::Auto, "auto"},
    {AttentionProductMode::SharedRows, "shared-rows"},
    {AttentionProductMode::QkOnly, "qk-only"},
    {AttentionProductMode::PvOnly, "pv-only"},
    {AttentionProductMode::Independent, "independent"},
};

// The field is a std::string, so the table's values are strings too; the same lookup that maps
// names to enumerators limits this text to three words.
const Choice<std::string> kGemmOutputPackings[] = {
    {"auto", "auto"},
    {"native", "native"},
    {"packed", "packed"},
};

// Declares every option in the order help lists them; returns the value rules.
std::map<std::string, ValueRule, std::less<>> declare(CLI::App& app, Arguments& a) {
  Declarer d(app);
  // Set before "--tiles" is declared, so the topology's count is both the default shown in help
  // and the value that remains when the option is absent.
  a.tiles = static_cast<std::uint32_t>(zur_exchange::Topology::z600().tile_count());

  // The positional goes straight to the app, so it has no value rule, and its text is stored as
  // given without the UTF-8 check.
  app.add_option("CONFIGURATION",
                 [&a](const CLI::results_t& results) {
                   a.configuration = results.front();
                   return true;
                 },
                 "Captured ZURCFG1 device configuration")
      ->required();
  // The environment variable can stand in for a missing option and then satisfies `required`. Its
  // value still goes through the callback, but the pre-check sees just the arguments.
  d.value("--sdk", a.sdk, "")->required()->envname("ZUR_SDK_ENABLED");
  d.optional("--bootloader", a.bootloader, "");
  d.value("--device", a.device, "");
  d.optional("--device-lock", a.device_lock, "Serialize hardware access after compilation using this advisory lock");
  d.value("--package", a.package, "");
  auto* reuse_package = d.flag("--reuse-package", a.reuse_package, "Load an existing --package without rebuilding it");
  auto* diagnostic_run = d.flag("--diagnostic-run", a.diagnostic_run,
                                "Stop after each semantic operator, sample its optimized device tensor, and compare "
                                "it with a host reference before resuming");
  // In CLI11 `excludes` works in both directions, so each pair is declared once. `needs` works in
  // one direction: the option it is called on requires the other.
  diagnostic_run->excludes(reuse_package);
  auto* reference_run = d.flag("--reference-run", a.reference_run,
                               "Validate final outputs with Gaussian inputs and a host reference, retaining the normal "
                               "optimized schedule instead of inserting operator checkpoints");
  reference_run->excludes(reuse_package)->excludes(diagnostic_run);
  d.flag("--reference-fp32", a.reference_fp32, "Compare with unquantized FP32 inputs, weights and intermediate results")
      ->needs(reference_run);
  auto* reference_fixture =
      d.optional("--reference-fixture", a.reference_fixture,
                 "Load named logical tensors and independent expected outputs from a fixture manifest");
  reference_fixture->needs(reference_run);
  auto* reference_calibration =
      d.optional("--reference-calibration", a.reference_calibration,
                 "Fixed shared-operand scales produced by calibrate_reference_fixture.py");
  // Requirements chain: a calibration needs a fixture, and a fixture needs `--reference-run`.
  // Through that chain it also cannot be combined with a reused package or a diagnostic run.
  reference_calibration->needs(reference_fixture);
  auto* save_reference_inputs =
      d.optional("--save-reference-inputs", a.save_reference_inputs,
                 "Save packed weights, input and validated output for resident inference replay");
  save_reference_inputs->needs(reference_run);
  // The requirement counts when the option is given; without it the field keeps its default and no
  // reference run is needed.
  d.value("--reference-inferences", a.reference_inferences,
          "Validate successive inference calls after uploading parameters only once", Restriction::Nonzero)
      ->needs(reference_run);
  d.value("--diagnostic-samples", a.diagnostic_samples, "Maximum number of logical elements checked per operator result");
  d.value("--diagnostic-atol", a.diagnostic_atol, "");
  d.value("--diagnostic-rtol", a.diagnostic_rtol, "");
  auto* profile_output =
      d.optional("--profile-output", a.profile_output, "Write per-tile kernel and exchange cycle samples for benchmark runs");
  auto* no_profile =
      d.flag("--no-profile", a.no_profile, "Build benchmark programs without cycle-counter or per-step profiling");
  profile_output->excludes(no_profile);
  // Relations take option pointers, so this one has to wait until `profile_output` has been
  // declared.
  reference_fixture->excludes(diagnostic_run)->excludes(save_reference_inputs)->excludes(profile_output);

  auto* exchange_diagnostics = d.flag("--exchange-diagnostics", a.exchange_diagnostics,
                                      "Log exchange scheduling lower bounds and critical dependency chains");
  d.optional("--exchange-diagnostic-case", a.exchange_diagnostic_case,
             "Decode every active supervisor row for this exchange-stress case")
      ->needs(exchange_diagnostics);
  auto* replay_phase = d.optional("--exchange-replay-phase", a.exchange_replay_phase,
                                  "Replace the compiled workload with a tokenized replay of one exact physical exchange "
                                  "phase and verify sampled words after execution");
  replay_phase->excludes(reuse_package)->excludes(diagnostic_run);
  auto* replay_schedule =
      d.optional("--replay-exchange-schedule", a.replay_exchange_schedule,
                 "Replay a phase from an exported address-resolved schedule without recompiling the model");
  // Through the phase option this also rules out a reused package and a diagnostic run.
  replay_schedule->needs(replay_phase);
  auto* balance_streams = d.flag("--exchange-replay-balance-streams", a.exchange_replay_balance_streams,
                                 "Balance compact stream chunks when replaying an exported schedule");
  balance_streams->needs(replay_schedule);
  d.value("--exchange-replay-samples", a.exchange_replay_samples,
          "Maximum number of systematically distributed words read back by an exact exchange-phase replay");
  d.list("--exchange-replay-tiles", "Restrict replay readback to these logical tiles (comma-separated)",
         [&a](const std::string& name, std::string_view text) {
           // Splits one occurrence at its commas, and occurrences add up: "1,2" and then "7"
           // append 1, 2 and 7. When no comma is left, `substr(0, npos)` is the whole rest, so the
           // last item needs no special case. An empty item is not skipped but handed to the
           // conversion, and repeated tiles are kept.
           for (;;) {
             const auto comma = text.find(',');
             a.exchange_replay_tiles.push_back(convert_or_refuse<std::uint16_t>(name, text.substr(0, comma)));
             if (comma == std::string_view::npos) return;
             text.remove_prefix(comma + 1);
           }
         })
      ->needs(replay_phase);
  d.optional("--exchange-replay-transfer-limit", a.exchange_replay_transfer_limit,
             "Replay only this prefix of the selected phase's transfer list")
      ->needs(replay_phase);
  d.value("--exchange-replay-first-transfer", a.exchange_replay_first_transfer,
          "Skip this many transfers before applying the replay transfer limit")
      ->needs(replay_phase);
  auto* inspect_exchanges = d.flag("--inspect-exchanges", a.inspect_exchanges,
                                   "Summarize packaged exchange rows and exit before loading hardware");
  d.optional("--memory-profile-directory", a.memory_profile_directory,
             "Write memory estimates and an exact per-tile placement map as JSON/HTML")
      ->excludes(reuse_package);
  auto* export_schedule = d.optional("--export-exchange-schedule", a.export_exchange_schedule,
                                     "Write the address-resolved exchange input, then exit unless a phase replay is "
                                     "requested");
  export_schedule->excludes(reuse_package)->excludes(diagnostic_run);
  // Written here and not beside the replay option because the export option did not exist yet at
  // that point.
  replay_schedule->excludes(export_schedule);
  auto* benchmark_expansion = d.optional("--benchmark-expansion", a.benchmark_expansion,
                                         "Time canonical baseline selection and low expansion and write JSON; no "
                                         "placement or hardware");
  benchmark_expansion->excludes(reuse_package)->excludes(diagnostic_run)->excludes(export_schedule);
  d.flag("--benchmark-expansion-uncached", a.benchmark_expansion_uncached,
         "Disable low-fragment caching for an expansion benchmark comparison")
      ->needs(benchmark_expansion);
  auto* capture_schedule = d.optional("--capture-exchange-schedule", a.capture_exchange_schedule,
                                      "Capture the expanded canonical baseline before scheduling, linking, or hardware "
                                      "execution");
  capture_schedule->excludes(reuse_package)->excludes(diagnostic_run)->excludes(export_schedule);
  // Closes the last of the three pairs between schedule export, expansion benchmark and schedule
  // capture, so at most one of them can be given.
  benchmark_expansion->excludes(capture_schedule);
  d.optional("--inspect-exchange-tile", a.inspect_exchange_tile,
             "Include complete decoded rows for one physical tile in the inspection")
      ->needs(inspect_exchanges);

  auto* stream_conversions = d.flag("--stream-conversions", a.stream_conversions,
                                    "Force eligible one-use layout conversions to stream into consumer slices");
  // Two flags give three states: stream, materialize, or neither, in which case both fields keep
  // their initial values.
  d.flag("--materialize-conversions", a.materialize_conversions,
         "Materialize eligible layout conversions before their consumers")
      ->excludes(stream_conversions);
  // From here to the search-state options, each option steers a compile. A reused package is not
  // compiled, so the combination is refused instead of being ignored.
  d.optional("--tile-memory-budget-kib", a.tile_memory_budget_kib,
             "Constrain planning as though only this much SRAM per tile were free")
      ->excludes(reuse_package);
  d.optional("--exchange-table-budget-kib", a.exchange_table_budget_kib,
             "Cap actual encoded exchange table storage per tile (default 80 KiB)")
      ->excludes(reuse_package);
  d.optional("--exchange-transfer-limit-per-tile", a.exchange_transfer_limit_per_tile,
             "Cap geometry-derived static transfer fragments per tile (default 16384)")
      ->excludes(reuse_package);
  d.optional("--operator-candidate-limit", a.operator_candidate_limit,
             "Per-operator candidate catalogue breadth (default comes from PipelineConfig)")
      ->excludes(reuse_package);
  d.value("--optimization-steps", a.optimization_steps,
          "Maximum ordered local improvement steps; later candidates may be built speculatively")
      ->excludes(reuse_package);
  d.optional("--load-search-state", a.load_search_state,
             "Resume saved mid-plan search; optimization steps are additional on resume")
      ->excludes(reuse_package);
  d.optional("--save-search-state", a.save_search_state,
             "Save completed search progress atomically, including after each improvement")
      ->excludes(reuse_package);
  d.flag("--capacity-baseline", a.capacity_baseline,
         "Use the experimental capacity-first baseline before local optimization");
  // Zero is refused because a wave of no words would carry nothing; leaving the option out is the
  // way to not ask for stream rows.
  auto* stream_words = d.optional("--exchange-stream-words", a.exchange_stream_words,
                                  "Use compact exchange rows with endpoint-balanced waves of this many words",
                                  Restriction::Nonzero);
  // Balancing thus needs the word count, the exported schedule and, through the schedule, the
  // replay phase.
  balance_streams->needs(stream_words);
  d.list("--gemm-plan-constraint",
         "Retain an exact GEMM family: OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL",
         [&a](const std::string& name, std::string_view text) {
           // This text does not pass through `convert_or_refuse`, so it needs its own UTF-8 check,
           // made before the parser reads it and before `refuse` quotes it in a message.
           if (!valid_utf8(text)) throw CLI::ValidationError(fmt::format("invalid UTF-8 in the value of {}", name));
           auto constraint = parse_gemm_plan_constraint(text);
           if (!constraint) refuse(name, text, constraint.error());
           a.gemm_plan_constraint.push_back(*constraint);
         })
      ->excludes(reuse_package);
  d.optional("--tile-mapping", a.tile_mapping, "JSON array mapping planned tile indices to execution tile indices");
  d.value("--tiles", a.tiles, "");
  d.optional("--runtime-source", a.runtime_source, "");
  d.value("--timeout-seconds", a.timeout_seconds, "");
  d.choice("--workload", a.workload, "Program and validation workload to build and run",
           std::span<const Choice<Workload>>(kWorkloads));

  d.value("--mlp-batch", a.mlp_batch, "");
  d.choice("--vit-model", a.vit.vit_model, "", std::span<const Choice<vit::Model>>(kVitModels));
  d.value("--vit-batch", a.vit.vit_batch, "");
  d.value("--vit-layers", a.vit.vit_layers, "Distinct encoder layers, represented by one structured Repeat when >1");
  d.flag("--vit-small", a.vit.vit_small, "Use a small image/width to validate the complete graph quickly");
  d.optional("--vit-image-size", a.vit.vit_image_size,
             "Override image side length while retaining the selected model width");
  d.value("--mlp-tokens", a.mlp_tokens, "");
  d.value("--mlp-dim", a.mlp_dim, "");
  d.value("--attention-batch", a.attention_batch, "Independent attention batches, flattened into the head axis");
  d.value("--attention-blocks", a.attention_blocks,
          "Sequential projected attention blocks, represented by one structured repeat");
  d.choice("--attention-strategy", a.attention_strategy,
           "Restrict attention planning for controlled strategy comparisons",
           std::span<const Choice<AttentionMode>>(kAttentionModes));
  d.choice("--attention-products", a.attention_products,
           "Compare shared row ownership with independent materialized QK/PV grids",
           std::span<const Choice<AttentionProductMode>>(kAttentionProducts));
  // Declared through `signed_scale` so that "--attention-qk-fp8-scale -3" is accepted; as a plain
  // `optional` the pre-check would take "-3" for a missing value.
  d.signed_scale("--attention-qk-fp8-scale", a.attention_qk_fp8_scale,
                 "Experimental materialized QK operand scale (native F143/F16 accumulation)");
  d.signed_scale("--attention-pv-fp8-scale", a.attention_pv_fp8_scale,
                 "Experimental materialized PV operand scale (softmax remains F16/F32)");
  d.choice("--gemm-output-packing", a.gemm_output_packing,
           "Compare native and packed GEMM stores, or force one for diagnostics",
           std::span<const Choice<std::string>>(kGemmOutputPackings));
  d.value("--max-parallel-reductions", a.max_parallel_reductions,
          "Offer batches of up to this many independent reductions (1 disables)");
  d.flag("--fuse-qkv", a.fuse_qkv, "Fuse shared-input QKV projections (and MAP KV) in attention and ViT benchmarks");
  // A calibration file brings its own shared-operand scales, so a single scale for all is refused
  // beside it.
  d.signed_scale("--fp8-scale", a.fp8_scale, "Native F143 GEMMs with a shared operand scale (value = F143 * 2^scale)")
      ->excludes(reference_calibration);
  d.value("--attention-heads", a.attention_heads, "");
  // Left empty when absent, so that a derived width can be told apart from a given one.
  d.optional("--mlp-hidden-dim", a.mlp_hidden_dim,
             "Defaults to SigLIP's 4304-wide intermediate for the canonical 1152D benchmark, and otherwise to four "
             "times --mlp-dim");
  d.value("--mlp-blocks", a.mlp_blocks, "Number of sequential MLP blocks, represented by one structured repeat");
  d.value("--benchmark-rows", a.benchmark_rows, "Global GEMM row count, independent of the configured tile count");
  d.value("--benchmark-inner", a.benchmark_inner, "");
  d.value("--benchmark-columns", a.benchmark_columns, "");
  d.value("--clock-hz", a.clock_hz, "");

  // The exchange options from here on have no relation to the chosen workload, so they parse with
  // any of them.
  d.value("--exchange-seed", a.exchange_seed, "Reproducible random seed for --workload exchange-stress");
  d.choice("--exchange-pattern", a.exchange_pattern, "Schedule family exercised by --workload exchange-stress",
           std::span<const Choice<ExchangeStressPattern>>(kStressPatterns));
  d.value("--exchange-cases", a.exchange_cases, "Number of randomized exchange epochs in one stress package");
  d.value("--exchange-wide-first-case", a.exchange_wide_first_case,
          "First bank/class combination selected by the paired-width diagnostic");
  d.value("--exchange-max-words", a.exchange_max_words, "Maximum words in one randomized transfer");
  d.value("--exchange-max-transfers", a.exchange_max_transfers,
          "Maximum independently scheduled transfers in one randomized epoch");
  d.value("--exchange-compute-delay", a.exchange_compute_delay,
          "Maximum worker-loop iterations between randomized exchange epochs");
  d.flag("--exchange-skip-validation", a.exchange_skip_validation,
         "Omit paired-width result readback while retaining the selected rows");
  // The bits add up: 1 selects the primary row, 2 the secondary and 3 both.
  d.value("--exchange-wide-receiver-mask", a.exchange_wide_receiver_mask,
          "Bit mask selecting the primary (bit 0) and secondary (bit 1) rows in the paired-width diagnostic");
  d.flag("--exchange-wide-explicit-config", a.exchange_wide_explicit_config,
         "Explicitly program the otherwise self-describing paired receive CSRs");
  d.flag("--exchange-wide-all-active", a.exchange_wide_all_active,
         "Make every tile join the paired-width sync with a minimal idle row");
  d.value("--exchange-wide-pairs", a.exchange_wide_pairs,
          "Number of complete physical receiver pairs in the paired-width diagnostic");
  d.value("--exchange-wide-source", a.exchange_wide_source, "Logical source tile used by the paired-width diagnostic");
  d.value("--exchange-wide-first-destination", a.exchange_wide_first_destination,
          "First logical receiver tile; it must begin a complete physical pair");
  // Returned as a copy, because the declarer and its map end with this function.
  return d.rules();
}

// CLI11 takes the next argument as an option's value whatever it looks like
// and lets a flag take "=value"; both are refused here, except that the
// signed scales take a value beginning with "-".
void check_value_positions(std::span<const std::string> argv,
                           const std::map<std::string, ValueRule, std::less<>>& rules) {
  // Element 0 is the program name.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view token = argv[i];
    // What follows a bare "--" is positional, so hyphens there carry no meaning.
    if (token == "--") return;
    if (!token.starts_with("--")) continue;
    const auto equals = token.find('=');
    const auto name = token.substr(0, equals);
    const auto rule = rules.find(name);
    // Names without a rule, such as "--help" or a misspelt option, are left to CLI11 to handle or
    // report.
    if (rule == rules.end()) continue;
    if (!rule->second.takes_value) {
      if (equals != std::string_view::npos) throw CLI::ArgumentMismatch::FlagOverride(std::string(name));
      continue;
    }
    // With "=value" the value sits in the same token and may begin with a hyphen. An option at the
    // very end is left to CLI11, which reports the missing value.
    if (equals != std::string_view::npos || i + 1 == argv.size()) continue;
    const std::string_view next = argv[i + 1];
    // "--tiles --no-profile" is refused here instead of taking "--no-profile" as the tile count.
    // The size test lets a lone "-" through as a value.
    if (!rule->second.hyphen_values && next.size() > 1 && next.starts_with('-')) {
      throw CLI::ArgumentMismatch::TypedAtLeast(std::string(name), 1, value_name(name));
    }
    // Steps over the value just accepted; otherwise a signed scale's value that begins with "--"
    // would itself be looked up as an option.
    ++i;
  }
}

// CLI11's layout with this program's usage line and the relations of an
// option listed in declaration order.
class HelpFormatter : public CLI::Formatter {
 public:
  // Expects the options in declaration order. The pointers are not owned here; the app keeps the
  // options alive.
  explicit HelpFormatter(std::vector<const CLI::Option*> order) : order_(std::move(order)) {}

  std::string make_usage(const CLI::App*, std::string) const override { return std::string(kUsage); }

  // Without the padding CLI11 leaves after an option that has no help line.
  std::string make_option(const CLI::Option* option, bool is_positional) const override {
    std::string text = CLI::Formatter::make_option(option, is_positional);
    std::string trimmed;
    // Goes line by line and cuts trailing spaces. For a line of spaces alone the search returns
    // npos, and npos + 1 is 0, so the line becomes empty. A newline is added just where the text
    // had one.
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto line = std::string_view(text).substr(start, end - start);
      trimmed += line.substr(0, line.find_last_not_of(' ') + 1);
      if (end < text.size()) trimmed += '\n';
      start = end + 1;
    }
    return trimmed;
  }

  // Builds the text after the option name: placeholder, default, REQUIRED, environment variable,
  // relations. A type size of zero, as flags have, leaves out the first three.
  // "--replay-exchange-schedule" gets " REPLAY_EXCHANGE_SCHEDULE Needs: --exchange-replay-phase
  // Excludes: --export-exchange-schedule".
  std::string make_option_opts(const CLI::Option* option) const override {
    std::string text;
    if (option->get_type_size() != 0) {
      if (!option->get_type_name().empty()) text += " " + option->get_type_name();
      if (!option->get_default_str().empty()) text += "=" + option->get_default_str();
      if (option->get_required()) text += " REQUIRED";
    }
    if (!option->get_envname().empty()) text += " (Env:" + option->get_envname() + ")";
    append_relation(text, "Needs", option->get_needs());
    append_relation(text, "Excludes", option->get_excludes());
    return text;
  }

 private:
  void append_relation(std::string& text, std::string_view label, const std::set<CLI::Option*>& related) const {
    if (related.empty()) return;
    std::vector<const CLI::Option*> ordered(related.begin(), related.end());
    // The set is ordered by pointer address, which can differ between runs, so it is sorted by
    // position in `order_` to keep help stable. An option missing from `order_` sorts last.
    std::ranges::sort(ordered, {}, [this](const CLI::Option* o) { return std::ranges::find(order_, o) - order_.begin(); });
    text += fmt::format(" {}:", label);
    for (const auto* o : ordered) text += " " + o->get_name();
  }

  std::vector<const CLI::Option*> order_;
};

}  // namespace

std::expected<Arguments, ParseExit> parse_command_line(std::span<const std::string> argv, std::ostream& out,
                                                       std::ostream& err) {
  Arguments arguments;
  CLI::App app{std::string(kAbout), "quorvel"};
  app.set_version_flag("-V,--version", std::string("quorvel ") + QUORVEL_VERSION);
  const auto rules = declare(app, arguments);
  // Read after `declare`, so that each declared option has a position for the formatter to sort
  // by.
  auto options = app.get_options();
  app.formatter(std::make_shared<HelpFormatter>(std::vector<const CLI::Option*>(options.begin(), options.end())));
  // Used for errors alone: help and version requests also leave the parse as exceptions, but
  // `exit` prints them without this message.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return fmt::format("error: {}\n\n{}Run with --help for more information.\n", e.what(), kUsage);
  });

  // The pointers refer to the strings in `argv`, which must stay unchanged until the parse is
  // over.
  std::vector<const char*> raw;
  raw.reserve(argv.size());
  for (const auto& a : argv) raw.push_back(a.c_str());
  try {
    // Inside the try because it throws CLI11's own error types, which are then printed like parse
    // errors. Since it runs first, a misplaced value is reported even when "--help" is also given.
    check_value_positions(argv, rules);
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::ParseError& e) {
    // `exit` prints help and version text to `out` and errors to `err`. It returns 0 for the
    // former; CLI11's various error codes are all mapped to 2.
    return std::unexpected(ParseExit{app.exit(e, out, err) == 0 ? 0 : 2});
  }
  return arguments;
}

}  // namespace quorvel
