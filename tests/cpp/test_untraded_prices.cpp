// The blanking of untraded depth prices, on a depth record and on a quote dict.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "frame/record_dicts.hpp"
#include "frame/untraded_prices.hpp"
#include "test_depth.hpp"

namespace {

using fgtest::full_depth;

// True only for a float holding NaN, so a blanked field must come back as a float NaN, never as
// None or text.
bool is_nan(const fg::Value& v) { return v.is_float() && std::isnan(v.as_float()); }

// The "full book" case expects nothing blanked, so full_depth must give a record where no volume
// that volume_zero checks is zero.
CThostFtdcDepthMarketDataField depth(const std::string& id) { return full_depth(id); }

// The blanking on a record and on a quote dict agree, field by field.
TEST(UntradedPrices, RecordAndDictAgree) {
  struct Case {
    const char* name;
    std::function<void(CThostFtdcDepthMarketDataField&)> set;
    std::vector<std::string> nan_keys;
  };
  // The fields blanked when Volume is 0. Depth prices are left alone as long as their own level
  // volumes are nonzero.
  const std::vector<std::string> no_trade = {"LastPrice",  "AveragePrice", "OpenPrice", "ClosePrice",
                                             "HighestPrice", "LowestPrice", "Turnover"};
  // Each case lists the keys expected to be NaN, and every other key must keep its value. In "ask2
  // 0, bid2 5" only AskPrice2 goes, so each price follows its own side's volume at that level.
  const Case cases[] = {
      {"full book", [](auto&) {}, {}},
      {"volume 0", [](auto& d) { d.Volume = 0; }, no_trade},
      {"ask2 0, bid2 5", [](auto& d) { d.AskVolume2 = 0; d.BidVolume2 = 5; }, {"AskPrice2"}},
      {"bid1 0 and ask5 0", [](auto& d) { d.BidVolume1 = 0; d.AskVolume5 = 0; },
       {"BidPrice1", "AskPrice5"}},
      {"empty book", [](auto& d) {
         d.Volume = 0;
         d.BidVolume1 = d.BidVolume2 = d.BidVolume3 = d.BidVolume4 = d.BidVolume5 = 0;
         d.AskVolume1 = d.AskVolume2 = d.AskVolume3 = d.AskVolume4 = d.AskVolume5 = 0;
       },
       {"LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice",
        "Turnover", "BidPrice1", "AskPrice1", "BidPrice2", "AskPrice2", "BidPrice3", "AskPrice3",
        "BidPrice4", "AskPrice4", "BidPrice5", "AskPrice5"}},
  };
  // The dict is blanked from a copy taken before the record itself is blanked, so both paths start
  // from the same values. Comparing entries by position assumes quote_dict gives one key order for
  // both.
  for (const Case& c : cases) {
    auto d = depth("rb2405");
    c.set(d);
    fg::Record before = fg::quote_dict(d);
    fg::Record as_dict = before;
    fg::volume_zero(as_dict);
    fg::volume_zero(d);
    fg::Record as_record = fg::quote_dict(d);
    ASSERT_EQ(as_dict.size(), as_record.size()) << c.name;
    for (size_t i = 0; i < as_dict.size(); ++i) {
      const auto& [k, v] = as_dict.entries()[i];
      const fg::Value& w = as_record.entries()[i].second;
      const bool want_nan =
          std::find(c.nan_keys.begin(), c.nan_keys.end(), k.as_str()) != c.nan_keys.end();
      EXPECT_EQ(is_nan(v), want_nan) << c.name << ": " << k.as_str();
      EXPECT_EQ(is_nan(w), want_nan) << c.name << ": " << k.as_str();
      if (!want_nan) {
        EXPECT_EQ(v, before.at(k)) << c.name << ": " << k.as_str() << " unchanged";
        EXPECT_EQ(w, before.at(k)) << c.name << ": " << k.as_str() << " unchanged";
      }
    }
  }
}

// A float 0.0 Volume counts as zero, and so does False in AskVolume3. The text "0" in BidVolume3
// does not, so BidPrice3 keeps its price. Volume itself is never blanked.
TEST(UntradedPrices, DictUsesNumericZeroAndNeedsTheKeys) {
  fg::Record q = fg::quote_dict(depth("rb2405"));
  q.set(fg::Value("Volume"), fg::Value(0.0));
  q.set(fg::Value("AskVolume3"), fg::Value(false));
  q.set(fg::Value("BidVolume3"), fg::Value("0"));  // a text is not a number
  fg::volume_zero(q);
  EXPECT_TRUE(is_nan(q.at(fg::Value("LastPrice"))));
  EXPECT_TRUE(is_nan(q.at(fg::Value("AskPrice3"))));
  EXPECT_FALSE(is_nan(q.at(fg::Value("BidPrice3"))));
  EXPECT_EQ(q.at(fg::Value("Volume")), fg::Value(0.0));
  // A dict missing the volume keys makes volume_zero raise KeyError rather than skip those fields.
  fg::Record missing;
  missing.set(fg::Value("LastPrice"), fg::Value(1.0));
  EXPECT_THROW(fg::volume_zero(missing), fg::KeyError);
}

}  // namespace
