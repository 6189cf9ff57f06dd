// The return consumers of a trader built under the back-test policy, which never starts them,
// run by a caller on a WorkThread over the trader's own channel: a closing trade of one leg of a
// combination shrinks the combination rows by their share and releases the other leg's lot.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/settings.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/channels/work_thread.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "trader/common/book_index.hpp"
#include "core/textforms.hpp"
#include "trader/common/trader_policy.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/opening_lots.hpp"
#include "source_settings.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// A back-test instrument record: its money ratio and per-lot fee are its rates.
Record instrument(const std::string& id, const char* product_class = "1") {
  return Record{{"InstrumentID", Value(id)},   {"ExchangeID", "DCE"},        {"ProductID", "m"},
                {"ProductClass", product_class}, {"VolumeMultiple", 10},    {"PriceTick", 1.0},
                {"OptionsType", "0"},           {"UnderlyingInstrID", ""},   {"StrikePrice", 0.0},
                {"LongMarginRatio", 0.1},       {"ShortMarginRatio", 0.1},   {"OpenRatioByMoney", 0.1},
                {"OpenRatioByVolume", 1.0}};
}

TEST(BacktestConsumers, ACloseOfOneLegOnAWorkThreadShrinksTheRowsAndReleasesTheOtherLeg) {
  fgtest::TempDir dir;
  auto rtn = std::make_shared<fg::ThreadChan>();
  fg::TraderGatewayArgs a;
  a.flowfile = dir.path().string();
  a.Notify = {{"rtn_queue", fg::owner_chan(rtn)}};
  a.policy = fg::backtest_policy();
  a.policy.exit_process = [](int) {};
  auto t = fg::TraderGateway::create(std::move(a));
  ASSERT_EQ(t->worker("sendOnRtnTrade"), nullptr);  // never started by the trader

  const std::string comb = "SP m2605&m2609";
  {
    std::lock_guard lk(t->data_lock());
    auto& ins = t->instrument_book().instruments;
    for (Record r : {instrument("m2605"), instrument("m2609"), instrument(comb, "3")})
      ins.set(r.at(Value("InstrumentID")), Value(r));
    Record& acc = t->accounting().books().account;
    for (const char* k : {"static_balance", "Commission", "CashIn", "FrozenCash", "DeliveryMargin"})
      acc.set(Value(k), Value(k == std::string("static_balance") ? 100000.0 : 0.0));
    acc.set(Value("local_timestamp"), Value(0.0));
    auto& pb = t->positions().books();
    const Record position{{"margin_rate_long", 0.1}, {"margin_rate_short", 0.1}, {"margin_volume_long", 0},
                          {"margin_volume_short", 0}};
    // Three lots of the combination on each leg, behind two rows of TotalAmt 3 and Margin 300.0.
    for (const auto& [id, dir, tid] : {std::tuple{"m2605", "0", "100"}, std::tuple{"m2609", "1", "101"}}) {
      Record tr{{"BrokerID", "9999"}, {"InvestorID", "100001"}, {"HedgeFlag", "1"}, {"Direction", dir},
                {"TradingDay", "20261210"}, {"TradeID", tid}, {"Volume", 3}, {"Price", 3000.0},
                {"SettlementID", 1}, {"TradeType", "4"}, {"ExchangeID", "DCE"}, {"InvestUnitID", ""},
                {"InstrumentID", id}};
      Record lot = fg::trades::opening_lot(tr, position, fg::trades::LotMargins{}, false);
      lot.set(Value("CombInstrumentID"), Value(comb));
      fg::books::store_new_lot(pb.details, lot);
    }
    int leg = 0;
    for (const auto& [id, dir, tid] : {std::tuple{"m2605", "0", "100"}, std::tuple{"m2609", "1", "101"}}) {
      Record row{{"ComTradeID", "100"}, {"OpenDate", "20261210"}, {"LegID", leg++}, {"TradeID", tid},
                 {"InstrumentID", id}, {"CombInstrumentID", Value(comb)}, {"Direction", dir},
                 {"TotalAmt", 3}, {"Margin", 300.0}, {"ExchMargin", 240.0}, {"ExchangeID", "DCE"}};
      pb.combine_details.set(Value(fg::books::combine_detail_key(row)), Value(row));
    }
    t->positions().details_changed();
    auto& ob = t->orders().books();
    fg::books::store_order(ob.orders, ob.index, "1_1_1",
                           Record{{"order_id", "1_1_1"}, {"InstrumentID", "m2605"}, {"ExchangeID", "DCE"},
                                  {"OrderSysID", "S1"}, {"OrderStatus", "0"}, {"CombOffsetFlag", "1"},
                                  {"Direction", "1"}, {"VolumeTotalOriginal", 1}, {"VolumeTraded", 1},
                                  {"VolumeTotal", 0}, {"LimitPrice", 3010.0}});
  }
  while (rtn->try_get_for(50ms)) {
  }

  fg::WorkThread consumer([&t] { t->checkOnRtnTrade(); }, nullptr, "backtest-trades");
  consumer.start();
  CThostFtdcTradeField f{};
  ctp_set_text(f.BrokerID, "9999");
  ctp_set_text(f.InvestorID, "100001");
  ctp_set_text(f.InstrumentID, "m2605");
  ctp_set_text(f.ExchangeID, "DCE");
  ctp_set_text(f.OrderSysID, "S1");
  ctp_set_text(f.TradeID, "  201");
  ctp_set_text(f.TradingDay, "20261214");
  ctp_set_text(f.TradeDate, "20261214");
  ctp_set_text(f.TradeTime, "09:31:00");
  f.Direction = '1';
  f.OffsetFlag = '1';
  f.HedgeFlag = '1';
  f.Volume = 1;
  f.Price = 3010.0;
  t->OnRtnTrade(&f);
  bool traded = false;
  while (!traded) {
    const auto v = rtn->try_get_for(10s);
    if (!v) break;
    traded = v->as_map().contains(Value("trade"));
  }
  EXPECT_TRUE(traded);
  t->channel("_OnRtnTradequeue")->put(fg::exception_token());
  consumer.join();

  const Value rows = t->book(fg::TraderBook::PositionCombineDetailDict);
  for (const char* key : {"100" "20261210" "0" "100", "100" "20261210" "1" "101"}) {
    SCOPED_TRACE(key);
    const Record& row = rows.as_map().at(Value(key)).as_map();
    EXPECT_EQ(row.at(Value("TotalAmt")), Value(2));
    EXPECT_EQ(row.at(Value("Margin")), Value(200.0));
  }
  // The other leg's lot released from the combination is an ordinary lot of Volume 1.
  const Value lots = t->book(fg::TraderBook::PositionDetailDict);
  const Value* released = lots.as_map().find(Value("m2609" "20261210" "1" "101" "0"));
  ASSERT_NE(released, nullptr) << fg::repr(Value(lots.as_map().keys()));
  EXPECT_EQ(released->as_map().at(Value("Volume")), Value(1));
  t->close();
}

}  // namespace
