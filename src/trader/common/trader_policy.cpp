// The live defaults of the trader's policy, and the back-test trader's policy.
#include "trader/common/trader_policy.hpp"

#include <cstdio>
#include <cstdlib>

namespace fg {

namespace {

CThostFtdcTraderApi* live_factory(const std::string& flow, std::optional<bool> production) {
  if (production) return CThostFtdcTraderApi::CreateFtdcTraderApi(flow.c_str(), *production);
  return CThostFtdcTraderApi::CreateFtdcTraderApi(flow.c_str());
}

void live_exit(int code) {
  std::fflush(nullptr);
  std::quick_exit(code);
}

const Value kOpenRatioByMoney("OpenRatioByMoney"), kOpenRatioByVolume("OpenRatioByVolume");

// The margin rates a back-test record gives: its money ratio on both sides, as ratio by money and
// as plain ratio, in the order and kinds of the symbol margin result.
Record backtest_margin(const Record& instrument) {
  const Value& ratio = instrument.at(kOpenRatioByMoney);
  return Record{{"LongMarginRatioByMoney", ratio}, {"ShortMarginRatioByMoney", ratio},
                {"LongMarginRatioByVolume", 0},    {"ShortMarginRatioByVolume", 0},
                {"LongMarginRatio", ratio},        {"ShortMarginRatio", ratio}};
}

// The fee rates a back-test record gives: its per-lot fee for opening, closing and closing today.
Record backtest_commission(const Record& instrument) {
  const Value& fee = instrument.at(kOpenRatioByVolume);
  return Record{{"OpenRatioByMoney", 0},       {"OpenRatioByVolume", fee},
                {"CloseRatioByMoney", 0},      {"CloseRatioByVolume", fee},
                {"CloseTodayRatioByMoney", 0}, {"CloseTodayRatioByVolume", fee}};
}

}  // namespace

TraderPolicy complete_policy(TraderPolicy p) {
  if (!p.api_factory) p.api_factory = live_factory;
  if (!p.probe_fronts) p.probe_fronts = [](const std::vector<std::string>& a) { return select_fastest_front(a); };
  if (!p.now) p.now = [] { return books::SysClock::now(); };
  if (!p.exit_process) p.exit_process = live_exit;
  return p;
}

TraderPolicy backtest_policy() {
  TraderPolicy p;
  p.name = "back-test";
  p.rates = RateSource::InstrumentRecord;
  p.rate_reading = RateReading{backtest_margin, backtest_commission};
  p.combination_class = "FUTURE";
  p.truth = BookTruth::OwnBooks;
  p.start = SessionStart::Seed;
  p.workers.watchdog = false;
  p.workers.order_road = false;
  p.workers.order_returns = false;
  p.workers.trade_returns = false;
  p.channel_operations = {"get_quote",           "insert_order",          "get_symbol_info",
                          "get_position",        "get_account",           "get_symbol_trade",
                          "get_symbol_order",    "get_id_order",          "get_trade_of_order",
                          "get_order_risk",      "get_frozen_pos",        "get_frozen_margin",
                          "get_symbols_info",    "get_symbol_option",     "get_option",
                          "get_symbol_marginrate", "get_symbol_commission", "get_trade_commission",
                          "get_option_marginrate", "get_option_magin",    "get_option_commission",
                          "get_comb_position",   "spread_price"};
  p.not_available = {"get_symbol_info",   "get_account",       "get_symbol_trade",     "get_symbol_order",
                     "get_id_order",      "get_trade_of_order", "get_order_risk",      "get_symbols_info",
                     "get_symbol_option", "get_option",         "get_trade_commission", "get_comb_position",
                     "spread_price",      "get_position_ctp"};
  p.quote_notice_keys = {"quote", "backtestfinished"};
  p.trade_snapshots = false;
  p.subscription_lifts_unsubscribed = false;
  p.quotes_on_putting_thread = false;
  p.profit_source = ProfitSource::PositionRecords;
  p.account_rule = AccountRule::PreBalance;
  p.trading_day_from_quote = true;
  p.change_filter_datetime = true;
  p.czce_average_price = false;
  p.market_data_copies = false;
  p.day_margins = true;
  p.skip_failing_quotes = true;
  p.end_marker_key = "backtestfinished";
  return p;
}

}  // namespace fg
