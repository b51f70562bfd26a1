// A program lent to work beside its owner comes back to the owner whole,
// given back or at the end of the loan, and never while the work still
// holds it.
#include "zur-codegen/low/lent_program.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace low_lent_program_test {

namespace {

using zur_codegen::low::LentProgram;
using zur_codegen::low::LowProgram;

LowProgram program_of(std::size_t tiles) {
  LowProgram program;
  program.tiles.resize(tiles);
  program.load_time_initialization = true;
  return program;
}

TEST(LentProgram, ComesBackToItsOwnerGivenBackOrWhenTheLoanEnds) {
  for (const bool given_back : {true, false}) {
    LowProgram owner = program_of(3);
    {
      LentProgram lent(owner);
      EXPECT_TRUE(owner.tiles.empty()) << given_back;
      std::shared_ptr<const LowProgram> reader = lent.shared();
      EXPECT_EQ(reader->tiles.size(), 3u) << given_back;
      EXPECT_TRUE(reader->load_time_initialization) << given_back;
      reader.reset();
      if (given_back) {
        lent.give_back();
        EXPECT_EQ(owner.tiles.size(), 3u) << given_back;
      }
    }
    EXPECT_EQ(owner.tiles.size(), 3u) << given_back;
    EXPECT_TRUE(owner.load_time_initialization) << given_back;
  }
}

// Moving the program out from under work that still reads it would corrupt
// that work's view: a broken invariant, not a quiet copy.
TEST(LentProgram, IsNeverGivenBackWhileTheWorkStillHoldsIt) {
  EXPECT_DEATH(
      {
        LowProgram owner = program_of(2);
        LentProgram lent(owner);
        const std::shared_ptr<const LowProgram> kept = lent.shared();
        lent.give_back();
      },
      "given back only once nothing else holds it");
}

}  // namespace

}  // namespace low_lent_program_test
