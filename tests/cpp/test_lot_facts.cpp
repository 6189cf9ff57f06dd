// The lot index's facts against the full walks they replace, on a running trader over the
// in-process API: random opens and closes on every exchange (SHFE and INE closing today's lots or
// older ones, CFFEX, DCE and GFEX by first-open count, CZCE), options, and combination closes that
// take rows and release the other leg, with quotes revaluing the held lots and combination-detail
// answers bringing more rows between fills (the closes read the rows through the row index). After
// every fill the lots and combination rows equal those of the whole-book close on a shadow copy of
// the books, each pushed position record equals the record built by walking the whole book, the
// margin of the held positions equals the walk over the position records, and
// each instrument's part of the account totals and the account totals themselves equal the walk
// over the lot records, bit for bit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/quote_layout.hpp"
#include "inproc_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "trader/positions/position_record.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/spread_quote.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/closing_passes.hpp"
#include "trader/trades/opening_lots.hpp"
#include "trader_rig.hpp"
#include "source_settings.hpp"
#include "test_depth.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();
const char* const kDay = "20261214";  // the in-process front's trading day

struct Listed {
  const char* id;
  const char* exchange;
  const char* options_type;
};
const Listed kFutures[] = {{"rb2601", "SHFE", "0"}, {"sc2601", "INE", "0"},  {"m2605", "DCE", "0"},
                           {"m2609", "DCE", "0"},   {"SR605", "CZCE", "0"},  {"SR609", "CZCE", "0"},
                           {"IF2601", "CFFEX", "0"}, {"lc2605", "GFEX", "0"}, {"m2605-C-3000", "DCE", "1"},
                           {"m2605-P-3000", "DCE", "2"}};
// Combinations held through rows and leg lots: leg 1 bought, leg 2 sold.
const char* const kCombinations[][3] = {{"SP m2605&m2609", "m2605", "m2609"}, {"SPD SR605&SR609", "SR605", "SR609"}};

Record instrument(const Listed& l, std::mt19937& rng) {
  return Record{{"InstrumentID", Value(l.id)},
                {"ExchangeID", Value(l.exchange)},
                {"ProductID", Value("p")},
                {"ProductClass", Value("1")},
                {"VolumeMultiple", Value(static_cast<std::int64_t>(5 + rng() % 16))},
                {"PriceTick", Value(0.25)},
                {"OptionsType", Value(l.options_type)},
                {"UnderlyingInstrID", Value("")},
                {"StrikePrice", Value(3000.0)},
                {"LongMarginRatio", Value(0.07)},
                {"ShortMarginRatio", Value(0.09)},
                // Cached rates: nothing waits for the front.
                {"LongMarginRatioByMoney", Value(0.1)},
                {"ShortMarginRatioByMoney", Value(0.11)},
                {"LongMarginRatioByVolume", Value(0.3)},
                {"ShortMarginRatioByVolume", Value(0)},
                {"OpenRatioByMoney", Value(0.0)},
                {"OpenRatioByVolume", Value(1.0)},
                {"CloseRatioByMoney", Value(0.0)},
                {"CloseRatioByVolume", Value(1.0)},
                {"CloseTodayRatioByMoney", Value(0.0)},
                {"CloseTodayRatioByVolume", Value(1.0)}};
}

const Record kPosition{{"margin_rate_long", Value(0.1)}, {"margin_rate_short", Value(0.11)},
                       {"margin_volume_long", Value(0.3)}, {"margin_volume_short", Value(0)}};

Record trade_of(const std::string& id, const std::string& exchange, const std::string& tid, const char* dir,
                const char* day, int volume, double price, const char* type) {
  return Record{{"BrokerID", Value("9999")},  {"InvestorID", Value("100001")}, {"HedgeFlag", Value("1")},
                {"Direction", Value(dir)},     {"TradingDay", Value(day)},      {"TradeID", Value(tid)},
                {"Volume", Value(volume)},     {"Price", Value(price)},         {"SettlementID", Value(1)},
                {"TradeType", Value(type)},    {"ExchangeID", Value(exchange)}, {"InvestUnitID", Value("")},
                {"InstrumentID", Value(id)}};
}

double price_of(std::mt19937& rng) { return 2900.0 + static_cast<double>(rng() % 800) * 0.25; }

// Today's sums of one instrument's lots for the account, walked over the lot records.
fg::Positions::AccountTotals walked_totals(const Record& details, const Record& instruments, const Record& quotes,
                                           const std::string& id) {
  fg::Positions::AccountTotals s;
  const Value* ins = instruments.find(Value(id));
  if (!ins) return s;
  const Record& ir = ins->as_map();
  const bool option = fg::books::is_option_type(ir.at(Value("OptionsType")));
  const double vm = option ? ir.at(Value("VolumeMultiple")).as_float() : 0.0;
  const Value* quote = option ? quotes.find(Value(id)) : nullptr;
  for (const auto& [key, v] : details) {
    const Record& d = v.as_map();
    if (fg::books::plain(d.at(Value("InstrumentID"))) != id) continue;
    if (!option)
      if (const Value* c = d.find(Value("CloseProfitByDate"))) s.close_profit += c->as_float();
    const double vol = d.at(Value("Volume")).as_float();
    if (!(vol > 0)) continue;
    if (!option) {
      s.position_profit += d.at(Value("PositionProfitByDate")).as_float();
      s.float_profit += d.at(Value("PositionProfitByTrade")).as_float();
      continue;
    }
    const double dr = fg::books::signed_direction(d.at(Value("Direction")));
    double price = d.at(Value("SettlementPrice")).as_float();
    if (quote) {
      const double last = quote->as_map().at(Value("LastPrice")).as_float();
      if (fg::books::within_band(quote->as_map(), last)) price = last;
    }
    s.option_value += vol * vm * price * dr;
    s.float_profit += vol * vm * (price - d.at(Value("OpenPrice")).as_float()) * dr;
  }
  return s;
}

// The account totals as a walk of the whole lot book adds them: each lot's part in book order.
fg::Positions::AccountTotals walked_account(const Record& details, const Record& instruments, const Record& quotes) {
  fg::Positions::AccountTotals s;
  for (const auto& [key, v] : details) {
    const std::string id = fg::books::plain(v.as_map().at(Value("InstrumentID")));
    Record one;
    one.append_new(key, v);
    const fg::Positions::AccountTotals part = walked_totals(one, instruments, quotes, id);
    s.close_profit += part.close_profit;
    s.position_profit += part.position_profit;
    s.float_profit += part.float_profit;
    s.option_value += part.option_value;
  }
  return s;
}

std::string text_of(const fg::Positions::AccountTotals& t) {
  return fg::repr(Value(t.close_profit)) + " " + fg::repr(Value(t.position_profit)) + " " +
         fg::repr(Value(t.float_profit)) + " " + fg::repr(Value(t.option_value));
}

// The figures a position record takes from the lots (the rest come from rates and orders).
const char* const kLotFigures[] = {
    "pos_long",          "pos_long_today",      "pos_long_his",          "open_price_long",
    "position_price_long", "pos_short",         "pos_short_today",       "pos_short_his",
    "open_price_short",  "position_price_short", "position_profit_long", "float_profit_long",
    "position_profit_short", "float_profit_short", "margin",             "exch_margin",
    "margin_long",       "margin_short"};

std::string lot_figures(const Record& position) {
  std::string out;
  for (const char* k : kLotFigures) out += std::string(k) + "=" + fg::repr(position.at(Value(k))) + " ";
  return out;
}

// One combination `c` held since yesterday on `exchange`: leg 1 bought, leg 2 sold, each a leg
// lot and a row, appended to the books.
void hold_combination(Record& details, Record& rows, const char* const (&c)[3], const std::string& exchange, int& tid,
                      std::mt19937& rng) {
  const std::string com = std::to_string(tid++);
  const int amount = 1 + static_cast<int>(rng() % 4);
  for (int leg = 0; leg < 2; ++leg) {
    const char* id = c[1 + leg];
    const char* dir = leg ? "1" : "0";
    const std::string ltid = std::to_string(tid++);
    Record t = trade_of(id, exchange, ltid, dir, "20261211", amount, price_of(rng), "4");
    Record lot = fg::trades::opening_lot(t, kPosition, fg::trades::LotMargins{}, exchange == "DCE");
    lot.set(Value("CombInstrumentID"), Value(c[0]));
    fg::books::store_new_lot(details, lot);
    Record row{{"ComTradeID", Value(com)}, {"OpenDate", Value("20261211")}, {"LegID", Value(leg)},
               {"TradeID", Value(ltid)}, {"InstrumentID", Value(id)}, {"CombInstrumentID", Value(c[0])},
               {"Direction", Value(dir)}, {"TotalAmt", Value(amount)},
               {"Margin", Value(leg ? 0.0 : amount * 1234.5)}, {"ExchMargin", Value(leg ? 0.0 : amount * 987.25)},
               {"ExchangeID", Value(exchange)}};
    rows.set(Value(fg::books::combine_detail_key(row)), Value(row));
  }
}

struct Trader {
  // The in-process rig with limits no test reaches, pushing to the answer and notice channels.
  static fgtest::TraderRigOptions options() {
    fgtest::TraderRigOptions o = fgtest::TraderRigOptions::fast();
    o.notify = {"ans_queue", "rtn_queue"};
    return o;
  }
  Trader() : rig(options()) {
    fg::runtime_settings().set(fg::RuntimeSettings::ReplyTimeout, 5.0);
    EXPECT_TRUE(fgtest::wait_ready(*ans, 20s));
    while (rtn->try_get_for(50ms)) {
    }
    // The refresh queries are refused: no answer rewrites the books behind the fills.
    for (const char* q : {"ReqQryInvestorPosition", "ReqQryTradingAccount", "ReqQryInvestorPositionCombineDetail"})
      api->answer_error(q, 90, "CTP:test");
  }
  ~Trader() {
    t.reset();
    fg::runtime_settings().reset();
  }

  // One fill of a new order, its order booked first; the notices it pushed, up to its trade
  // notice.
  std::vector<Value> fill(const std::string& id, const std::string& exchange, const std::string& order_id,
                          char dir, char offset, int volume, double price, char type) {
    const std::string n = std::to_string(++seq);
    {
      std::lock_guard lk(t->data_lock());
      auto& ob = t->orders().books();
      fg::books::store_order(ob.orders, ob.index, "1_1_" + n,
                             Record{{"order_id", Value("1_1_" + n)}, {"InstrumentID", Value(order_id)},
                                    {"ExchangeID", Value(exchange)}, {"OrderSysID", Value("S" + n)},
                                    {"OrderStatus", Value("0")}, {"CombOffsetFlag", Value(std::string(1, offset))},
                                    {"Direction", Value(std::string(1, dir))}, {"VolumeTotalOriginal", Value(volume)},
                                    {"VolumeTraded", Value(volume)}, {"VolumeTotal", Value(0)},
                                    {"LimitPrice", Value(price)}});
    }
    CThostFtdcTradeField f{};
    ctp_set_text(f.BrokerID, "9999");
    ctp_set_text(f.InvestorID, "100001");
    ctp_set_text(f.InstrumentID, id);
    ctp_set_text(f.ExchangeID, exchange);
    ctp_set_text(f.OrderSysID, "S" + n);
    ctp_set_text(f.TradeID, std::to_string(700000 + seq));
    ctp_set_text(f.TradingDay, kDay);
    ctp_set_text(f.TradeDate, kDay);
    ctp_set_text(f.TradeTime, "09:31:00");
    f.Direction = dir;
    f.OffsetFlag = offset;
    f.HedgeFlag = '1';
    f.Volume = volume;
    f.Price = price;
    f.TradeType = type;
    api->spi()->OnRtnTrade(&f);
    std::vector<Value> pushed;
    for (;;) {
      auto v = rtn->try_get_for(10s);
      if (!v) {
        ADD_FAILURE() << "no trade notice";
        return pushed;
      }
      pushed.push_back(*v);
      if (v->as_map().contains(Value("trade"))) return pushed;
    }
  }

  fgtest::TraderRig rig;
  fg::InprocTraderApi* api = &rig.api;
  std::shared_ptr<fg::ThreadChan>& ans = rig.ans;
  std::shared_ptr<fg::ThreadChan>& rtn = rig.rtn;
  std::unique_ptr<fg::TraderGateway>& t = rig.t;
  std::uint64_t seq = 0;
};

}  // namespace

TEST(LotFacts, RandomFillsEqualTheWholeBookWalks) {
  fgtest::SettingsGuard g;
  int rows_taken = 0, lots_released = 0, today_closes = 0, quotes = 0, answers = 0, moved = 0, combination_records = 0;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    Trader tr;
    int tid = 100;
    Record shadow_lots, shadow_rows;  // the books as today's whole-book close leaves them
    {
      std::lock_guard lk(tr.t->data_lock());
      auto& ins = tr.t->instrument_book().instruments;
      for (const Listed& l : kFutures) ins.set(Value(l.id), Value(instrument(l, rng)));
      auto& pb = tr.t->positions().books();
      for (const Listed& l : kFutures) {
        const bool dce = std::string(l.exchange) == "DCE" || std::string(l.exchange) == "GFEX";
        // One leg of a combination holds a long series: the lots its closes write (leg lots at the
        // end, older ones at the front) make its kept totals start again from checkpoints past the
        // first.
        const int every = static_cast<int>(fg::books::KeptLotTotals::kCheckpointLots);
        const int lots = std::string(l.id) == "m2609" ? 3 * every : 8;
        for (int k = 0; k < lots; ++k) {
          const char* dir = rng() % 2 ? "0" : "1";
          const char* day = rng() % 3 ? "20261211" : kDay;
          const int volume = 1 + static_cast<int>(rng() % 4);
          const double price = price_of(rng);
          const double vm = ins.at(Value(l.id)).as_map().at(Value("VolumeMultiple")).as_float();
          const Record t = trade_of(l.id, l.exchange, std::to_string(tid++), dir, day, volume, price, "0");
          fg::trades::LotMargins m{volume * (price * vm * 0.1), volume * (price * vm * 0.07)};
          fg::books::store_new_lot(pb.details, fg::trades::opening_lot(t, kPosition, m, dce));
        }
      }
      for (const auto& c : kCombinations) {
        const std::string exchange = ins.at(Value(c[1])).as_map().at(Value("ExchangeID")).as_str();
        Record ci = instrument(Listed{c[0], exchange.c_str(), "0"}, rng);
        ci.set(Value("ProductClass"), Value("3"));
        ins.set(Value(c[0]), Value(ci));
        for (int k = 0; k < 3; ++k) hold_combination(pb.details, pb.combine_details, c, exchange, tid, rng);
      }
      tr.t->positions().details_changed();
      shadow_lots = pb.details;
      shadow_rows = pb.combine_details;
      Record& acc = tr.t->accounting().books().account;
      for (const char* k : {"Commission", "CashIn", "FrozenCash", "DeliveryMargin"}) acc.set(Value(k), Value(0.0));
      acc.set(Value("static_balance"), Value(1e7));
      acc.set(Value("local_timestamp"), Value(0.0));
    }

    for (int step = 0; step < 200; ++step) {
      const std::string label = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (rng() % 12 == 0) {
        // A combination-detail answer brings a combination held since yesterday: its rows and
        // leg lots are appended to the books (and to the shadow), and the writer marks them.
        const auto& c = kCombinations[rng() % std::size(kCombinations)];
        std::lock_guard lk(tr.t->data_lock());
        auto& pb = tr.t->positions().books();
        const std::string exchange = std::string(c[1]).rfind("SR", 0) == 0 ? "CZCE" : "DCE";
        const std::size_t lots_at = pb.details.size(), rows_at = pb.combine_details.size();
        hold_combination(pb.details, pb.combine_details, c, exchange, tid, rng);
        for (std::size_t k = lots_at; k < pb.details.size(); ++k)
          shadow_lots.append_new(pb.details.entries()[k].first, pb.details.entries()[k].second);
        for (std::size_t k = rows_at; k < pb.combine_details.size(); ++k)
          shadow_rows.set(pb.combine_details.entries()[k].first, pb.combine_details.entries()[k].second);
        tr.t->positions().mark(fg::MarkedBook::Combinations, c[0]);
        for (int leg = 1; leg <= 2; ++leg) tr.t->positions().mark(fg::MarkedBook::Details, c[leg]);
        ++answers;
      }
      if (rng() % 10 == 0) {
        // Rates and frozen volumes move between fills: a new fee ratio of one instrument, and a
        // working close order of another (the records the fills rewrite must take both up).
        std::lock_guard lk(tr.t->data_lock());
        const Listed& l = kFutures[rng() % std::size(kFutures)];
        auto& ins = tr.t->instrument_book().instruments;
        ins.at(Value(l.id)).as_map().set(Value("OpenRatioByMoney"), Value(static_cast<double>(rng() % 5) * 1e-4));
        tr.t->positions().mark(fg::MarkedBook::Instruments, l.id);
        const Listed& w = kFutures[rng() % std::size(kFutures)];
        const std::string n = "w" + std::to_string(++tr.seq);
        auto& ob = tr.t->orders().books();
        fg::books::store_order(ob.orders, ob.index, n,
                               Record{{"order_id", Value(n)}, {"InstrumentID", Value(w.id)},
                                      {"ExchangeID", Value(w.exchange)}, {"OrderSysID", Value("S" + n)},
                                      {"OrderStatus", Value("3")}, {"CombOffsetFlag", Value(rng() % 2 ? "1" : "3")},
                                      {"Direction", Value(rng() % 2 ? "0" : "1")}, {"VolumeTotalOriginal", Value(2)},
                                      {"VolumeTraded", Value(0)}, {"VolumeTotal", Value(2)},
                                      {"LimitPrice", Value(3000.0)}});
        ++moved;
      }
      Record stored_before;  // the position records as the fill finds them
      {
        std::lock_guard lk(tr.t->data_lock());
        stored_before = tr.t->positions().books().positions;
      }
      const unsigned what = rng() % 10;
      if (what == 0) {
        // A quote revalues the lots of a held instrument (and an option's value).
        const Listed& l = kFutures[rng() % std::size(kFutures)];
        // Sometimes the last price is outside the day's limits, which every fill price is within.
        const bool outside = rng() % 4 == 0;
        CThostFtdcDepthMarketDataField d = fgtest::full_depth(l.id, outside ? 3250.0 : price_of(rng));
        ctp_set_text(d.ExchangeID, l.exchange);
        d.UpperLimitPrice = 3200.0;
        d.LowerLimitPrice = 2800.0;
        d.PreSettlementPrice = 3000.25;
        tr.t->positions().take_quote(Value(fg::layout_quote(d)));
        ++quotes;
        while (tr.rtn->try_get_for(0ms)) {
          // The engine's own notices, pushed before take_quote returned.
        }
        std::lock_guard lk(tr.t->data_lock());
        shadow_lots = tr.t->positions().books().details;  // the engine writes the lots' profits
        continue;
      }
      std::vector<Value> pushed;
      std::string order_id, closed;
      bool close_today = false;
      if (what < 4) {  // open
        const Listed& l = kFutures[rng() % std::size(kFutures)];
        pushed = tr.fill(l.id, l.exchange, l.id, rng() % 2 ? '0' : '1', '0', 1 + rng() % 3, price_of(rng), '0');
      } else if (what < 8) {  // plain close
        const Listed& l = kFutures[rng() % std::size(kFutures)];
        static const char kOffsets[] = {'1', '1', '3', '4', '5', '6', '2'};
        const char offset = kOffsets[rng() % std::size(kOffsets)];
        pushed = tr.fill(l.id, l.exchange, l.id, rng() % 2 ? '0' : '1', offset, 1 + rng() % 6, price_of(rng), '0');
        closed = l.id;
        close_today = offset == '3' && (std::string(l.exchange) == "SHFE" || std::string(l.exchange) == "INE");
      } else {  // a combination bought back: leg 1's fill closes both legs; leg 2's changes nothing
        const auto& c = kCombinations[rng() % std::size(kCombinations)];
        const bool leg1 = rng() % 4 != 0;
        const std::string exchange = std::string(c[1]).rfind("SR", 0) == 0 ? "CZCE" : "DCE";
        pushed = tr.fill(leg1 ? c[1] : c[2], exchange, c[0], leg1 ? '1' : '0', '1', 1 + rng() % 3, price_of(rng), '4');
        closed = leg1 ? c[1] : c[2];
      }

      std::lock_guard lk(tr.t->data_lock());
      const auto& pb = tr.t->positions().books();
      const Record& instruments = tr.t->instrument_book().instruments;
      if (closed.empty()) {
        // An open appends its lot: the shadow takes the same record.
        ASSERT_GE(pb.details.size(), shadow_lots.size()) << label;
        for (std::size_t k = shadow_lots.size(); k < pb.details.size(); ++k)
          shadow_lots.append_new(pb.details.entries()[k].first, pb.details.entries()[k].second);
      } else {
        // Today's close over the whole books: the trade and order as booked, the rates at hand.
        const std::string key = pushed.back().as_map().at(Value("trade")).as_map().entries().front().first.as_str();
        const Record trade = tr.t->book(fg::TraderBook::TradeDict).as_map().at(Value(key)).as_map();
        Record order;
        for (const auto& [k, o] : tr.t->orders().books().orders)
          if (o.as_map().at(Value("OrderSysID")) == trade.at(Value("OrderSysID"))) order = o.as_map();
        const double vm = instruments.at(trade.at(Value("InstrumentID"))).as_map().at(Value("VolumeMultiple")).as_float();
        const fg::trades::CloseContext cc{trade, order, vm, kDay, key};
        // The rates a close prefetches, found through the row index as by the walk.
        const fg::books::RowIndex rows_index = fg::books::index_rows(shadow_rows);
        ASSERT_EQ(fg::trades::close_rate_instruments(shadow_rows, trade, order, &rows_index),
                  fg::trades::close_rate_instruments(shadow_rows, trade, order))
            << label;
        const std::string lots_before = fg::repr(Value(shadow_lots)), rows_before = fg::repr(Value(shadow_rows));
        const std::size_t count_before = shadow_lots.size();
        const Record lots_before_close = shadow_lots;
        fg::trades::close_fill(shadow_lots, shadow_rows, instruments, cc, [&](const std::string& rid) {
          return tr.t->accounting().get_symbol_marginrate(Value(rid), Value(false)).as_map();
        });
        rows_taken += fg::repr(Value(shadow_rows)) != rows_before;
        lots_released += shadow_lots.size() > count_before;
        // The open futures lots the close wrote count at their instrument's cached quote, as the
        // engine values lots (a DCE leg's released lot comes from the close without profits):
        // LastPrice inside the limits, else the pre-settlement price, against the open price of
        // a lot of today, else its last settlement price, on the exchange's count.
        const Record& before = lots_before_close;
        for (auto& [k, v] : shadow_lots) {
          Record& lot = v.as_map();
          if (const Value* was = before.find(k); was && fg::repr(*was) == fg::repr(v)) continue;
          const Value& iid = lot.at(Value("InstrumentID"));
          const Value* q = pb.quotes.find(iid);
          const Record& ir = instruments.at(iid).as_map();
          if (!q || fg::books::is_option_type(ir.at(Value("OptionsType")))) continue;
          const std::string ex = ir.at(Value("ExchangeID")).as_str();
          const double n = lot.at(Value(ex == "DCE" || ex == "GFEX" ? "TimeFirstVolume" : "Volume")).as_float();
          if (!(n > 0)) continue;
          const Record& qr = q->as_map();
          const double last = qr.at(Value("LastPrice")).as_float();
          const double mark = qr.at(Value("LowerLimitPrice")).as_float() <= last &&
                                      last <= qr.at(Value("UpperLimitPrice")).as_float()
                                  ? last
                                  : qr.at(Value("PreSettlementPrice")).as_float();
          const double open = lot.at(Value("OpenPrice")).as_float();
          const double base = lot.at(Value("OpenDate")).as_str() == kDay ? open
                                                                          : lot.at(Value("LastSettlementPrice")).as_float();
          const double vm = ir.at(Value("VolumeMultiple")).as_float();
          const double sign = lot.at(Value("Direction")).as_str() == "0" ? 1.0 : -1.0;
          lot.set(Value("PositionProfitByDate"), Value((mark - base) * n * vm * sign));
          lot.set(Value("PositionProfitByTrade"), Value((mark - open) * n * vm * sign));
        }
        today_closes += close_today && fg::repr(Value(shadow_lots)) != lots_before;
      }
      ASSERT_EQ(fg::repr(Value(pb.details)), fg::repr(Value(shadow_lots))) << label << " lots";
      ASSERT_EQ(fg::repr(Value(pb.combine_details)), fg::repr(Value(shadow_rows))) << label << " rows";

      // Every position pushed for the fill, against the record built by walking the whole book.
      const fg::books::PositionView whole{instruments, shadow_lots, shadow_rows, pb.quotes, kDay};
      int positions = 0;
      for (const Value& v : pushed) {
        const Value* p = v.as_map().find(Value("pos"));
        if (!p) continue;
        const auto& [id, record] = p->as_map().entries().front();
        const Record& ins = instruments.at(fg::books::is_combination(id.as_str())
                                               ? Value(fg::books::two_legs(id.as_str()).first)
                                               : id)
                                .as_map();
        const Record walked = fg::books::position_record(id.as_str(), whole, ins, Record{}, Record{});
        ASSERT_EQ(lot_figures(record.as_map()), lot_figures(walked)) << label << " position of " << id.as_str();
        // The whole stored record, written over where it changed, against a rebuilt record merged
        // into the one the fill found, as the rebuild used to store it.
        {
          Record expected = stored_before;
          fg::books::store_or_merge(expected, id.as_str(), tr.t->positions().build_position(id.as_str(), false));
          ASSERT_EQ(fg::repr(record), fg::repr(expected.at(id))) << label << " stored position of " << id.as_str();
          ASSERT_EQ(fg::repr(record), fg::repr(pb.positions.at(id))) << label << " position of " << id.as_str();
          combination_records += fg::books::is_combination(id.as_str()) && stored_before.contains(id);
        }
        ++positions;
      }
      ASSERT_GT(positions, 0) << label;

      // The margin of the held positions, kept per record, against the walk over the records.
      double walked_margin = 0.0;
      for (const auto& [id, record] : pb.positions) walked_margin += record.as_map().at(Value("margin")).as_float();
      ASSERT_EQ(fg::repr(tr.t->positions().get_pos_margin()), fg::repr(Value(walked_margin))) << label << " margin";

      // Each instrument's part of the account totals, against the walk over its lot records.
      for (const Listed& l : kFutures)
        ASSERT_EQ(text_of(tr.t->positions().instrument_totals(l.id)),
                  text_of(walked_totals(shadow_lots, instruments, pb.quotes, l.id)))
            << label << " account totals of " << l.id;
      // The whole account's, kept by place and redone from the first changed lot on.
      ASSERT_EQ(text_of(tr.t->positions().account_totals()), text_of(walked_account(shadow_lots, instruments, pb.quotes)))
          << label << " account totals";
    }
  }
  // The random walk reached what it is for.
  EXPECT_GT(rows_taken, 0);
  EXPECT_GT(lots_released, 0);
  EXPECT_GT(today_closes, 0);
  EXPECT_GT(quotes, 0);
  EXPECT_GT(answers, 0);
  EXPECT_GT(moved, 0);
  EXPECT_GT(combination_records, 0);  // combination records written over
}

namespace {

// A lot record with every field the facts read.
Record kept_totals_lot(const std::string& id, int n, std::mt19937& rng) {
  static const char* const kDays[] = {"20261209", "20261211", "20261214"};
  const int volume = static_cast<int>(rng() % 6);  // 0 now and then: a lot closed out
  return Record{{"InstrumentID", Value(id)},
                {"Direction", Value(rng() % 2 ? "0" : "1")},
                {"OpenDate", Value(kDays[rng() % 3])},
                {"TradeID", Value(std::to_string(1000 + n))},
                {"TradeType", Value("0")},
                {"Volume", Value(volume)},
                {"TimeFirstVolume", Value(static_cast<int>(rng() % (volume + 1)))},
                {"OpenPrice", Value(price_of(rng))},
                {"LastSettlementPrice", Value(price_of(rng))},
                {"SettlementPrice", Value(price_of(rng))},
                {"Margin", Value(volume * price_of(rng) * 0.1)},
                {"ExchMargin", Value(volume * price_of(rng) * 0.07)},
                {"PositionProfitByDate", Value(0.0)},
                {"PositionProfitByTrade", Value(0.0)}};
}

std::string totals_text(const fg::books::KeptLotTotals& k) {
  const fg::books::LotTotals& t = k.totals;
  std::string out = std::to_string(k.first) + " " + std::to_string(t.pos_long) + " " + std::to_string(t.pos_long_today) +
                    " " + std::to_string(t.pos_short) + " " + std::to_string(t.pos_short_today);
  for (double d : {t.margin, t.exch_margin, t.margin_long, t.margin_short, t.cost_long, t.cost_short, t.pcost_long,
                   t.pcost_short})
    out += " " + fg::repr(Value(d));
  return out;
}

}  // namespace

// The kept totals of a series against the totals summed afresh over the same lots, bit for bit,
// while lots are written in place anywhere in a long series (the kept ones then start again from
// the checkpoint before the first written lot), appended, and summed for another count key or
// trading day.
TEST(LotFacts, KeptPositionTotalsEqualTheTotalsSummedAfresh) {
  int restarts_past_a_checkpoint = 0;
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    fg::books::LotSeries series;
    series.id = "x1";
    int n = 0;
    auto lot = [&] { return kept_totals_lot(rng() % 9 ? "x1" : "x2", n++, rng); };
    for (int k = 0; k < 300; ++k) fg::books::put_lot(series, series.facts.size(), lot());
    for (int step = 0; step < 400; ++step) {
      const std::string label = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const unsigned what = rng() % 10;
      std::size_t written = series.facts.size();
      if (what < 6) {
        // One to three lots written in place (a close), anywhere.
        for (unsigned w = 0, count = 1 + rng() % 3; w < count; ++w) {
          const std::size_t at = rng() % series.facts.size();
          written = std::min(written, at);
          fg::books::put_lot(series, at, lot());
        }
      } else if (what < 9) {
        fg::books::put_lot(series, series.facts.size(), lot());
      }
      const bool first_volume = rng() % 5 == 0;
      const unsigned today = rng() % 7 == 0 ? 0u : series.date_number("20261214");
      restarts_past_a_checkpoint += written < series.facts.size() &&
                                    written >= fg::books::KeptLotTotals::kCheckpointLots &&
                                    series.kept_totals.valid && series.kept_totals.today == today &&
                                    series.kept_totals.first_volume == first_volume;
      const std::string kept = totals_text(fg::books::kept_lot_totals(series, first_volume, today));
      fg::books::LotSeries afresh = series;
      afresh.kept_totals = fg::books::KeptLotTotals{};
      ASSERT_EQ(kept, totals_text(fg::books::kept_lot_totals(afresh, first_volume, today))) << label;
    }
  }
  EXPECT_GT(restarts_past_a_checkpoint, 100);
}

// A series keeps each OpenDate text and whole number once: every regular lot's, read back through
// its numbers, is its record's, and the open lots of each side stand in the order a close takes
// them read from the records (OpenDate, TradeID as whole numbers, then book order), while lots
// are appended and written in place with dates of every form (blanks, an integer, a bool, a text
// that is no number).
TEST(LotFacts, SeriesDatesAndOrderFollowTheRecords) {
  const Value kDates[] = {Value("20261209"), Value(" 20261209"), Value("20261211"), Value(20261211),
                          Value(true),       Value("True"),      Value("1"),        Value("x")};
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    fg::books::LotSeries series;
    series.id = "x1";
    std::vector<Record> book;
    int n = 0;
    auto lot = [&] {
      std::mt19937 inner(rng());
      Record r = kept_totals_lot("x1", n++, inner);
      r.set(Value("OpenDate"), kDates[rng() % std::size(kDates)]);
      r.set(Value("TradeID"), Value(std::to_string(rng() % 5)));
      return r;
    };
    auto put = [&](std::size_t at) {
      Record r = lot();
      if (at == book.size())
        book.push_back(r);
      else
        book[at] = r;
      fg::books::put_lot(series, at, r);
    };
    for (int step = 0; step < 200; ++step) {
      put(step < 20 || rng() % 2 ? book.size() : rng() % book.size());
      std::vector<std::size_t> open_long, open_short;
      for (std::size_t k = 0; k < book.size(); ++k) {
        const fg::books::LotFacts& f = series.facts[k];
        if (!f.regular) continue;
        const Value& date = book[k].at(Value("OpenDate"));
        ASSERT_EQ(series.dates[f.date], fg::books::plain(date)) << step << " " << k;
        const auto want = fg::books::whole_number(date, false);
        ASSERT_EQ(series.date_key(k).has_value(), want.has_value()) << step << " " << k;
        ASSERT_EQ(fg::books::compare(series.date_key(k), want), 0) << step << " " << k;
        if (f.count_f != 0.0) (f.buy ? open_long : open_short).push_back(k);
      }
      auto taken_first = [&](std::size_t a, std::size_t b) {
        const auto da = fg::books::whole_number(book[a].at(Value("OpenDate")), false);
        const auto db = fg::books::whole_number(book[b].at(Value("OpenDate")), false);
        if (int c = fg::books::compare(da, db)) return c < 0;
        const auto ta = fg::books::whole_number(book[a].at(Value("TradeID")), true);
        const auto tb = fg::books::whole_number(book[b].at(Value("TradeID")), true);
        if (int c = fg::books::compare(ta, tb)) return c < 0;
        return a < b;
      };
      std::sort(open_long.begin(), open_long.end(), taken_first);
      std::sort(open_short.begin(), open_short.end(), taken_first);
      for (const auto& [direction, order] : series.open_by_side)
        ASSERT_EQ(order, fg::books::is_text(direction, "0") ? open_long : open_short) << step;
    }
  }
}
