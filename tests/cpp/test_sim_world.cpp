// The simulated front's world file: what a lot keeps of the file and what the front computes
// for it only when the file leaves it out.
#include <gtest/gtest.h>

#include <string>

#include "platform/ctp/ctp_fields.hpp"
#include "platform/simfront/sim_world.hpp"

namespace {

// One DCE future and its combination; the lots are given as `details`.
std::string world(const std::string& details) {
  return R"({"trading_day": "20261214",
    "front": {"AppID": "a", "AuthCode": "c"},
    "investor": {"InvestorID": "100001", "users": [{"UserID": "100001", "Password": "p"}]},
    "instruments": [
      {"InstrumentID": "m2705", "ExchangeID": "DCE", "ProductID": "m", "ProductClass": "1",
       "VolumeMultiple": 10, "PriceTick": 1.0, "LongMarginRatio": 0.07, "ShortMarginRatio": 0.07}],
    "quotes": {"m2705": {"PreSettlementPrice": 3000.0}},
    "margin_rates": [{"InvestorRange": "1", "InstrumentID": "m", "HedgeFlag": "1",
      "LongMarginRatioByMoney": 0.1, "ShortMarginRatioByMoney": 0.1}],
    "position_details": [)" +
         details + "]}";
}

const char* const kBare =
    R"({"InstrumentID": "m2705", "Direction": "0", "OpenDate": "20261211", "TradeID": "1", "Volume": 2,
        "OpenPrice": 2990.0, "TradeType": "0"})";

TEST(SimWorld, LotFiguresTheFileGivesAreKept) {
  struct Case {
    const char* why;
    const char* trade_type;
  };
  for (const Case& c : {Case{"ordinary lot", "0"}, Case{"combination lot", "4"}}) {
    SCOPED_TRACE(c.why);
    const fgsim::SimWorld w = fgsim::load_world_text(world(
        std::string(R"({"InstrumentID": "m2705", "Direction": "0", "OpenDate": "20261211", "TradeID": "1",
        "Volume": 2, "TimeFirstVolume": 5, "OpenPrice": 2990.0, "TradeType": ")") +
        c.trade_type +
        R"(", "LastSettlementPrice": 0.0, "Margin": 123.5, "ExchMargin": 0.0,
        "PositionProfitByDate": 40.0, "PositionProfitByTrade": -7.5})"));
    ASSERT_EQ(w.details.size(), 1u);
    const auto& d = w.details[0];
    // 0 is a figure too: given, it stays.
    EXPECT_EQ(d.TimeFirstVolume, 5);
    EXPECT_EQ(d.LastSettlementPrice, 0.0);
    EXPECT_EQ(d.Margin, 123.5);
    EXPECT_EQ(d.ExchMargin, 0.0);
    EXPECT_EQ(d.PositionProfitByDate, 40.0);
    EXPECT_EQ(d.PositionProfitByTrade, -7.5);
  }
}

TEST(SimWorld, LotFiguresLeftOutAreComputed) {
  const fgsim::SimWorld w = fgsim::load_world_text(world(kBare));
  const auto& d = w.details.at(0);
  EXPECT_EQ(d.TimeFirstVolume, 2);           // a DCE lot counts its Volume
  EXPECT_EQ(d.LastSettlementPrice, 3000.0);  // the quote base's settlement
  // The margin of 2 lots at the last settlement: 2 x 3000 x 10 x 0.1.
  EXPECT_DOUBLE_EQ(d.Margin, 6000.0);
  EXPECT_GT(d.ExchMargin, 0.0);
}

}  // namespace
