// How a kernel call's values reach the kernel. Generated code calls every
// kernel with r2 the output, r3.. the operand pointers and then the scalar
// words. A worker wrapper compiled with a WORKER_ARGUMENTS list hands its
// worklet argument k from the k-th register of that list, and the worklet
// reads its arguments in the order of its own signature: a wrapper listing
// other registers than the signature expects feeds the worklet the wrong
// values, as it would on the device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zur-sim/device/tile.hpp"

namespace zur_sim::device::natives::kernels {

// The registers a kernel call may use: r2 and up to seven more.
inline constexpr std::uint8_t kFirstArgumentRegister = 2;
inline constexpr std::uint8_t kLastArgumentRegister = 9;

// A kernel call in the call form's terms.
struct KernelCall {
  std::uint32_t output = 0;
  std::vector<std::uint32_t> pointers;
  std::vector<std::uint32_t> scalars;
};

// The call as the fixed registers hold it.
KernelCall fixed_register_call(const TileContext& context, std::size_t pointers, std::size_t scalars);

// The registers of a WORKER_ARGUMENTS text ("$m3,$m4,$m2"), or nullopt for a
// malformed list or a register outside r2..r9.
std::optional<std::vector<std::uint8_t>> parse_worker_registers(std::string_view text);

// The call a worklet sees: its argument k comes from `listed[k]`, and its
// signature says that argument k is the value the call form passes in
// `signature[k]`. Fewer listed registers than the signature leave the rest 0.
KernelCall worker_call(const TileContext& context, std::span<const std::uint8_t> listed,
                       std::span<const std::uint8_t> signature, std::size_t pointers, std::size_t scalars);

}  // namespace zur_sim::device::natives::kernels
