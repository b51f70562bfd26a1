// The benchmark file: the record as pretty JSON with two-space indentation,
// keys in field order, milliseconds in the shortest decimal text that reads
// back to the same double (an integral one without a fraction) and no line
// break after the closing brace.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "zur-codegen/package/benchmark/expansion_benchmark.hpp"
#include "zur-common/atomic_write.hpp"

namespace zur_common::json {
class Writer;
}

namespace zur_codegen::package::benchmark {

void write_json(zur_common::json::Writer& w, const ExpansionBenchmark& record);

// The whole file text.
std::string expansion_benchmark_text(const ExpansionBenchmark& record);

// Replaces the file at `path` with the record's text, whole or not at all.
std::expected<void, zur_common::AtomicWriteError> write_expansion_benchmark(const std::filesystem::path& path,
                                                                            const ExpansionBenchmark& record);

}  // namespace zur_codegen::package::benchmark
