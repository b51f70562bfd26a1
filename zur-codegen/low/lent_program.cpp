/*
 * Moves the owner's program into a shared allocation and later back into the same object, which
 * must therefore outlive the loan.
 */
#include "zur-codegen/low/lent_program.hpp"

#include <utility>

#include "zur-common/error.hpp"

namespace zur_codegen::low {

LentProgram::LentProgram(LowProgram& owner) : owner_(owner), shared_(std::make_shared<LowProgram>(std::move(owner))) {}

LentProgram::~LentProgram() {
  if (shared_) give_back();
}

void LentProgram::give_back() {
  ZUR_ASSERT(shared_ != nullptr, "a lent program is given back once");
  ZUR_ASSERT(shared_.use_count() == 1, "a lent program is given back only once nothing else holds it");
  owner_ = std::move(*shared_);
  // The null pointer tells the destructor that nothing is left to return.
  shared_.reset();
}

}  // namespace zur_codegen::low
