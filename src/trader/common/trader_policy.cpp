// The live defaults of the trader's policy, and the back-test trader's policy.
#include "trader/common/trader_policy.hpp"

#include "core/literal_key.hpp"
#include "platform/records/record_kinds.hpp"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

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

// A record of `keys` with integer 0 under each, made once per shape: a look-up copies it (its
// keys interned, nothing to search) and writes its figures in place by position.
Record zero_rates(std::initializer_list<std::string_view> keys) {
  Record r;
  r.reserve(keys.size());
  for (std::string_view k : keys) r.append_new(Value::key(k), Value(0));
  return r;
}

// A copy of `shape` with `figure` written at the places `at`.
Record with_figure(const Record& shape, const Value& figure, std::initializer_list<size_t> at) {
  Record r = shape;
  auto v = r.values_in_place();
  for (size_t n : at) v[n] = figure;
  return r;
}

// The margin rates a back-test record gives: its money ratio on both sides, as ratio by money and
// as plain ratio, in the order and kinds of the symbol margin result.
Record backtest_margin(const Record& instrument) {
  static const Record shape = zero_rates({"LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
                                          "ShortMarginRatioByVolume", "LongMarginRatio", "ShortMarginRatio"});
  return with_figure(shape, instrument.at(literal_key<"OpenRatioByMoney">()), {0, 1, 4, 5});
}

// The fee rates a back-test record gives: its per-lot fee for opening, closing and closing today.
Record backtest_commission(const Record& instrument) {
  static const Record shape = zero_rates({"OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
                                          "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"});
  return with_figure(shape, instrument.at(literal_key<"OpenRatioByVolume">()), {1, 3, 5});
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
  p.inline_operations = false;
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
  // The arguments the back-test table does not read from the request: no direction filter, one
  // record per id, no expiry window.
  p.channel_bindings = {
      {"get_symbol_info", {"InstrumentID"}, Record{{"to_dicts", true}}},
      {"get_symbol_order", {"InstrumentID", "OrderStatus", "CombOffsetFlag", "OrderMemo"}, Record{{"Direction", ""}}},
      {"get_symbols_info", {"ProductID", "ExchangeID", "ProductClass", "OptionsType"},
       Record{{"min_expire_rest_days", Value()}, {"max_expire_rest_days", Value()}}},
  };
  p.unsupported_operations = {"get_market_data", "get_account_ctp", "cancel_order"};
  p.unsupported_operation_text = " -回测模式不支持该操作:";
  p.queries.unknown_instrument_raises = true;
  p.queries.option_level_off_chain = true;
  p.queries.spread_limit_prices = false;
  p.queries.id_order_none_when_unknown = true;
  p.queries.trades_of_order_from_list = true;
  p.queries.order_risk = OrderRiskRule::ByCode;
  p.quote_notice_keys = {"quote", "backtestfinished"};
  p.trade_snapshots = false;
  p.subscription_lifts_unsubscribed = false;
  p.road_numbers_items = true;
  p.road_marks_taken = true;
  p.order_wait_after_loss = std::chrono::seconds(10);
  p.refused_order_replies_text = true;
  p.order_answers_to_dispatcher = true;
  p.initialisation_watch = false;
  p.contain_item_errors = true;
  p.cache_night_hour = 20;
  p.cache_day_hour = 8;
  p.account_after_confirmation = true;
  p.instrument_days_from_now = true;
  p.average_price_one_rule = true;
  p.depth_keeps_untraded_levels = true;
  p.order_returns_answer_the_road = true;
  p.account_answer = AccountAnswer::AsReceived;
  p.position_line_plain = true;
  p.positions_subscribe_before_login = false;
  p.position_notices_before_login = true;
  p.depth_notice_at_last = true;
  p.empty_rate_integer_zeros = true;
  p.fill_account_end = FillAccountEnd::LotSums;
  p.lot_resets_integer_zero = true;
  p.quotes_on_putting_thread = true;
  p.quotes_wait_for_engine = true;
  p.profit_source = ProfitSource::PositionRecords;
  p.account_rule = AccountRule::PreBalance;
  p.trading_day_from_quote = true;
  p.change_filter_datetime = true;
  p.drop_unchanged_quotes = false;
  p.czce_average_price = false;
  p.market_data_copies = false;
  p.combination_notices_of_legs = false;
  p.day_margins = true;
  p.option_money_in_records = true;
  p.value_at_given_prices = true;
  p.legs_quoted_by_engine = true;
  p.skip_failing_quotes = true;
  p.account_record_class = record_class(RecordKind::Account);
  p.end_marker_key = "backtestfinished";
  return p;
}

}  // namespace fg
