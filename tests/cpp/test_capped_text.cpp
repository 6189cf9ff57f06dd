// Bounded request texts: cut at a character boundary with a marker of the full length.
#include <gtest/gtest.h>

#include <string>

#include "core/textforms.hpp"
#include "trader/common/capped_text.hpp"

TEST(CappedText, CutsAtACharacterBoundaryWithAMarker) {
  const std::string han = "报单";  // three bytes a character
  struct Row {
    std::string text;
    std::size_t cap;
    std::string kept;  // before the marker; the whole text when it fits
    bool cut;
  };
  const Row rows[] = {
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc", true},
      {"", 0, "", false},
      {han, 6, han, false},
      {han, 5, "报", true},  // the second character would be split: it goes whole
      {han, 4, "报", true},
      {han, 2, "", true},
      {std::string(10000, 'x'), 4096, std::string(4096, 'x'), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 20) + " cap " + std::to_string(r.cap));
    const std::string got = fg::capped_text(r.text, r.cap);
    if (!r.cut) {
      EXPECT_EQ(got, r.text);
      continue;
    }
    EXPECT_EQ(got, r.kept + "...(已截断,共" + std::to_string(r.text.size()) + "字节)");
  }
  const fg::Value big(fg::Record{{"k", fg::Value(std::string(20000, 'y'))}});
  EXPECT_LT(fg::capped_repr(big).size(), fg::kRequestTextCap + 64);
  EXPECT_EQ(fg::capped_repr(fg::Value(1)), "1");
}
