// What both live gateways check alike: the folder segments they refuse and the wiping of secrets.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "frame/gateway_common.hpp"

namespace {

// ------------------------------------------------------------------ folder segments

TEST(FolderSegments, RefusedAlikeByBothGateways) {
  struct Case {
    std::string seg;
    bool refused;
  };
  const Case cases[] = {
      {"9999", false},
      {"", false},           // an empty segment is skipped when folders are joined
      {"night.2", false},    // a dot inside a name is a name
      {"...", false},        // not a folder of its own: a name like any other
      {"用户一", false},
      {"..", true},
      {".", true},           // the same folder under another name: one gateway once took it
      {"a/b", true},
      {"a\\b", true},
      {std::string("a\0b", 3), true},
      {"a\nb", true},        // control characters make names no one can type or see
      {"\t", true},
      {"a\x1f", true},
      {"a\x7f", true},
  };
  for (const Case& c : cases) {
    if (c.refused)
      EXPECT_THROW(fg::check_segment("UserID", c.seg), std::invalid_argument) << c.seg;
    else
      EXPECT_NO_THROW(fg::check_segment("UserID", c.seg)) << c.seg;
    // The older call shape gives the same answer whatever its flag says.
    for (bool flag : {false, true}) {
      bool threw = false;
      try {
        fg::check_segment("UserID", c.seg, flag);
      } catch (const std::invalid_argument&) {
        threw = true;
      }
      EXPECT_EQ(threw, c.refused) << c.seg;
    }
  }
  try {
    fg::check_segment("s", "a/b");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("s may not hold a path separator"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'a/b'"), std::string::npos) << e.what();
  }
}

// ------------------------------------------------------------------ secrets

TEST(Secrets, WipeZeroesTheWholeBuffer) {
  for (std::size_t n : {std::size_t(5), std::size_t(40)}) {  // in the string itself, and on the heap
    std::string secret(n, 'S');
    secret.resize(n / 2);  // the bytes past the end are the old value's
    const char* buffer = secret.data();
    const std::size_t capacity = secret.capacity();
    fg::wipe_secret(secret);
    EXPECT_TRUE(secret.empty());
    ASSERT_EQ(secret.data(), buffer);  // wiped in place, not moved away
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  }
}

}  // namespace
