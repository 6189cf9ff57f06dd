// Reading JSON into a Value: kinds and order kept, Python's non-finite words read, errors placed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/json_reading.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"

namespace {

using fg::List;
using fg::Record;
using fg::Value;

TEST(Json, LoadsKeepsKindsAndOrder) {
  Value v = fg::json_loads(
      R"( {"b": 1, "a": [2.0, -0, 1e2, NaN, -Infinity, "\ud83d\ude00\u00e9\/"], "b": true, "n": null,
           "big": 9223372036854775807, "neg": -9223372036854775808} )");
  const Record& r = v.as_map();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r.entries()[0].first, Value("b"));  // a repeated key keeps its first place, last value
  EXPECT_EQ(r.entries()[0].second.kind(), Value::Kind::Bool);
  const List& a = r.at(Value("a")).as_list();
  EXPECT_TRUE(a[0].is_float());
  EXPECT_TRUE(a[1].is_int());
  EXPECT_TRUE(a[2].is_float() && a[2].as_float() == 100.0);
  EXPECT_TRUE(std::isnan(a[3].as_float()));
  EXPECT_EQ(a[4].as_float(), -HUGE_VAL);
  EXPECT_EQ(a[5].as_str(), "😀é/");
  EXPECT_EQ(r.at(Value("big")).as_int(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r.at(Value("neg")).as_int(), std::numeric_limits<int64_t>::min());
}

// The place is given in the caller's text even after a non-finite word, which the reader spells
// anew before parsing; columns count code points.
TEST(Json, LoadsErrorsNameLineAndColumn) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "line 1 column 1 (char 0)"},
      {"[1,", "line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "line 1 column 6 (char 5)"},
      {"[1,2]x", "line 1 column 6 (char 5)"},
      {"{\"a\":1,}", "line 1 column 8 (char 7)"},
      {"\n\n  {\"中\": nul}", "line 3 column 12 (char 13)"},  // at the character not taken
      {"[NaN, -Infinity, Infinity,\n NaN x]", "line 2 column 6 (char 32)"},
      {"{\"k\": [1, 2],\n \"v\": [3 4]}", "line 2 column 10 (char 23)"},
  };
  for (const auto& [text, place] : cases) {
    try {
      fg::json_loads(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(std::string(": ") + place), std::string::npos) << text << " -> " << what;
      EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
    }
  }
}

TEST(Json, LoadsRefusesWhatAValueCannotHold) {
  const std::pair<std::string, const char*> cases[] = {
      {"[18446744073709551616]", "Integer out of 64-bit range"},
      {"[-9223372036854775809]", "Integer out of 64-bit range"},
      {"[9223372036854775808]", "Integer out of 64-bit range"},
      {std::string(2001, '['), "Nesting too deep"},
      {"\"\\ud800\"", "surrogate"},  // Python would keep a lone surrogate; a UTF-8 text cannot
      {"[1e400]", "number overflow"},  // Python reads inf; its json writes Infinity
  };
  for (const auto& [text, msg] : cases) {
    try {
      fg::json_loads(text);
      ADD_FAILURE() << text.substr(0, 40);
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(msg), std::string::npos) << e.what();
    }
  }
}

// A text's own "NaN" or "Infinity" stays a text.
TEST(Json, LoadsNonFiniteWordsOnlyOutsideTexts) {
  const Value v = fg::json_loads(R"(["NaN", "a\"NaN", {"Infinity": -Infinity}, Infinity])");
  const List& l = v.as_list();
  EXPECT_EQ(l[0].as_str(), "NaN");
  EXPECT_EQ(l[1].as_str(), "a\"NaN");
  EXPECT_EQ(l[2].as_map().at(Value("Infinity")).as_float(), -HUGE_VAL);
  EXPECT_EQ(l[3].as_float(), HUGE_VAL);
}

}  // namespace
