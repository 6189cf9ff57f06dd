#include <gtest/gtest.h>

#include <cmath>

#include "core/value.hpp"

using fg::Record;
using fg::Value;

TEST(Value, PythonEquality) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
}

TEST(Value, RecordKeepsPlaceOnReplace) {
  Record r;
  for (int i = 0; i < 20; ++i) r.set(Value("k" + std::to_string(i)), Value(i));
  r.set(Value("k3"), Value("x"));
  EXPECT_EQ(r.entries()[3].second, Value("x"));
  r.set(Value("new"), Value(1));
  EXPECT_EQ(r.entries().back().first, Value("new"));
  EXPECT_THROW(r.at(Value("missing")), fg::KeyError);
}
