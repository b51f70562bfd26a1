// Tile debug access through each tile's debug block: stop a context, execute
// debug instructions in it, put its scratch registers back and release it.
#include <fmt/format.h>

#include "zur-driver/device.hpp"

namespace zur_driver {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kTileCount = 5120;
constexpr std::uint32_t kMaxContext = 6;
// Applies to each stop request and each instruction on its own, so a read of many words is not
// held to 100 ms in total.
constexpr auto kDebugTimeout = 100ms;

// Debug block words.
constexpr std::uint32_t kStates = 0;
constexpr std::uint32_t kStopRequests = 1;
constexpr std::uint32_t kInstruction = 3;
constexpr std::uint32_t kContext = 4;
constexpr std::uint32_t kRelease = 6;
constexpr std::uint32_t kData = 7;
constexpr std::uint32_t kStatus = 8;
constexpr std::uint32_t kCommand = 9;
constexpr std::uint32_t kExchange0 = 10;
constexpr std::uint32_t kExchange1 = 11;

constexpr std::uint32_t kExecute = 6;
constexpr std::uint32_t kInstructionBusy = 0x8;

// Debug instructions.
constexpr std::uint32_t kCopyM0ToData = 0x43008070;
// The register index sits at bit 20: 0x43008070 + (1 << 20) gives this M1 form.
constexpr std::uint32_t kCopyM1ToData = 0x43108070;
constexpr std::uint32_t kLoadM0FromData = 0x41000070;
constexpr std::uint32_t kLoadM1FromData = 0x41010070;
constexpr std::uint32_t kLoadM0FromPc = 0x41000000;
constexpr std::uint32_t kLoadM0FromStatus = 0x41000001;
// M1 holds the address, so it has to be loaded first; the store below uses M1 the same way.
constexpr std::uint32_t kLoadM0FromMemory = 0x01F01000;
constexpr std::uint32_t kStoreM0ToMemory = 0x4F10F000;

constexpr std::uint32_t kLowestWord = 0x4C000;
constexpr std::uint32_t kHighestWord = 0xE7FFC;
constexpr std::uint64_t kMemoryEnd = 0xE8000;

std::uint32_t word_offset(std::uint32_t tile, std::uint32_t word) { return 0x30000 + tile * 0x40 + word * 4; }

std::expected<void, DriverError> check_tile(std::uint32_t tile, std::uint32_t word) {
  if (tile >= kTileCount) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", word_offset(tile, word))));
  }
  return {};
}

// Besides rejecting unknown contexts, the limit keeps the shifts by context and by 2 * context + 1
// within a 32-bit word.
std::expected<void, DriverError> check_context(std::uint32_t context) {
  if (context > kMaxContext) return std::unexpected(DriverError::invalid("tile context out of range"));
  return {};
}

bool valid_word_address(std::uint32_t address) {
  return address % 4 == 0 && address >= kLowestWord && address <= kHighestWord;
}

// Each context has two bits in the states word, and the upper one means stopped, so states 2 and 3
// both count. For context 2 it is bit 5: 0x20 >> 5 gives 1.
bool stopped(std::uint32_t states, std::uint32_t context) { return ((states >> (2 * context + 1)) & 1) != 0; }

}  // namespace

// Takes the context modulo 16 in place of a range check, so 22 reads the same pair as 6, bits 12
// and 13.
std::expected<std::uint32_t, DriverError> Device::tile_context_state(std::uint16_t tile, std::uint32_t context) const {
  if (auto r = check_tile(tile, kStates); !r) return std::unexpected(r.error());
  // The entry points take this lock once for their whole register sequence. Helpers such as
  // execute_tile_instruction and with_stopped_context do not lock and rely on the caller holding
  // it.
  std::lock_guard lock(*debug_mutex_);
  return (read_register(word_offset(tile, kStates)) >> (2 * (context % 16))) & 3;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, DriverError> Device::tile_exchange_state(
    std::uint16_t tile) const {
  if (auto r = check_tile(tile, kExchange0); !r) return std::unexpected(r.error());
  std::lock_guard lock(*debug_mutex_);
  std::uint32_t first = read_register(word_offset(tile, kExchange0));
  std::uint32_t second = read_register(word_offset(tile, kExchange1));
  return std::pair{first, second};
}

std::expected<TileExchangeReceiveError, DriverError> Device::tile_exchange_receive_error(std::uint16_t tile) const {
  if (auto r = check_tile(tile, kStates); !r) return std::unexpected(r.error());
  std::lock_guard lock(*debug_mutex_);
  // Bits 27 to 29 lie above the pairs of contexts 0 to 6: 0x28000000 >> 27 is 5, DataBreak. Three
  // bits cover the eight enumerators, so the cast yields a named value.
  return static_cast<TileExchangeReceiveError>((read_register(word_offset(tile, kStates)) >> 27) & 7);
}

// Writes the release bit without looking at the state first, so a context that was stopped runs
// again as a side effect.
std::expected<void, DriverError> Device::clear_tile_exception(std::uint16_t tile, std::uint32_t context) const {
  if (auto r = check_context(context); !r) return r;
  if (auto r = check_tile(tile, kRelease); !r) return r;
  std::lock_guard lock(*debug_mutex_);
  write_register(word_offset(tile, kRelease), 1u << context);
  return {};
}

// Runs one instruction in the context and waits for it to finish. The instruction word is written
// last, after the mode and the context it applies to. Results stay in the data word for the caller
// to fetch; the context must already be stopped or inactive.
std::expected<void, DriverError> Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                                                  std::uint32_t instruction) const {
  if (auto r = check_tile(tile, kCommand); !r) return r;
  write_register(word_offset(tile, kCommand), kExecute);
  write_register(word_offset(tile, kContext), context);
  write_register(word_offset(tile, kInstruction), instruction);
  auto deadline = clock_.now() + kDebugTimeout;
  for (;;) {
    std::uint32_t status = read_register(word_offset(tile, kStatus));
    // Busy is tested first, as the low three bits count only once it is clear: 0x5 is a finished
    // instruction that failed, 0xD is still running.
    if ((status & kInstructionBusy) == 0) {
      if ((status & 7) != 0) {
        return std::unexpected(DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
      }
      return {};
    }
    if (clock_.now() >= deadline) return std::unexpected(DriverError::timeout("TDI instruction"));
  }
}

// Returns the stop requests as they were before this call, which withdraw_stop needs both to write
// back and to tell whether the context had been asked to stop already.
std::expected<std::uint32_t, DriverError> Device::request_stop(std::uint16_t tile, std::uint32_t context) const {
  std::uint32_t requests = read_register(word_offset(tile, kStopRequests));
  write_register(word_offset(tile, kStopRequests), requests | (1u << context));
  auto deadline = clock_.now() + kDebugTimeout;
  for (;;) {
    if (stopped(read_register(word_offset(tile, kStates)), context)) return requests;
    // The stop request stays set: the context may still stop later.
    if (clock_.now() >= deadline) return std::unexpected(DriverError::timeout("stopping tile context"));
  }
}

// Undoes request_stop. With context 2 and saved requests 0 it writes 0 and then releases with 4;
// had the saved value held bit 2, that request would stay and no release would follow. The request
// goes first so that the context is not released while it is still asked to stop.
void Device::withdraw_stop(std::uint16_t tile, std::uint32_t context, std::uint32_t saved_requests) const {
  write_register(word_offset(tile, kStopRequests), saved_requests);
  if ((saved_requests & (1u << context)) == 0) write_register(word_offset(tile, kRelease), 1u << context);
}

// A context that is already stopped is used directly and stays stopped. Otherwise, and that
// includes an inactive one, act runs between request_stop and withdraw_stop, and does not run at
// all if the stop times out.
template <class T, class Act>
std::expected<T, DriverError> Device::with_stopped_context(std::uint16_t tile, std::uint32_t context,
                                                           Act&& act) const {
  if (stopped(read_register(word_offset(tile, kStates)), context)) return act();
  auto saved = request_stop(tile, context);
  if (!saved) return std::unexpected(saved.error());
  // Held until the stop is withdrawn, so an error from act does not leave the context stopped.
  std::expected<T, DriverError> result = act();
  withdraw_stop(tile, context, *saved);
  return result;
}

// M0 is the go-between: it is saved, loaded with the wanted value, copied to the data word and
// then loaded with its saved content. That takes four instructions.
std::expected<std::uint32_t, DriverError> Device::read_context_special(std::uint16_t tile, std::uint32_t context,
                                                                       std::uint32_t load_instruction) const {
  if (auto r = execute_tile_instruction(tile, context, kCopyM0ToData); !r) return std::unexpected(r.error());
  std::uint32_t saved_m0 = read_register(word_offset(tile, kData));
  if (auto r = execute_tile_instruction(tile, context, load_instruction); !r) return std::unexpected(r.error());
  if (auto r = execute_tile_instruction(tile, context, kCopyM0ToData); !r) return std::unexpected(r.error());
  std::uint32_t value = read_register(word_offset(tile, kData));
  write_register(word_offset(tile, kData), saved_m0);
  if (auto r = execute_tile_instruction(tile, context, kLoadM0FromData); !r) return std::unexpected(r.error());
  return value;
}

// For a context that was running, the call ends with a release, which also clears the exception on
// the tile: a second read then gives 0 where the first gave 0xD0. A context found stopped is not
// released.
std::expected<std::uint32_t, DriverError> Device::read_tile_context_status(std::uint16_t tile,
                                                                           std::uint32_t context) const {
  if (auto r = check_context(context); !r) return std::unexpected(r.error());
  if (auto r = check_tile(tile, kStopRequests); !r) return std::unexpected(r.error());
  std::lock_guard lock(*debug_mutex_);
  return with_stopped_context<std::uint32_t>(
      tile, context, [&] { return read_context_special(tile, context, kLoadM0FromStatus); });
}

std::expected<std::uint32_t, DriverError> Device::read_tile_program_counter(std::uint16_t tile,
                                                                            std::uint32_t context) const {
  if (auto r = check_context(context); !r) return std::unexpected(r.error());
  if (auto r = check_tile(tile, kStopRequests); !r) return std::unexpected(r.error());
  std::lock_guard lock(*debug_mutex_);
  return with_stopped_context<std::uint32_t>(tile, context,
                                             [&] { return read_context_special(tile, context, kLoadM0FromPc); });
}

std::expected<std::uint32_t, DriverError> Device::read_tile_m_register(std::uint16_t tile, std::uint32_t context,
                                                                       std::uint32_t reg) const {
  if (auto r = check_context(context); !r) return std::unexpected(r.error());
  if (auto r = check_tile(tile, kStopRequests); !r) return std::unexpected(r.error());
  std::lock_guard lock(*debug_mutex_);
  return with_stopped_context<std::uint32_t>(tile, context, [&]() -> std::expected<std::uint32_t, DriverError> {
    // Checked inside the callback, so the error comes after the stop, which is still withdrawn.
    // Index 16 would no longer fit the four bits from bit 20.
    if (reg > 15) return std::unexpected(DriverError::invalid("M register index out of range"));
    // For register 9 this is 0x43908070. The copy changes no M register, so nothing has to be put
    // back.
    if (auto r = execute_tile_instruction(tile, context, kCopyM0ToData | (reg << 20)); !r) {
      return std::unexpected(r.error());
    }
    return read_register(word_offset(tile, kData));
  });
}

// Passes the address through the data word into M1, loads the word into M0 and copies it out. Both
// registers are overwritten, so the caller must have saved them and must restore them, which lets
// a list read save only once.
std::expected<std::uint32_t, DriverError> Device::read_tile_word_without_save(std::uint16_t tile,
                                                                              std::uint32_t context,
                                                                              std::uint32_t address) const {
  write_register(word_offset(tile, kData), address);
  if (auto r = execute_tile_instruction(tile, context, kLoadM1FromData); !r) return std::unexpected(r.error());
  if (auto r = execute_tile_instruction(tile, context, kLoadM0FromMemory); !r) return std::unexpected(r.error());
  if (auto r = execute_tile_instruction(tile, context, kCopyM0ToData); !r) return std::unexpected(r.error());
  return read_register(word_offset(tile, kData));
}

// Both values travel through the one data word, so each write is followed by its own load before
// the next value goes in.
std::expected<void, DriverError> Device::restore_tile_m01(std::uint16_t tile, std::uint32_t context, std::uint32_t m0,
                                                          std::uint32_t m1) const {
  write_register(word_offset(tile, kData), m1);
  if (auto r = execute_tile_instruction(tile, context, kLoadM1FromData); !r) return r;
  write_register(word_offset(tile, kData), m0);
  return execute_tile_instruction(tile, context, kLoadM0FromData);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word_from_context(std::uint16_t tile,
                                                                              std::uint32_t context,
                                                                              std::uint32_t address) const {
  if (auto r = execute_tile_instruction(tile, context, kCopyM0ToData); !r) return std::unexpected(r.error());
  std::uint32_t m0 = read_register(word_offset(tile, kData));
  if (auto r = execute_tile_instruction(tile, context, kCopyM1ToData); !r) return std::unexpected(r.error());
  std::uint32_t m1 = read_register(word_offset(tile, kData));
  auto word = read_tile_word_without_save(tile, context, address);
  // Runs even if the read failed, so that M0 and M1 get put back; the read error is then the one
  // reported.
  auto restored = restore_tile_m01(tile, context, m0, m1);
  if (!word) return word;
  if (!restored) return std::unexpected(restored.error());
  return word;
}

std::expected<void, DriverError> Device::write_tile_word(std::uint16_t tile, std::uint32_t context,
                                                         std::uint32_t address, std::uint32_t value) const {
  if (auto r = execute_tile_instruction(tile, context, kCopyM0ToData); !r) return r;
  std::uint32_t m0 = read_register(word_offset(tile, kData));
  if (auto r = execute_tile_instruction(tile, context, kCopyM1ToData); !r) return r;
  std::uint32_t m1 = read_register(word_offset(tile, kData));
  write_register(word_offset(tile, kData), address);
  if (auto r = execute_tile_instruction(tile, context, kLoadM1FromData); !r) return r;
  write_register(word_offset(tile, kData), value);
  if (auto r = execute_tile_instruction(tile, context, kLoadM0FromData); !r) return r;
  if (auto r = execute_tile_instruction(tile, context, kStoreM0ToMemory); !r) return r;
  return restore_tile_m01(tile, context, m0, m1);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word(std::uint16_t tile, std::uint32_t address) const {
  if (auto r = check_tile(tile, kStopRequests); !r) return std::unexpected(r.error());
  if (!valid_word_address(address)) {
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  std::lock_guard lock(*debug_mutex_);
  return with_stopped_context<std::uint32_t>(tile, 0, [&] { return read_tile_word_from_context(tile, 0, address); });
}

// Accepts a running context as well: with_stopped_context then stops it for the write and releases
// it afterwards.
std::expected<void, DriverError> Device::write_tile_word_from_stopped_context(std::uint16_t tile,
                                                                              std::uint32_t context,
                                                                              std::uint32_t address,
                                                                              std::uint32_t value) const {
  if (auto r = check_context(context); !r) return r;
  if (auto r = check_tile(tile, kStopRequests); !r) return r;
  if (!valid_word_address(address)) return std::unexpected(DriverError::invalid("tile memory write address is invalid"));
  std::lock_guard lock(*debug_mutex_);
  return with_stopped_context<void>(tile, context, [&] { return write_tile_word(tile, context, address, value); });
}

// Reads in the order of the list, and an address listed twice is read twice. Context 0 is refused,
// and every address is checked before the tile is touched, so a bad entry costs no stop.
std::expected<std::vector<std::uint32_t>, DriverError> Device::read_tile_words_at_addresses_from_inactive_context(
    std::uint16_t tile, std::uint32_t context, std::span<const std::uint32_t> addresses) const {
  if (auto r = check_context(context); !r) return std::unexpected(r.error());
  if (context == 0) return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  for (std::uint32_t address : addresses) {
    if (!valid_word_address(address)) {
      return std::unexpected(DriverError::invalid("invalid tile memory address in diagnostic read"));
    }
  }
  if (auto r = check_tile(tile, kStopRequests); !r) return std::unexpected(r.error());
  std::lock_guard lock(*debug_mutex_);

  // Only a running context needs stopping; an inactive or stopped one is used as it is.
  std::uint32_t state = (read_register(word_offset(tile, kStates)) >> (2 * context)) & 3;
  // Set only if this call requested the stop, and so doubles as the mark that it has to be
  // withdrawn. with_stopped_context does not fit here, as it would stop an inactive context too.
  std::optional<std::uint32_t> saved_requests;
  if (state == 1) {
    auto saved = request_stop(tile, context);
    if (!saved) return std::unexpected(saved.error());
    saved_requests = *saved;
  }

  // Kept in a lambda so that its error returns still pass the withdrawal below. M0 and M1 are
  // saved once for the whole list: four words take 2 + 3 * 4 + 2 = 16 instructions.
  auto read_all = [&]() -> std::expected<std::vector<std::uint32_t>, DriverError> {
    if (auto r = execute_tile_instruction(tile, context, kCopyM0ToData); !r) return std::unexpected(r.error());
    std::uint32_t m0 = read_register(word_offset(tile, kData));
    if (auto r = execute_tile_instruction(tile, context, kCopyM1ToData); !r) return std::unexpected(r.error());
    std::uint32_t m1 = read_register(word_offset(tile, kData));
    std::vector<std::uint32_t> words;
    words.reserve(addresses.size());
    std::optional<DriverError> read_error;
    for (std::uint32_t address : addresses) {
      auto word = read_tile_word_without_save(tile, context, address);
      if (!word) {
        read_error = word.error();
        break;
      }
      words.push_back(*word);
    }
    auto restored = restore_tile_m01(tile, context, m0, m1);
    if (read_error) return std::unexpected(*read_error);
    if (!restored) return std::unexpected(restored.error());
    return words;
  };
  auto result = read_all();
  if (saved_requests) withdraw_stop(tile, context, *saved_requests);
  return result;
}

std::expected<std::vector<std::uint32_t>, DriverError> Device::read_tile_words_from_inactive_context(
    std::uint16_t tile, std::uint32_t context, std::uint32_t start, std::uint32_t count) const {
  if (auto r = check_context(context); !r) return std::unexpected(r.error());
  if (context == 0) return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  if (count > 0x3FFFFFFF) return std::unexpected(DriverError::invalid("tile diagnostic size overflow"));
  // Computed in 64 bits, so the sum cannot wrap: 0xFFFFFFF0 with 8 words gives 0x100000010 and is
  // rejected.
  std::uint64_t end = std::uint64_t{start} + 4 * std::uint64_t{count};
  if (end > 0xFFFFFFFF) return std::unexpected(DriverError::invalid("tile diagnostic range overflow"));
  // The end is exclusive, so 2 words from 0xE7FF8 end at 0xE8000 and pass, while 3 words end at
  // 0xE8004 and fail.
  if (start % 4 != 0 || start < kLowestWord || end > kMemoryEnd) {
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile memory range 0x{:x}..0x{:x}", start, end)));
  }
  std::vector<std::uint32_t> addresses(count);
  for (std::uint32_t i = 0; i < count; ++i) addresses[i] = start + 4 * i;
  return read_tile_words_at_addresses_from_inactive_context(tile, context, addresses);
}

}  // namespace zur_driver
