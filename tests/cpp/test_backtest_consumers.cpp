// The return consumers of a trader built under the back-test policy, which never starts them,
// run by a caller on a WorkThread over the trader's own channel: a closing trade of one leg of a
// combination shrinks the combination rows by their share and releases the other leg's lot; on
// DCE a combination trade closes the order's own rows first; the account end of a fill is the
// plain sum of the lots.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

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
  // The trade names a session the trader never had: its numbers read None.
  const Value booked = t->book(fg::TraderBook::TradeDict);
  ASSERT_EQ(booked.as_map().size(), 1u);
  EXPECT_EQ(booked.as_map().entries().front().second.as_map().at(Value("FrontID_SessionID")), Value("None_None"));
  // The other leg's lot released from the combination is an ordinary lot of Volume 1.
  const Value lots = t->book(fg::TraderBook::PositionDetailDict);
  const Value* released = lots.as_map().find(Value("m2609" "20261210" "1" "101" "0"));
  ASSERT_NE(released, nullptr) << fg::repr(Value(lots.as_map().keys()));
  EXPECT_EQ(released->as_map().at(Value("Volume")), Value(1));
  t->close();
}


// ------------------------------------------------------------------ shared by the tests below

// A back-test trader whose pushes land on `rtn`, with the instruments given.
std::unique_ptr<fg::TraderGateway> backtest_trader(const fgtest::TempDir& dir, const std::shared_ptr<fg::ThreadChan>& rtn,
                                                   std::initializer_list<Record> instruments) {
  fg::TraderGatewayArgs a;
  a.flowfile = dir.path().string();
  a.Notify = {{"rtn_queue", fg::owner_chan(rtn)}};
  a.policy = fg::backtest_policy();
  a.policy.exit_process = [](int) {};
  auto t = fg::TraderGateway::create(std::move(a));
  std::lock_guard lk(t->data_lock());
  for (const Record& r : instruments) t->instrument_book().instruments.set(r.at(Value("InstrumentID")), Value(r));
  return t;
}

// A trade return of `id` on DCE against order S1: `volume` at `price`.
CThostFtdcTradeField trade_field(const char* id, const char* trade_id, char direction, char offset, char type,
                                 int volume, double price) {
  CThostFtdcTradeField f{};
  ctp_set_text(f.BrokerID, "9999");
  ctp_set_text(f.InvestorID, "100001");
  ctp_set_text(f.InstrumentID, id);
  ctp_set_text(f.ExchangeID, "DCE");
  ctp_set_text(f.OrderSysID, "S1");
  ctp_set_text(f.TradeID, trade_id);
  ctp_set_text(f.TradingDay, "20261214");
  ctp_set_text(f.TradeDate, "20261214");
  ctp_set_text(f.TradeTime, "09:31:00");
  f.Direction = direction;
  f.OffsetFlag = offset;
  f.HedgeFlag = '1';
  f.TradeType = type;
  f.Volume = volume;
  f.Price = price;
  return f;
}

// Runs the trade consumer on a WorkThread over the trader's channel for `fills`, each pushed in
// turn; returns every notice pushed until the last fill's trade notice.
std::vector<Value> consume(fg::TraderGateway& t, const std::shared_ptr<fg::ThreadChan>& rtn,
                           std::vector<CThostFtdcTradeField> fills) {
  fg::WorkThread consumer([&t] { t.checkOnRtnTrade(); }, nullptr, "backtest-trades");
  consumer.start();
  std::vector<Value> pushed;
  for (CThostFtdcTradeField& f : fills) {
    t.OnRtnTrade(&f);
    for (bool traded = false; !traded;) {
      const auto v = rtn->try_get_for(10s);
      if (!v) break;
      pushed.push_back(*v);
      traded = v->as_map().contains(Value("trade"));
    }
  }
  t.channel("_OnRtnTradequeue")->put(fg::exception_token());
  consumer.join();
  return pushed;
}

TEST(BacktestConsumers, OnDceACombinationTradeClosesTheOrdersOwnRowsOldestFirst) {
  // A leg-1 fill of 3 that no single lot takes, and the order's own leg-1 rows of TotalAmt 2 and
  // 2 (oldest first), each behind a combination lot of its own: the first row is closed by 2 (its
  // TotalAmt 0, its margins 0.0), the second by 1 (TotalAmt 1, margins halved); so the release
  // list holds (first row, 0, 2, ...) and (second row, 1, 1, ...). Both leg lots lose their
  // margins at once.
  fgtest::TempDir dir;
  auto rtn = std::make_shared<fg::ThreadChan>();
  const std::string comb = "SP m2605&m2609";
  auto t = backtest_trader(dir, rtn, {instrument("m2605"), instrument("m2609"), instrument(comb, "3")});
  const Record position{{"margin_rate_long", 0.1}, {"margin_rate_short", 0.1}, {"margin_volume_long", 0},
                        {"margin_volume_short", 0}};
  std::vector<std::string> rows, lots;
  {
    std::lock_guard lk(t->data_lock());
    t->accounting().books().account = Record{{"Commission", 0.0}};
    auto& pb = t->positions().books();
    for (const auto& [com, date, tid] : {std::tuple{"100", "20261209", "100"}, std::tuple{"101", "20261210", "101"}}) {
      Record tr{{"BrokerID", "9999"}, {"InvestorID", "100001"}, {"HedgeFlag", "1"}, {"Direction", "0"},
                {"TradingDay", date}, {"TradeID", tid}, {"Volume", 2}, {"Price", 3000.0},
                {"SettlementID", 1}, {"TradeType", "4"}, {"ExchangeID", "DCE"}, {"InvestUnitID", ""},
                {"InstrumentID", "m2605"}};
      Record lot = fg::trades::opening_lot(tr, position, fg::trades::LotMargins{}, false);
      lot.set(Value("CombInstrumentID"), Value(comb));
      lots.push_back(fg::books::store_new_lot(pb.details, lot));
      Record row{{"ComTradeID", com}, {"OpenDate", date}, {"LegID", 0}, {"TradeID", tid},
                 {"InstrumentID", "m2605"}, {"CombInstrumentID", Value(comb)}, {"Direction", "0"},
                 {"TotalAmt", 2}, {"Margin", 200.0}, {"ExchMargin", 160.0}, {"ExchangeID", "DCE"}};
      rows.push_back(fg::books::combine_detail_key(row));
      pb.combine_details.set(Value(rows.back()), Value(row));
    }
    t->positions().details_changed();
    auto& ob = t->orders().books();
    fg::books::store_order(ob.orders, ob.index, "1_1_1",
                           Record{{"order_id", "1_1_1"}, {"InstrumentID", Value(comb)}, {"ExchangeID", "DCE"},
                                  {"OrderSysID", "S1"}, {"OrderStatus", "0"}, {"CombOffsetFlag", "1"},
                                  {"Direction", "1"}, {"VolumeTotalOriginal", 3}, {"VolumeTraded", 3},
                                  {"VolumeTotal", 0}, {"LimitPrice", 10.0}});
  }
  // Before the first replayed row the trader's trading day is empty: no lot opened on it, so the
  // realised profit is booked against the last settlement price.
  EXPECT_EQ(t->TradingDay(), "");
  consume(*t, rtn, {trade_field("m2605", "  301", '1', '1', '4', 3, 3010.0)});

  const Record combos = t->book(fg::TraderBook::PositionCombineDetailDict).as_map();
  const Record details = t->book(fg::TraderBook::PositionDetailDict).as_map();
  const struct {
    Value total, margin, exch_margin, lot_volume;
  } want[] = {{Value(0), Value(0.0), Value(0.0), Value(0)}, {Value(1), Value(100.0), Value(80.0), Value(1)}};
  for (size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(rows[n]);
    const Record& row = combos.at(Value(rows[n])).as_map();
    EXPECT_EQ(fg::repr(row.at(Value("TotalAmt"))), fg::repr(want[n].total));
    EXPECT_EQ(fg::repr(row.at(Value("Margin"))), fg::repr(want[n].margin));
    EXPECT_EQ(fg::repr(row.at(Value("ExchMargin"))), fg::repr(want[n].exch_margin));
    const Record& lot = details.at(Value(lots[n])).as_map();
    EXPECT_EQ(fg::repr(lot.at(Value("Volume"))), fg::repr(want[n].lot_volume));
    // Cleared to the integer 0, as the back-test's books keep a reset figure.
    EXPECT_EQ(fg::repr(lot.at(Value("Margin"))), "0");
    EXPECT_EQ(fg::repr(lot.at(Value("ExchMargin"))), "0");
    // 2 or 1 lots closed at 3010.0 against the opening price 3000.0, times 10.
    EXPECT_EQ(lot.at(Value("CloseProfitByTrade")), Value(n == 0 ? 200.0 : 100.0));
  }
  t->close();
}

TEST(BacktestConsumers, TheAccountEndOfAFillIsThePlainSumOfTheLots) {
  // The account was never stamped (the seeded account has no local_timestamp): the first fill
  // counts as newer. Its sums take every lot: another instrument's lot closed to Volume 0 adds its
  // position profits too, and the new lot's integer zeros keep the sums' kinds. Balance and the
  // ratios stay as they were; the account is pushed before it is stamped.
  fgtest::TempDir dir;
  auto rtn = std::make_shared<fg::ThreadChan>();
  auto t = backtest_trader(dir, rtn, {instrument("m2605"), instrument("m2609")});
  t->positions().get_position(Value("m2605"), Value(true), Value());
  {
    std::lock_guard lk(t->data_lock());
    Record& acc = t->accounting().books().account;
    acc = Record{{"Balance", 100000.0}, {"Available", 100000.0}, {"Commission", 0.0}, {"CurrMargin", 0.0},
                 {"CloseProfit", 0.0},   {"PositionProfit", 0.0},  {"float_profit", 0.0}, {"risk_ratio", 0.0}};
    t->positions().books().positions.at(Value("m2605")).as_map().set(Value("margin"), Value(300.0));
    auto& pb = t->positions().books();
    for (const auto& [tid, volume, close, by_date, by_trade] :
         {std::tuple{"7", 0, 50.0, 4.0, 6.0}, std::tuple{"8", 2, 0.0, 20.0, 30.0}}) {
      Record lot{{"InstrumentID", "m2609"}, {"OpenDate", "20261210"}, {"Direction", "1"}, {"TradeID", tid},
                 {"TradeType", "0"}, {"Volume", volume}, {"CloseProfitByDate", close},
                 {"PositionProfitByDate", by_date}, {"PositionProfitByTrade", by_trade}};
      fg::books::store_new_lot(pb.details, lot);
    }
    t->positions().details_changed();
    auto& ob = t->orders().books();
    fg::books::store_order(ob.orders, ob.index, "1_1_1",
                           Record{{"order_id", "1_1_1"}, {"InstrumentID", "m2605"}, {"ExchangeID", "DCE"},
                                  {"OrderSysID", "S1"}, {"OrderStatus", "0"}, {"CombOffsetFlag", "0"},
                                  {"Direction", "0"}, {"VolumeTotalOriginal", 2}, {"VolumeTraded", 2},
                                  {"VolumeTotal", 0}, {"LimitPrice", 3000.0}});
  }
  const std::vector<Value> pushed = consume(*t, rtn, {trade_field("m2605", "  301", '0', '0', '0', 2, 3000.0)});
  const Value* notice = nullptr;
  for (const Value& v : pushed)
    if (v.as_map().contains(Value("account"))) notice = &v;
  ASSERT_NE(notice, nullptr);
  // The fee is the record's per-lot fee of 1.0 on each of the 2 lots.
  EXPECT_EQ(fg::repr(notice->as_map().at(Value("account"))),
            "{'Balance': 100000.0, 'Available': 100000.0, 'Commission': 2.0, 'CurrMargin': 300.0, "
            "'CloseProfit': 50.0, 'PositionProfit': 24.0, 'float_profit': 36.0, 'risk_ratio': 0.0, "
            "'FrozenMargin': 0.0, 'FrozenCommission': 0.0}");
  const Record after = t->book(fg::TraderBook::AccountDict).as_map();
  ASSERT_TRUE(after.contains(Value("local_timestamp")));

  // An account stamped after the next fill's intake is newer: no account end, no account notice.
  {
    std::lock_guard lk(t->data_lock());
    t->accounting().books().account.set(Value("local_timestamp"), Value(4.0e9));
  }
  auto& ob = t->orders().books();
  {
    std::lock_guard lk(t->data_lock());
    ob.orders.at(Value("1_1_1")).as_map().set(Value("VolumeTraded"), Value(3));
  }
  const std::vector<Value> again = consume(*t, rtn, {trade_field("m2605", "  302", '0', '0', '0', 1, 3000.0)});
  for (const Value& v : again) EXPECT_FALSE(v.as_map().contains(Value("account"))) << fg::repr(v);
  EXPECT_EQ(t->book(fg::TraderBook::AccountDict).as_map().at(Value("Commission")), Value(2.0));
  t->close();
}

}  // namespace
