// A program lent to work run beside its owner that only reads it (the kernel
// build beside placement, the offset scoring beside the final exchange
// lowering): shared instead of copied, since a device-size program is
// large, and moved back to its owner once that work has let go of it.
#pragma once

#include <memory>

#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::low {

class LentProgram {
 public:
  // Takes `owner`'s program, which stays moved-from until it comes back.
  explicit LentProgram(LowProgram& owner);
  LentProgram(const LentProgram&) = delete;
  LentProgram& operator=(const LentProgram&) = delete;
  // Gives the program back, unless `give_back` already has.
  ~LentProgram();

  // The program, for the work it is lent to.
  std::shared_ptr<const LowProgram> shared() const { return shared_; }

  // Moves the program back to its owner. The work it was lent to must have
  // let go of it (been taken or dropped): moving a program another thread
  // still reads would corrupt it, so that is checked.
  void give_back();

 private:
  LowProgram& owner_;
  std::shared_ptr<LowProgram> shared_;
};

}  // namespace zur_codegen::low
