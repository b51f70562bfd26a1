// Every format the program reads and writes goes through the JSON layer;
// keep its throughput on a few-megabyte document of records visible.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

namespace json_bench {

namespace {

namespace json = zur_common::json;

struct Hop {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
};
struct Move {
  std::uint16_t source = 0;
  std::vector<std::uint32_t> addresses;
  std::vector<Hop> hops;
  std::uint32_t words = 0;
  bool paired = false;
};

// The order of the names must match the order of the members passed to read_fields.
constexpr json::Field kHop[] = {{"tile"}, {"address"}};
// The position of a name is the index the reader's callback switches on, so reordering this list
// means reordering the cases. "width" is index 4 and reaches the default case.
constexpr json::Field kMove[] = {{"source"}, {"addresses"}, {"hops"}, {"words"}, {"width"}};
// The order matters: index 1 is read back as paired. The spellings must equal those the writer
// emits, or written documents could not be read again.
constexpr std::string_view kWidths[] = {"Word32", "Paired64"};

json::Status read_json(json::Reader& r, Hop& h) { return r.read_fields("struct Hop", kHop, h.tile, h.address); }
json::Status read_json(json::Reader& r, Move& m) {
  return r.read_record("struct Move", kMove, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0: return r.read(m.source);
      case 1: return r.read(m.addresses);
      case 2: return r.read(m.hops);
      case 3: return r.read(m.words);
      default: {
        auto w = r.read_unit_variant("variant identifier", kWidths);
        if (!w) return std::unexpected(w.error());
        // "Paired64" gives index 1 and sets the flag; "Word32" gives 0 and clears it.
        m.paired = *w == 1;
        return {};
      }
    }
  });
}

void write_json(json::Writer& w, const Hop& h) {
  w.begin_object();
  w.field("tile", h.tile);
  w.field("address", h.address);
  w.end_object();
}
void write_json(json::Writer& w, const Move& m) {
  w.begin_object();
  w.field("source", m.source);
  w.field("addresses", m.addresses);
  w.field("hops", m.hops);
  w.field("words", m.words);
  // The flag is stored as a named variant, so key and value are written separately here.
  w.key("width");
  w.unit_variant(m.paired ? "Paired64" : "Word32");
  w.end_object();
}

std::vector<Move> sample_moves() {
  std::vector<Move> moves(20000);
  for (std::size_t i = 0; i < moves.size(); ++i) {
    Move& m = moves[i];
    m.source = static_cast<std::uint16_t>(i % 1472);
    m.addresses = {static_cast<std::uint32_t>(0x40000 + 64 * i)};
    // Tiles wrap at 1,472: record 1,470 hops through tiles 1470, 5, 12 and 19.
    for (std::uint32_t d = 0; d < 4; ++d) m.hops.push_back(Hop{static_cast<std::uint16_t>((i + d * 7) % 1472), 0x60000u + 16 * d});
    // Values run from 1 to 4,148 and then start again, which varies the number of digits in the
    // text.
    m.words = static_cast<std::uint32_t>(1 + i % 4148);
    m.paired = i % 3 == 0;
  }
  return moves;
}

void BM_JsonWriteRecords(benchmark::State& state) {
  const std::vector<Move> moves = sample_moves();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::write_document(moves);
    // The records never change, so the size of the last document holds for every iteration.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWriteRecords)->Unit(benchmark::kMillisecond);

void BM_JsonReadRecords(benchmark::State& state) {
  // The text is produced before the loop, so only parsing is timed.
  const std::string text = json::write_document(sample_moves());
  for (auto _ : state) {
    auto moves = json::read_document<std::vector<Move>>(text);
    if (!moves) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(moves);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReadRecords)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace json_bench
