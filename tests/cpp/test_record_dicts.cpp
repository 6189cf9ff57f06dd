// Native records as dicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/record_dicts.hpp"
#include "test_depth.hpp"

namespace {

CThostFtdcDepthMarketDataField depth(const std::string& id) { return fgtest::full_depth(id); }

TEST(RecordDicts, UpperCaseMembersInNameOrderWithNativeKinds) {
  auto d = depth("ag2406");
  fg::Record r = fg::quote_dict(d);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r) keys.push_back(k.as_str());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "reserve1"), 0);
  EXPECT_EQ(keys.front(), "ActionDay");
  EXPECT_EQ(r.at(fg::Value("InstrumentID")), fg::Value("ag2406"));
  EXPECT_TRUE(r.at(fg::Value("Volume")).is_int());
  EXPECT_TRUE(r.at(fg::Value("LastPrice")).is_float());
  EXPECT_EQ(keys.size(), CThostFtdcDepthMarketDataField::record_info().upper_count);
}

}  // namespace
