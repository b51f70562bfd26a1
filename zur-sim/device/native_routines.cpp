/*
 * Runs a tile's native entry as one step on its registers and memory instead of word by word.
 * run_native_entry reads the entry's name, finds its Routine, checks the entry's words against the
 * body listed there and only then calls the handler with a Call. Handlers take their operands from
 * the supervisor's registers and normally leave through finish, which charges cycles and moves the
 * program counter to a link register; start and complete set the tile's run state instead. A Call
 * helper that returns false or nullopt has already raised the fault, so the handler just returns.
 * Names outside the table are tried as kernels.
 */
#include "zur-sim/device/native_routines.hpp"

#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "zur-sim/device/host_link/host_link.hpp"
#include "zur-sim/device/native_code.hpp"
#include "zur-sim/device/natives/kernels/kernel_dispatch.hpp"

namespace zur_sim::device {
namespace {

using zur_driver::TileException;

// The table form of the halfword copy: the word at the return address is the
// first source address, whose top byte is 0; an instruction word never has one.
constexpr std::uint32_t kTableFormTopByte = 0x00;

// Return registers of the call forms.
constexpr std::uint8_t kLinkWorkerBarrier = 7;
// The repeat call depends on this register being distinct from r10: it overwrites r10 to call the
// host program while its own return address waits in r9.
constexpr std::uint8_t kLinkRoutine = 9;
constexpr std::uint8_t kLinkCall = 10;

// The arguments of one run, held mostly by reference, so a Call must not outlive the tile and
// settings it was built from. Its methods are const but still change the tile, since constness
// does not reach through the references.
struct Call {
  Tile& tile;
  std::uint16_t index;
  std::uint32_t entry;
  const ExecutionSettings& settings;

  TileContext& context() const { return tile.supervisor(); }
  std::uint32_t r(std::uint8_t n) const { return read_register(context(), n); }

  void fault(TileException exception, std::string reason) const {
    raise_tile_fault(tile, index, exception, entry, std::move(reason));
  }
  // Reported at the entry's address, not at the address that was accessed, because the whole
  // routine counts as one step.
  void memory_fault() const { fault(TileException::InvalidMemoryAddress, "runtime routine memory access outside tile memory"); }

  // Charges the cycles before it checks the target, so a bad return still costs the routine's
  // time. A target has to be word aligned and below kTargetLimit; 0x1002, for instance, leaves a
  // remainder of 2 and faults.
  void finish(std::uint64_t cycles, std::uint8_t link) const {
    tile.cycles += cycles;
    std::uint32_t target = r(link);
    if (target % 4 != 0 || target >= kTargetLimit) {
      fault(TileException::InvalidProgramCounter, "runtime routine returns to an invalid address");
      return;
    }
    context().program_counter = target;
  }

  // The low 20 bits of the relocated setzi at `offset` of the entry.
  std::optional<std::uint32_t> relocated_setzi(std::uint32_t offset) const {
    // The immediate is read from SRAM on each run because relocation decides it; the body check
    // accepts any immediate there.
    auto word = tile.memory.load32(entry + offset);
    if (!word || decode(*word).family != Family::Setzi) {
      fault(TileException::InvalidInstruction, "runtime entry lacks its relocated word");
      return std::nullopt;
    }
    return decode(*word).value;
  }

  // Copies `bytes` bytes in units of `unit` (both addresses aligned to it).
  bool copy(std::uint64_t source, std::uint64_t destination, std::uint64_t bytes, std::uint32_t unit) const {
    // Succeeds before any address is checked, so an empty copy may carry arbitrary pointers.
    if (bytes == 0) return true;
    // The 64-bit addresses are compared with the 32-bit limit before they are narrowed;
    // 0x100000010 would otherwise become 0x10 and could pass as a valid address.
    if (source % unit != 0 || destination % unit != 0 || source > 0xFFFFFFFF || destination > 0xFFFFFFFF ||
        bytes > 0xFFFFFFFF || !TileMemory::contains(static_cast<std::uint32_t>(source), static_cast<std::uint32_t>(bytes)) ||
        !TileMemory::contains(static_cast<std::uint32_t>(destination), static_cast<std::uint32_t>(bytes))) {
      memory_fault();
      return false;
    }
    // The whole source is read before anything is written, so overlapping ranges behave like a
    // move and the destination gets the original bytes.
    std::vector<std::uint8_t> buffer(bytes);
    tile.memory.read(static_cast<std::uint32_t>(source), buffer);
    tile.memory.write(static_cast<std::uint32_t>(destination), buffer);
    return true;
  }

  // Takes 64 bits so that a base plus an offset cannot wrap: 0xFFFFFFFC + 4 arrives as 0x100000000
  // and faults instead of reading address 0.
  std::optional<std::uint32_t> load(std::uint64_t address) const {
    if (address > 0xFFFFFFFF) {
      memory_fault();
      return std::nullopt;
    }
    auto word = tile.memory.load32(static_cast<std::uint32_t>(address));
    if (!word) memory_fault();
    return word;
  }
  bool store(std::uint64_t address, std::uint32_t value) const {
    if (address > 0xFFFFFFFF || !tile.memory.store32(static_cast<std::uint32_t>(address), value)) {
      memory_fault();
      return false;
    }
    return true;
  }
};

// Reads both relocated words before it changes cycles, r11 or the program counter, so an entry
// lacking one of them is never half started.
void start(const Call& c) {
  auto stack = c.relocated_setzi(kStartStackSetzi);
  if (!stack) return;
  auto program = c.relocated_setzi(kStartProgramSetzi);
  if (!program) return;
  c.tile.cycles += kNativeStepCycles;
  // For the stack base 0x580E0 this gives 0x586E0.
  write_register(c.context(), 11, *stack + kWorkerStackBytes);
  // The jump to the program follows the initial barrier.
  c.context().program_counter = *program;
  c.tile.run = TileRun::InitialBarrier;
  // Taken after the step cost is added, so the arrival includes this routine's own cycles.
  c.tile.arrival_cycle = c.tile.cycles;
}

// Stores 1 to the completion word before choosing between the two completed forms, so both leave
// the word set. If the setzi or the store fails, neither form is entered.
void complete(const Call& c) {
  auto completion = c.relocated_setzi(kCompleteCompletionSetzi);
  if (!completion || !c.store(*completion, 1)) return;
  c.tile.cycles += kNativeStepCycles;
  TileContext& context = c.context();
  if (c.settings.completion_label) {
    // The other completed form: stopped at the label with an invalid program counter.
    context.state = 3;
    context.resume_state = 1;
    // The context rests on the label itself, the address a tile spinning in the entry's final jump
    // would show.
    context.program_counter = c.entry + kCompletedLabel;
    // Replaces bits 4 to 7 of the status with the exception code and keeps the other bits.
    context.status = (context.status & ~0xF0u) |
                     (static_cast<std::uint32_t>(TileException::InvalidProgramCounter) << 4);
    c.tile.run = TileRun::Stopped;
    return;
  }
  context.state = 0;
  c.tile.run = TileRun::Done;
}

// Waits for nothing: it charges one step and returns through r7.
void worker_barrier(const Call& c) { c.finish(kNativeStepCycles, kLinkWorkerBarrier); }

// Stores r5 words: the k-th value of the table at r4 goes to r2 plus the k-th offset of the table
// at r3. With r2 = 0x50000 and an offset of 8 the value lands at 0x50008. Pairs are applied in
// order, so a repeated offset keeps its last value, and a fault leaves the earlier stores in
// place.
void patch_row(const Call& c) {
  const std::uint32_t count = c.r(5);
  for (std::uint64_t k = 0; k < count; ++k) {
    auto offset = c.load(std::uint64_t{c.r(3)} + 4 * k);
    if (!offset) return;
    auto value = c.load(std::uint64_t{c.r(4)} + 4 * k);
    if (!value || !c.store(std::uint64_t{c.r(2)} + *offset, *value)) return;
  }
  c.finish(patch_cycles(count), kLinkRoutine);
}

// The repeat's iteration: its count minus the remaining iterations.
std::uint32_t repeat_iteration(const Call& c) { return c.r(5) - c.r(4); }

// Each of the r3 records at r2 is 8 bytes, a target address and a table address, and the table's
// slot for the current iteration is stored to the target. With r5 = 10 and r4 = 7 the iteration is
// 3, so the value is read at table + 12.
void patch_repeat_tables(const Call& c) {
  const std::uint32_t count = c.r(3), iteration = repeat_iteration(c);
  for (std::uint64_t k = 0; k < count; ++k) {
    auto word = c.load(std::uint64_t{c.r(2)} + 8 * k);
    if (!word) return;
    auto table = c.load(std::uint64_t{c.r(2)} + 8 * k + 4);
    if (!table) return;
    auto value = c.load(std::uint64_t{*table} + 4 * std::uint64_t{iteration});
    if (!value || !c.store(*word, *value)) return;
  }
  c.finish(patch_cycles(count), kLinkRoutine);
}

// Each of the r3 records at r2 is 12 bytes: target address, first value and step. The product and
// sum wrap at 32 bits, which lets a step count down: first 100 with step 0xFFFFFFFC gives 88 at
// iteration 3.
void patch_repeat_arithmetic(const Call& c) {
  const std::uint32_t count = c.r(3), iteration = repeat_iteration(c);
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint64_t at = std::uint64_t{c.r(2)} + 12 * k;
    auto word = c.load(at);
    if (!word) return;
    auto first = c.load(at + 4);
    if (!first) return;
    auto step = c.load(at + 8);
    if (!step || !c.store(*word, *first + iteration * *step)) return;
  }
  c.finish(patch_cycles(count), kLinkRoutine);
}

// Calls the host program r3 r2 times: every call returns to this entry, which
// counts r2 down and returns through r9 once it is 0.
void repeat_call(const Call& c) {
  // Host phases begin at the session barrier, idle ones included.
  if (host_link::join_session_barrier(c.tile)) return;
  TileContext& context = c.context();
  if (c.r(2) == 0) {
    c.finish(kNativeStepCycles, kLinkRoutine);
    return;
  }
  // Counted down before the jump because the registers are the loop's only state. With r2 = 3 the
  // host program is called three times, and the fourth arrival here finds 0.
  write_register(context, 2, c.r(2) - 1);
  // Makes the host program return to this entry. r2, r3 and r9 therefore have to come through the
  // host program unchanged.
  write_register(context, kLinkCall, c.entry);
  // finish jumps through a register, so the host program's address goes into r0 and gets the same
  // alignment and range check as a return address.
  write_register(context, 0, c.r(3));
  c.finish(kNativeStepCycles, 0);
}

// Stores the low 32 bits of the cycle count as it stood on arrival; the cost of sampling is added
// afterwards and is not part of the sample.
void sample_cycle(const Call& c) {
  if (!c.store(c.r(2), static_cast<std::uint32_t>(c.tile.cycles))) return;
  c.finish(kSampleCycleCycles, kLinkCall);
}

// Loads the word at r10 first, so a return address outside tile memory faults before any data
// moves. A nonzero top byte means r4 halfwords go from r3 to r2; a zero top byte means r4 counts
// the address pairs that follow the call.
void copy_u16(const Call& c) {
  auto next = c.load(c.r(kLinkCall));
  if (!next) return;
  if (*next >> 24 != kTableFormTopByte) {
    if (!c.copy(c.r(3), c.r(2), 2 * std::uint64_t{c.r(4)}, 2)) return;
    c.finish(contiguous_copy_cycles(2 * std::uint64_t{c.r(4)}), kLinkCall);
    return;
  }
  const std::uint32_t pairs = c.r(4), table = c.r(kLinkCall);
  // Pairs are copied in order, so a later pair can read a halfword that an earlier one wrote.
  for (std::uint64_t k = 0; k < pairs; ++k) {
    auto source = c.load(std::uint64_t{table} + 8 * k);
    if (!source) return;
    auto destination = c.load(std::uint64_t{table} + 8 * k + 4);
    if (!destination || !c.copy(*source, *destination, 2, 2)) return;
  }
  // Returning to r10 unchanged would execute the pairs as instructions. With 3 pairs at 0x4C010
  // the tile resumes at 0x4C028.
  std::uint64_t after = std::uint64_t{table} + 8 * std::uint64_t{pairs};
  if (after > 0xFFFFFFFF) {
    c.memory_fault();
    return;
  }
  // Execution continues behind the pairs.
  write_register(c.context(), kLinkCall, static_cast<std::uint32_t>(after));
  c.finish(pairs * contiguous_copy_cycles(2), kLinkCall);
}

void copy_u32(const Call& c) {
  std::uint64_t bytes = 4 * std::uint64_t{c.r(4)};
  if (c.copy(c.r(3), c.r(2), bytes, 4)) c.finish(contiguous_copy_cycles(bytes), kLinkCall);
}

// The length is split over two registers, r4 blocks of 48 bytes and r5 of 8 bytes: r4 = 2 and r5 =
// 3 copy 120 bytes.
void copy_u64(const Call& c) {
  std::uint64_t bytes = 48 * std::uint64_t{c.r(4)} + 8 * std::uint64_t{c.r(5)};
  if (c.copy(c.r(3), c.r(2), bytes, 8)) c.finish(contiguous_copy_cycles(bytes), kLinkCall);
}

// Copies r5 rows of r4 units; r6 and r7 are the byte distances between row starts in source and
// destination. The distances are unsigned and summed in 64 bits, so rows only move upward. Each
// row is buffered on its own, so with overlapping areas a row may read what an earlier row wrote.
void copy_strided(const Call& c, std::uint32_t unit) {
  const std::uint64_t row_bytes = unit * std::uint64_t{c.r(4)}, rows = c.r(5);
  for (std::uint64_t row = 0; row < rows; ++row) {
    if (!c.copy(c.r(3) + row * c.r(6), c.r(2) + row * c.r(7), row_bytes, unit)) return;
  }
  c.finish(strided_copy_cycles(rows, row_bytes), kLinkCall);
}

// Uses the 48 and 8 byte split of copy_u64, here in r3 and r4. The range is checked before the
// buffer is allocated, since the registers could ask for far more than a tile holds. Unlike the
// copies, a misaligned start faults even when the length is 0.
void fill_zero_u64(const Call& c) {
  std::uint64_t bytes = 48 * std::uint64_t{c.r(3)} + 8 * std::uint64_t{c.r(4)};
  const std::uint64_t start = c.r(2);
  if (start % 8 != 0 || start + bytes > 0xFFFFFFFF ||
      (bytes > 0 && !TileMemory::contains(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(bytes)))) {
    c.memory_fault();
    return;
  }
  std::vector<std::uint8_t> zeros(bytes, 0);
  c.tile.memory.write(static_cast<std::uint32_t>(start), zeros);
  c.finish(fill_zero_cycles(bytes), kLinkCall);
}

// Compares r5 words at r3 (received) with those at r4 (expected); a difference
// stops the tile, which then never completes.
void assert_equal_u32(const Call& c) {
  // Zero words count as equal. The comparison cycles are charged only when all words match.
  const std::uint32_t words = c.r(5);
  for (std::uint64_t k = 0; k < words; ++k) {
    auto received = c.load(std::uint64_t{c.r(3)} + 4 * k);
    if (!received) return;
    auto expected = c.load(std::uint64_t{c.r(4)} + 4 * k);
    if (!expected) return;
    if (*received != *expected) {
      c.fault(TileException::DataBreak, "compared words differ");
      return;
    }
  }
  c.finish(compare_words_cycles(words), kLinkCall);
}

void worker_delay(const Call& c) { c.finish(kWorkerDelayIterationCycles * std::uint64_t{c.r(4)}, kLinkCall); }

// A runtime routine: what the device runs for it, and the words the stand-in
// compiler emits for it (device/static_runtime.S), which the run stands for.
struct Routine {
  // A plain function pointer, so a handler that needs further arguments is wrapped in a
  // captureless lambda, as the strided copies are.
  void (*run)(const Call&);
  NativeCode body;
};

NativeCode words(std::initializer_list<std::vector<CodeWord>> parts) {
  NativeCode out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The body of routines whose entry holds only a return word behind its header; their whole effect
// comes from the handler.
const NativeCode& returning() {
  static const NativeCode body{code::return_word()};
  return body;
}

// Byte offsets of the labels of the repeat call: its loop, and the return behind it.
constexpr std::uint32_t kRepeatLoop = 12;
// Counted from the start of the entry: the branch is at 12, the call at 16 and the jump's two
// words at 20 and 24, so the return stands at 28.
constexpr std::uint32_t kRepeatDone = 28;

// The word order in each body must agree with the offsets the handlers read. In the start routine
// the setzi is at 12, the data words at 16 and 20, and the jump begins at 24, which is
// kStartProgramSetzi. The completion's jump begins at 16, which is also its target, so those words
// loop on themselves.
const std::unordered_map<std::string_view, Routine>& routines() {
  static const std::unordered_map<std::string_view, Routine> table{
      {"tarnwick_static_start", {start, words({{code::setzi(11), code::data(), code::data()}, code::jump()})}},
      {"tarnwick_static_complete",
       {complete, words({{code::setzi(8)}, code::jump_to_label(kCompletedLabel)})}},
      {"tarnwick_static_worker_barrier", {worker_barrier, {code::data(), code::return_word()}}},
      {"tarnwick_static_patch_row", {patch_row, returning()}},
      {"static_patch_repeat_tables", {patch_repeat_tables, returning()}},
      {"static_patch_repeat_arithmetic", {patch_repeat_arithmetic, returning()}},
      {"tarnwick_static_repeat_call",
       {repeat_call, words({{code::label_branch(kRepeatDone), code::call("tarnwick_static_host_run")},
                            code::jump_to_label(kRepeatLoop),
                            {code::return_word()}})}},
      {"tarnwick_static_sample_cycle", {sample_cycle, returning()}},
      {"static_copy_u16", {copy_u16, returning()}},
      {"static_copy_u32", {copy_u32, returning()}},
      {"copy_u64", {copy_u64, returning()}},
      {"copy_strided_u32", {[](const Call& c) { copy_strided(c, 4); }, returning()}},
      {"copy_strided_u64", {[](const Call& c) { copy_strided(c, 8); }, returning()}},
      {"fill_zero_u64", {fill_zero_u64, returning()}},
      {"static_assert_equal_u32", {assert_equal_u32, {code::setzi(8), code::return_word()}}},
      {"static_worker_delay", {worker_delay, returning()}},
      {"tarnwick_static_host_run",
       {[](const Call& c) { host_link::host_run(c.tile, c.index, c.entry, c.settings); },
        {code::setzi(2), code::call("tarnwick_static_worker_barrier"), code::return_word()}}},
  };
  return table;
}

// The body of the runtime routine at `entry`, for the calls between routines.
std::optional<NativeCode> routine_body(const TileMemory&, std::uint32_t, std::string_view name) {
  // The body depends on the name alone; the other parameters are there to match BodyOf.
  auto routine = routines().find(name);
  if (routine == routines().end()) return std::nullopt;
  return routine->second.body;
}

}  // namespace

void run_native_entry(Tile& tile, std::uint16_t index, std::uint32_t entry, const ExecutionSettings& settings) {
  auto name = native_name_at(tile.memory, entry);
  auto routine = name ? routines().find(*name) : routines().end();
  if (routine == routines().end()) {
    // Not a runtime routine: a kernel entry runs its kernel.
    if (natives::kernels::run_kernel_entry(tile, index, entry)) return;
    raise_tile_fault(tile, index, TileException::InvalidInstruction, entry,
                     name ? fmt::format("native entry {} does not run on this device", *name)
                          : std::string("native entry without a name"));
    return;
  }
  // The routine runs natively only as the words it stands for.
  if (auto fault = check_native_code(tile.memory, entry, *name, routine->second.body, routine_body)) {
    raise_tile_fault(tile, index, fault->exception, fault->address, std::move(fault->reason));
    return;
  }
  routine->second.run(Call{tile, index, entry, settings});
}

}  // namespace zur_sim::device
