// The positions component's operations over its books, driven on a context of its own.
#include <gtest/gtest.h>

#include "core/value.hpp"
#include "positions_rig.hpp"

using fg::Record;
using fg::Value;

namespace {

// ------------------------------------------------------------------ position margin

TEST(PositionsMargin, MarginOfThePositionBook) {
  fgtest::PositionsRig rig;
  // No positions and no lots: nothing is held.
  EXPECT_EQ(rig.positions->get_pos_margin(), Value(0.0));
  // The stored records as get_position() gives them; an int margin still sums to a float.
  rig.books().positions = Record{{Value("a"), Value(Record{{Value("margin"), Value(100.0)}})},
                                 {Value("b"), Value(Record{{Value("margin"), Value(50)}})}};
  EXPECT_EQ(rig.positions->get_pos_margin(), Value(150.0));
  EXPECT_TRUE(rig.positions->get_pos_margin().is_float());
  rig.books().positions = Record{};
  EXPECT_EQ(rig.positions->get_pos_margin(), Value(0.0));
}

}  // namespace
