/*
 * Puts the device's exchange buffers and control word into their load state on construction, and
 * undoes this in restore_all, which the destructor also calls. The control word is the one restore
 * value read from the device, so it is read before the masked word overwrites it.
 */
#include "zur-driver/exchange_buffer_guard.hpp"

namespace zur_driver {

ExchangeBufferGuard::ExchangeBufferGuard(const Device& device) : device_(device) {
  // The restore values are fixed constants, not what the device held.
  saved_a_.fill(EXCHANGE_BUFFER_GROUP_A_VALUE);
  saved_b_.fill(EXCHANGE_BUFFER_GROUP_B_VALUE);
  saved_control_ = device_.read_register(REG_CONTROL);
  for (std::uint32_t i = 0; i < 8; ++i) device_.write_register(exchange_buffer_a(i), EXCHANGE_BUFFER_OVERRIDE);
  for (std::uint32_t i = 0; i < 8; ++i) device_.write_register(exchange_buffer_b(i), EXCHANGE_BUFFER_OVERRIDE);
  device_.write_register(REG_CONTROL, saved_control_ & CONTROL_LOAD_MASK);
  (void)device_.read_register(REG_CONTROL);
}

void ExchangeBufferGuard::restore_all() const {
  for (std::uint32_t i = 0; i < 8; ++i) device_.write_register(exchange_buffer_a(i), saved_a_[i]);
  for (std::uint32_t i = 0; i < 8; ++i) device_.write_register(exchange_buffer_b(i), saved_b_[i]);
  // Goes last, so the cleared bits return only after all sixteen buffers are rewritten.
  device_.write_register(REG_CONTROL, saved_control_);
  (void)device_.read_register(REG_CONTROL);
}

}  // namespace zur_driver
