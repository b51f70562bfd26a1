// Compiles every device source the kernel build can name, with the defines it
// uses, through the toolchain driver; checks each object and links the runtime
// with all kernels for the sizing values and for one tile's values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "sdk_fixture.hpp"
#include "zur-elf/file_bytes.hpp"
#include "zur-elf/link.hpp"
#include "zur-elf/toolchain.hpp"
#include "zur-sim/sdk/native_entry.hpp"

namespace zur_sim::sdk {
namespace {

using namespace testing;

// One run of the compiler over a device source, with what its object must offer afterwards. An
// empty symbol list means the source only has to compile and take part in the link.
struct Compilation {
  std::string source;  // file name in device/
  std::vector<std::string> defines;
  // Used twice: the compile test looks for each name among the object's defined symbols, and the
  // link test retains each name and checks the header at its address.
  std::vector<std::string> symbols;  // exported and retained
};

// Builds the defines for one GEMM kernel object. The dispatch and worker arguments are only names
// here. For the f8 and f16 kernels they must match the symbols given to the dispatch-only and
// worker-only compilations in plan(), since those objects meet in the same link.
std::vector<std::string> gemm_kernel(const std::string& p, const std::string& variant, const std::string& dispatch,
                                     const std::string& worker, unsigned g, unsigned shift, unsigned k, unsigned c,
                                     unsigned small, unsigned large, bool fp8, bool single, bool interleaved) {
  // With p "f16", an empty variant, k and c 64, small 16 and large 48, name("init", "small") gives
  // gemm_f16_init_small_rows_k64_c64_r16_r48. plan() spells the expected symbols out by hand, so a
  // change to this pattern must be repeated there.
  auto name = [&](const char* mode, const char* size) {
    return "gemm_" + p + "_" + mode + "_" + size + "_rows" + variant + "_k" + std::to_string(k) + "_c" +
           std::to_string(c) + "_r" + std::to_string(small) + "_r" + std::to_string(large);
  };
  std::vector<std::string> d{"-DGEMM_DISPATCH_SYMBOL=" + dispatch,
                             "-DGEMM_OUTPUT_GROUP=" + std::to_string(g),
                             "-DGEMM_OUTPUT_GROUP_SHIFT=" + std::to_string(shift),
                             "-DGEMM_SMALL_ROWS=" + std::to_string(small),
                             "-DGEMM_LARGE_ROWS=" + std::to_string(large),
                             "-DGEMM_OUTPUT_COLUMNS=" + std::to_string(c),
                             "-DGEMM_INNER_BLOCK_DIMENSION=" + std::to_string(k),
                             "-DGEMM_INIT_SMALL_SYMBOL=" + name("init", "small"),
                             "-DGEMM_INIT_LARGE_SYMBOL=" + name("init", "large"),
                             "-DGEMM_ACCUMULATE_SMALL_SYMBOL=" + name("accumulate", "small"),
                             "-DGEMM_ACCUMULATE_LARGE_SYMBOL=" + name("accumulate", "large")};
  if (fp8) d.push_back("-DGEMM_NATIVE_FP8=1");
  d.push_back("-DGEMM_WORKER_SYMBOL=" + worker);
  d.push_back("-DGEMM_WORKER_OUTPUT_SYMBOL=" + worker + "_output");
  d.push_back("-DGEMM_WORKER_INNER_SYMBOL=" + worker + "_inner");
  // Passed by plan() where small and large are equal, 32 and 32 or 64 and 64. The large symbols
  // are still named in the defines, but plan() then expects only small ones.
  if (single) d.push_back("-DGEMM_SINGLE_ROWS=1");
  if (interleaved) d.push_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
  return d;
}

// Describes a call stub: job is the symbol it exports and worklet the job whose __runWorklet_
// entry it names. The worklet text must match the job name used when the .wl source is compiled,
// as with AddF16 and -DJOB_AddF16.
std::vector<std::string> worker_defines(const std::string& job, const std::string& worklet, const std::string& args,
                                        unsigned frame) {
  return {"-DWORKER_CALL_SYMBOL=" + job, "-DWORKER_WORKLET_SYMBOL=__runWorklet_" + worklet,
          "-DWORKER_ARGUMENTS=" + args, "-DWORKER_FRAME_BYTES=" + std::to_string(frame)};
}

// One program's kernel compilations, covering all 23 sources, in plan order.
std::vector<Compilation> plan() {
  // One register list shared by the stubs of the f8 casts and of the unpack and rearrange
  // worklets, so changing its order changes all of them together.
  const std::string conv_args = "$m3,$m2,$m4,$m5,$m6,$m7,$m8,$m9";
  // The order of entries becomes the order of objects in the link test, after the runtime object.
  std::vector<Compilation> p;
  // GEMM: F8 interleaved packed 16, F16 standard unpacked (a pair and a single chunk), F32.
  p.push_back({"gemm_f16_amp.S",
               {"-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f8_interleaved_dispatch", "-DGEMM_NATIVE_FP8=1",
                "-DGEMM_INTERLEAVED_WEIGHTS=1"},
               {}});
  p.push_back({"gemm_f16_amp.S",
               {"-DGEMM_WORKER_SYMBOL=gemm_f8_packed16_worker", "-DGEMM_WORKER_OUTPUT_SYMBOL=gemm_f8_packed16_worker_output",
                "-DGEMM_WORKER_INNER_SYMBOL=gemm_f8_packed16_worker_inner", "-DGEMM_WORKER_ONLY=1",
                "-DGEMM_OUTPUT_GROUP=16", "-DGEMM_OUTPUT_GROUP_SHIFT=0", "-DGEMM_NATIVE_FP8=1"},
               {}});
  // The dispatch and worker names repeat those of the two compilations above. Group 16 and shift 0
  // also match the worker's own defines.
  p.push_back({"gemm_f16_amp.S",
               gemm_kernel("f8", "_interleaved_packed16", "gemm_f8_interleaved_dispatch", "gemm_f8_packed16_worker", 16,
                           0, 64, 64, 32, 32, true, true, true),
               {"gemm_f8_init_small_rows_interleaved_packed16_k64_c64_r32_r32"}});
  p.push_back({"gemm_f16_amp.S", {"-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch"}, {}});
  p.push_back({"gemm_f16_amp.S",
               {"-DGEMM_WORKER_SYMBOL=gemm_f16_packed0_worker", "-DGEMM_WORKER_OUTPUT_SYMBOL=gemm_f16_packed0_worker_output",
                "-DGEMM_WORKER_INNER_SYMBOL=gemm_f16_packed0_worker_inner", "-DGEMM_WORKER_ONLY=1",
                "-DGEMM_OUTPUT_GROUP=0", "-DGEMM_OUTPUT_GROUP_SHIFT=0"},
               {}});
  // Two different row counts, 16 and 48, give distinct small and large routines, so names of both
  // sizes are expected here.
  p.push_back({"gemm_f16_amp.S",
               gemm_kernel("f16", "", "gemm_f16_dispatch", "gemm_f16_packed0_worker", 0, 0, 64, 64, 16, 48, false,
                           false, false),
               {"gemm_f16_init_small_rows_k64_c64_r16_r48", "gemm_f16_init_large_rows_k64_c64_r16_r48",
                "gemm_f16_accumulate_small_rows_k64_c64_r16_r48"}});
  // Shares the f16 dispatch and worker objects already in the list, so no further compilation is
  // needed for them.
  p.push_back({"gemm_f16_amp.S",
               gemm_kernel("f16", "", "gemm_f16_dispatch", "gemm_f16_packed0_worker", 0, 0, 64, 64, 64, 64, false, true,
                           false),
               {"gemm_f16_init_small_rows_k64_c64_r64_r64", "gemm_f16_accumulate_small_rows_k64_c64_r64_r64"}});
  // No dispatch-only or worker-only entry exists for the two f32 names passed here, so this object
  // must link without one.
  p.push_back({"gemm_f32_64_amp.S",
               gemm_kernel("f32", "", "gemm_f32_dispatch", "gemm_f32_packed0_worker", 0, 0, 32, 16, 16, 32, false,
                           false, false),
               {"gemm_f32_init_small_rows_k32_c16_r16_r32", "gemm_f32_accumulate_large_rows_k32_c16_r16_r32"}});
  // Fixed kernels.
  p.push_back({"elementwise_f16.wl", {"-O2", "-DJOB_LayerNormF16"}, {}});
  p.push_back({"layer_norm_f16.S", {}, {"layer_norm_f16"}});
  p.push_back({"elementwise_f16.wl", {"-O2", "-DJOB_LayerNormF16", "-DNORM_WITH_ADD"}, {}});
  p.push_back({"layer_norm_f16.S", {"-DNORM_WITH_ADD"}, {"add_layer_norm_f16"}});
  p.push_back({"elementwise_f16.wl", {"-O2", "-DJOB_LayerNormF16", "-DNORM_FP8"}, {}});
  p.push_back({"layer_norm_f16.S", {"-DNORM_FP8"}, {"layer_norm_f8"}});
  p.push_back({"elementwise_f16.wl", {"-O2", "-DJOB_AddF16"}, {}});
  // worker_call.S is a generic stub compiled once per job. Here it exports add_f16, names
  // __runWorklet_AddF16 and gets a frame of 32 bytes.
  p.push_back({"worker_call.S", worker_defines("add_f16", "AddF16", "$m3,$m4,$m2,$m5,$m6,$m7", 32), {"add_f16"}});
  p.push_back({"gelu_f16.S", {}, {"gelu_tanh_approx_f16"}});
  p.push_back({"gelu_f16.S", {"-DGELU_WITH_BIAS"}, {"bias_gelu_f16"}});
  p.push_back({"gelu_f8.S", {}, {"gelu_f8"}});
  p.push_back({"reduce_add_f16.S", {}, {"reduce_sum_f16"}});
  p.push_back({"cast_f32_f16.wl", {"-O2"}, {}});
  p.push_back({"worker_call.S", worker_defines("cast_f32_f16", "CastF32ToF16", "$m3,$m2,$m4", 16), {"cast_f32_f16"}});
  p.push_back({"layer_norm_distributed.wl", {"-O2", "-DJOB_LayerNormMoments"}, {}});
  p.push_back({"layer_norm_moments.S", {}, {"layer_norm_moments"}});
  p.push_back({"layer_norm_distributed.wl", {"-O2", "-DJOB_LayerNormMoments", "-DNORM_STORE_SUM"}, {}});
  p.push_back({"layer_norm_moments.S", {"-DNORM_STORE_SUM"}, {"add_layer_norm_moments"}});
  p.push_back({"layer_norm_distributed.wl", {"-O2", "-DJOB_LayerNormApply"}, {}});
  p.push_back({"worker_call.S", worker_defines("layer_norm_apply", "LayerNormApply", "$m3,$m4,$m5,$m6,$m2,$m7,$m8,$m9", 32),
               {"layer_norm_apply"}});
  // Conversions.
  p.push_back({"cast_f8.wl", {"-O2", "-DINPUT_BYTES=1", "-DOUTPUT_BYTES=2", "-DCAST_JOB=Cast1To2"}, {}});
  p.push_back({"worker_call.S", worker_defines("cast_f8_f16", "Cast1To2", conv_args, 32), {"cast_f8_f16"}});
  p.push_back({"cast_f8.wl", {"-O2", "-DINPUT_BYTES=2", "-DOUTPUT_BYTES=1", "-DCAST_JOB=Cast2To1"}, {}});
  // The narrowing cast goes through its own stub source, which takes the same four defines as
  // worker_call.S.
  p.push_back({"cast_f8_call.S", worker_defines("cast_f16_f8", "Cast2To1", conv_args, 32), {"cast_f16_f8"}});
  // Shared by both unpack variants, each of which appends to its own copy. The values return in
  // the symbol suffix r64_p64_c16_p16: logical rows, physical rows, logical columns, physical
  // columns.
  const std::vector<std::string> unpack_dims{"-DUNPACK_LOGICAL_ROWS=64", "-DUNPACK_PHYSICAL_ROWS=64",
                                             "-DUNPACK_LOGICAL_COLUMNS=16", "-DUNPACK_PHYSICAL_COLUMNS=16"};
  {
    auto d = unpack_dims;
    d.push_back("-DUNPACK_CALL_SYMBOL=unpack_amp_to_row_major_f16_o1_r64_p64_c16_p16");
    p.push_back({"unpack_transposed_amp_f16.S", d, {"unpack_amp_to_row_major_f16_o1_r64_p64_c16_p16"}});
  }
  {
    auto d = unpack_dims;
    // Source order 0 is the o0 in the names. The job name must be the same text as the worklet
    // argument of the stub that follows, or the stub would name an entry that this object does not
    // define.
    d.insert(d.end(), {"-O2", "-DUNPACK_SOURCE_ORDER=0", "-DUNPACK_ROW_BLOCK=16", "-DUNPACK_COLUMN_BLOCK=16",
                       "-DUNPACK_JOB_NAME=UnpackAmpToRowMajorF16_o0_r64_p64_c16_p16"});
    p.push_back({"unpack_amp_f16.wl", d, {}});
    p.push_back({"worker_call.S",
                 worker_defines("unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16",
                                "UnpackAmpToRowMajorF16_o0_r64_p64_c16_p16", conv_args, 32),
                 {"unpack_amp_to_row_major_f16_o0_r64_p64_c16_p16"}});
  }
  // Takes the four sizes in the order of the symbol suffix: logical then physical rows, logical
  // then physical columns.
  auto rearrange_dims = [](unsigned lr, unsigned pr, unsigned lc, unsigned pc) {
    return std::vector<std::string>{"-DREARRANGE_LOGICAL_ROWS=" + std::to_string(lr),
                                    "-DREARRANGE_PHYSICAL_ROWS=" + std::to_string(pr),
                                    "-DREARRANGE_LOGICAL_COLUMNS=" + std::to_string(lc),
                                    "-DREARRANGE_PHYSICAL_COLUMNS=" + std::to_string(pc)};
  };
  const std::pair<const char*, const char*> routines[] = {
      {"rearrange_amp_left_f16.S", "o0_r64_p64_c30_p32"},
      {"rearrange_transposed_right_f16.S", "o1_r64_p64_c16_p16"},
      {"rearrange_block_major_f16.S", "o2_r32_p32_c16_p16_b32x16"}};
  for (const auto& [source, suffix] : routines) {
    auto d = rearrange_dims(64, 64, 16, 16);
    d.push_back(std::string("-DREARRANGE_CALL_SYMBOL=rearrange_row_major_to_amp_f16_") + suffix);
    // The define and the expected symbol are joined from the same prefix and suffix, so the
    // routine is looked up under the name it was told to export.
    p.push_back({source, d, {std::string("rearrange_row_major_to_amp_f16_") + suffix}});
  }
  {
    // A case with padding: 31 logical columns sit in 32 physical ones, which is two column blocks
    // of 16. The suffix c31_p32 repeats this.
    auto d = rearrange_dims(64, 64, 31, 32);
    d.insert(d.end(), {"-O2", "-DREARRANGE_TARGET_ORDER=0", "-DREARRANGE_INNER_DIMENSION=16", "-DREARRANGE_ROW_BLOCK=64",
                       "-DREARRANGE_COLUMN_BLOCK=16", "-DREARRANGE_JOB_NAME=RearrangeRowMajorToAmpF16_o0_r64_p64_c31_p32"});
    p.push_back({"rearrange_f16.wl", d, {}});
    p.push_back({"worker_call.S",
                 worker_defines("rearrange_row_major_to_amp_f16_o0_r64_p64_c31_p32",
                                "RearrangeRowMajorToAmpF16_o0_r64_p64_c31_p32", conv_args, 32),
                 {"rearrange_row_major_to_amp_f16_o0_r64_p64_c31_p32"}});
  }
  p.push_back({"worker_support.S", {}, {}});
  // Attention.
  const std::string shape = "m12_q64_k64_d64_v64_3e000000";
  p.push_back({"flash_attention_online_f16.wl",
               {"-DATTENTION_MATRICES=12", "-DATTENTION_QUERY_ROWS=64", "-DATTENTION_KEY_ROWS=64",
                "-DATTENTION_QUERY_DIMENSION=64", "-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_SCALE=0.125",
                "-DATTENTION_JOB_NAME=FlashAttentionOnlineF16_" + shape},
               {}});
  p.push_back({"worker_call.S",
               worker_defines("flash_attention_online_f16_" + shape, "FlashAttentionOnlineF16_" + shape,
                              "$m3,$m4,$m5,$m2", 16),
               {"flash_attention_online_f16_" + shape}});
  p.push_back({"attention_softmax_f16.S",
               {"-DATTENTION_HEAD_DIMENSION=64", "-DATTENTION_FULL_BLOCK=1", "-DATTENTION_KEY_BLOCK_COLUMNS=64",
                "-DATTENTION_SCALE_BITS=0x3e000000", "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p64_full_f16"},
               {"attention_softmax_d64_p64_full_f16"}});
  // The name follows the defines: v64 and p64 are the value dimension and its padded size, k128
  // the key block columns, and out32 goes with ATTENTION_MERGE_OUTPUT_F16=0.
  p.push_back({"attention_merge_f16.S",
               {"-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_PADDED_VALUE_DIMENSION=64",
                "-DATTENTION_KEY_BLOCK_COLUMNS=128", "-DATTENTION_MERGE_SYMBOL=attention_merge_v64_p64_k128_out32_f16",
                "-DATTENTION_MERGE_OUTPUT_F16=0"},
               {"attention_merge_v64_p64_k128_out32_f16"}});
  return p;
}

// Routines of static_runtime.S that the link must keep and that must carry a native-entry header.
// The entry symbol tarnwick_static_start is absent because the link gets it as its entry, and the
// header check adds it separately.
const std::vector<std::string> kRuntimeRoutines{
    "tarnwick_static_complete",     "tarnwick_static_worker_barrier", "tarnwick_static_patch_row",
    "static_patch_repeat_tables",   "static_patch_repeat_arithmetic", "tarnwick_static_sample_cycle",
    "tarnwick_static_host_run",     "tarnwick_static_repeat_call",    "copy_strided_u32",
    "copy_strided_u64",             "copy_u64",                       "fill_zero_u64",
    "static_assert_equal_u32",      "static_copy_u16",                "static_copy_u32",
    "static_worker_delay"};

// Values supplied to the link as absolute symbols. Two depend on the tile number: tile 1471 gets
// 1471 * 8 = 11768 for the sync context and 11776 for the seed. The stack base and completion
// addresses are the same for every tile and lie between the two code regions of the link test.
std::map<std::string, std::uint32_t> runtime_symbols(std::uint32_t tile, std::uint32_t program, std::uint32_t staging) {
  return {{"tarnwick_static_worker_sync_context", tile * 8}, {"tarnwick_static_worker_stack_base", 0x580E0},
          {"tarnwick_static_prng_seed", tile * 8 + 8},       {"tarnwick_static_program", program},
          {"tarnwick_static_completion", 0x58000},           {"tarnwick_static_host_staging", staging}};
}

// Reads image memory by tile address.
struct ImageView {
  // Only a reference is held, so the linked image must outlive the view.
  const zur_elf::LinkedImage& image;

  const std::uint8_t* at(std::uint32_t address) const {
    for (const auto& s : image.segments) {
      // The first comparison keeps the unsigned subtraction from wrapping, and comparing the
      // distance with the size avoids adding address and size. An address 12 bytes into a segment
      // maps to the segment's file offset plus 12.
      if (address >= s.address && address - s.address < s.size) return image.bytes.data() + s.offset + (address - s.address);
    }
    // Records the failure without stopping the test. The four zero bytes returned then read as the
    // word 0 or as an empty string, so the remaining checks can still run.
    ADD_FAILURE() << "address 0x" << std::hex << address << " is not loaded";
    static const std::uint8_t zero[4] = {};
    return zero;
  }
  std::uint32_t word(std::uint32_t address) const {
    std::uint32_t w = 0;
    // Copying avoids any alignment demand on the image bytes. Only the first byte's address is
    // looked up, so callers pass words that lie within one segment.
    std::memcpy(&w, at(address), 4);
    return w;
  }
  // Reads up to the terminating zero byte, which must therefore be part of the loaded segment.
  std::string text(std::uint32_t address) const { return reinterpret_cast<const char*>(at(address)); }
};

class DeviceSources : public ::testing::Test {
 protected:
  // Points the kernel cache into this test's own scratch directory, so the tests neither read nor
  // fill a cache shared with other runs.
  void SetUp() override {
    ::setenv("ZUR_KERNEL_CACHE", (scratch_.path() / "cache").native().c_str(), 1);
  }
  // Clears the variable before the scratch directory is removed, so later tests in the process do
  // not inherit a path that is gone.
  void TearDown() override { ::unsetenv("ZUR_KERNEL_CACHE"); }

  // Returns the object bytes for the link test. A compile error is recorded as a non-fatal failure
  // and yields an empty vector, because gtest's ASSERT macros cannot be used in a function that
  // returns a value. The other sources are still compiled, so one run reports every broken source.
  std::vector<std::uint8_t> compile(const std::string& source, const std::vector<std::string>& defines) {
    auto artifact = toolchain_.compile(device_dir() / source, source, defines);
    if (!artifact) {
      ADD_FAILURE() << source << ": " << artifact.error().message();
      return {};
    }
    auto summary = artifact->inspect();
    EXPECT_TRUE(summary) << source;
    auto bytes = zur_elf::read_file_bytes(artifact->object);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  // Declared before the toolchain, so it is destroyed after it.
  ScratchDir scratch_;
  zur_elf::Toolchain toolchain_ = zur_elf::Toolchain::from_sdk(sdk_dir());
};

TEST_F(DeviceSources, EveryPlanSourceCompilesToItsSymbols) {
  std::set<std::string> stems;
  for (const Compilation& c : plan()) {
    SCOPED_TRACE(c.source);
    // The set folds repeated sources together: gemm_f16_amp.S is compiled seven times but counts
    // once towards the 23.
    stems.insert(c.source);
    auto artifact = toolchain_.compile(device_dir() / c.source, c.source, c.defines);
    // Stops at the first source that does not compile, since its summary could not be read. The
    // trace above names the source.
    ASSERT_TRUE(artifact) << artifact.error().message();
    auto summary = artifact->inspect();
    ASSERT_TRUE(summary) << summary.error().message();
    for (const auto& symbol : c.symbols) {
      // Contains lets an object define more symbols than the plan lists.
      EXPECT_THAT(summary->defined_symbols, ::testing::Contains(symbol));
    }
  }
  EXPECT_EQ(stems.size(), 23u) << "every kernel source stem of the build plan";
}

// Links the same objects twice, first with zeros for the tile, program and staging values and then
// with those of one tile. Equal placement shows that a layout found by the sizing link also holds
// for real tiles.
TEST_F(DeviceSources, RuntimeAndKernelsLinkPerTile) {
  std::vector<std::vector<std::uint8_t>> objects{compile("static_runtime.S", {})};
  std::vector<std::string> retained = kRuntimeRoutines;
  for (const Compilation& c : plan()) {
    objects.push_back(compile(c.source, c.defines));
    // The one list serves as the linker's retained symbols and later as the names whose headers
    // are checked.
    retained.insert(retained.end(), c.symbols.begin(), c.symbols.end());
  }
  zur_elf::LinkOptions options;
  // The linker may place code only in these two ranges, 16360 and 147456 bytes long. The gap
  // between them contains the staging address 0x50180, the completion word at 0x58000 and the
  // worker stack base.
  options.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  options.entry = "tarnwick_static_start";
  options.retained_symbols = retained;
  options.relocation_base = 0x4C000;

  options.absolute_symbols = runtime_symbols(0, 0, 0);
  auto sizing = zur_elf::link(objects, options);
  ASSERT_TRUE(sizing) << sizing.error().message();
  // Only the absolute symbols change between the links. Objects, regions and retained names stay
  // the same, so any difference in layout would come from these values.
  options.absolute_symbols = runtime_symbols(1471, 0x60000, 0x50180);
  auto tile = zur_elf::link(objects, options);
  ASSERT_TRUE(tile) << tile.error().message();

  // Both links place the same code; only the per-tile values differ.
  EXPECT_EQ(sizing->segments, tile->segments);
  EXPECT_EQ(sizing->entry, tile->entry);
  EXPECT_EQ(tile->symbols.at("tarnwick_static_prng_seed"), 11776u);
  EXPECT_EQ(tile->symbols.at("tarnwick_static_worker_sync_context"), 11768u);
  // This symbol is neither supplied as an absolute value nor listed as retained, so it has to come
  // from the linked objects.
  EXPECT_TRUE(tile->symbols.contains("tarnwick_static_completed"));
  const ImageView view{*tile};
  const std::uint32_t start = tile->entry;
  // The first three words at the entry are the native-entry header, so the patched words begin at
  // offset 12. Where an address occupies only the low 20 bits of a word, the mask drops the upper
  // 12 bits. The words at 16 and 20 are compared whole.
  EXPECT_EQ(view.word(start + 12) & 0xFFFFF, 0x580E0u) << "worker stack base";
  EXPECT_EQ(view.word(start + 16), 11768u) << "worker sync context";
  EXPECT_EQ(view.word(start + 20), 11776u) << "PRNG seed";
  EXPECT_EQ(view.word(start + 24) & 0xFFFFF, 0x60000u) << "program address";
  // The sizing link was given program address 0, so the same field is 0 there. This shows that the
  // field follows the supplied symbol and is not fixed in the code.
  EXPECT_EQ(ImageView{*sizing}.word(start + 24) & 0xFFFFF, 0u);

  // Every retained routine and kernel starts with the native-entry header naming it.
  std::vector<std::string> entries = retained;
  entries.push_back("tarnwick_static_start");
  for (const auto& name : entries) {
    // Throws if the link dropped the symbol, which fails the test at once.
    const std::uint32_t address = tile->symbols.at(name);
    EXPECT_EQ(view.word(address), kNativeEntryMarker) << name;
    // The header is three words: the marker, the address of the routine's name and the address of
    // its source name. The two strings are found by following those addresses through the image.
    EXPECT_EQ(view.text(view.word(address + 4)), name);
    EXPECT_THAT(view.text(view.word(address + 8)), ::testing::AnyOf(::testing::EndsWith(".S"), ::testing::EndsWith(".wl"))) << name;
  }
  for (const auto& s : tile->segments) {
    // A segment must fit wholly inside one region. The end is exclusive, so a segment ending
    // exactly at 0x50000 is accepted.
    const bool low = s.address >= 0x4C018 && s.address + s.size <= 0x50000;
    const bool high = s.address >= 0x5C000 && s.address + s.size <= 0x80000;
    EXPECT_TRUE(low || high) << std::hex << s.address;
  }
}

}  // namespace
}  // namespace zur_sim::sdk
