/*
 * Gathers the register values of a kernel call into a KernelCall. Both ways in fill an array
 * indexed by register number, one straight from the registers, the other through a worker's list
 * and signature; call_from then cuts that array into output, pointers and scalars.
 */
#include "zur-sim/device/natives/kernels/kernel_arguments.hpp"

#include <array>
#include <charconv>

#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

using RegisterFile = std::array<std::uint32_t, kLastArgumentRegister + 1>;

KernelCall call_from(const RegisterFile& r, std::size_t pointers, std::size_t scalars) {
  KernelCall call;
  call.output = r[kFirstArgumentRegister];
  std::size_t next = kFirstArgumentRegister + 1;
  // Scalars start right after the last pointer: two pointers and three scalars take r3 and r4,
  // then r5 to r7. Requests past r9 are dropped, which leaves the vectors shorter.
  for (std::size_t i = 0; i < pointers && next <= kLastArgumentRegister; ++i) call.pointers.push_back(r[next++]);
  for (std::size_t i = 0; i < scalars && next <= kLastArgumentRegister; ++i) call.scalars.push_back(r[next++]);
  return call;
}

}  // namespace

KernelCall fixed_register_call(const TileContext& context, std::size_t pointers, std::size_t scalars) {
  RegisterFile r{};
  for (std::uint8_t i = kFirstArgumentRegister; i <= kLastArgumentRegister; ++i) r[i] = read_register(context, i);
  return call_from(r, pointers, scalars);
}

std::optional<std::vector<std::uint8_t>> parse_worker_registers(std::string_view text) {
  std::vector<std::uint8_t> registers;
  // Every item is followed by a comma, except the last.
  for (bool more = !text.empty(); more;) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    more = comma != std::string_view::npos;
    // A trailing comma leaves one more, empty item, which fails the prefix test.
    text.remove_prefix(more ? comma + 1 : text.size());
    if (!item.starts_with("$m")) return std::nullopt;
    item.remove_prefix(2);
    unsigned value = 0;
    auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value, 10);
    if (item.empty() || error != std::errc() || end != item.data() + item.size()) return std::nullopt;
    // The range is tested before narrowing, since 258 would become 2 in a byte.
    if (value < kFirstArgumentRegister || value > kLastArgumentRegister) return std::nullopt;
    registers.push_back(static_cast<std::uint8_t>(value));
  }
  if (registers.empty()) return std::nullopt;
  return registers;
}

KernelCall worker_call(const TileContext& context, std::span<const std::uint8_t> listed,
                       std::span<const std::uint8_t> signature, std::size_t pointers, std::size_t scalars) {
  RegisterFile r{};
  for (std::size_t k = 0; k < signature.size() && k < listed.size(); ++k) {
    // With signature {3, 4, 2} and list {4, 3, 2}, slot 3 receives what r4 holds, so the first
    // pointer is the caller's second.
    r[signature[k]] = read_register(context, listed[k]);
  }
  return call_from(r, pointers, scalars);
}

}  // namespace zur_sim::device::natives::kernels
