// The table of blank record kinds: field names and defaults of each kind.
#include "platform/records/record_kinds.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace fg {

namespace {

using Fields = std::vector<std::pair<std::string, Value>>;

// Defaults (functions, not globals, so a blank record made while other files' statics start up
// finds them made).
Value text() { return Value(std::string()); }
// count() holds an integer and money() a floating value, so a blank field already holds the type
// its data will have.
Value count() { return Value(0); }
Value money() { return Value(0.0); }
// NaN never compares equal, not even to itself, so code testing for "none yet" has to use
// std::isnan rather than ==.
Value none_yet() { return Value(std::nan("")); }  // a price or profit an empty position does not have

// CThostFtdcDepthMarketDataField names; the five depth levels in the middle.
Fields quote_fields() {
  // The list order here is the field order of the built record.
  Fields f = {
      {"TradingDay", text()}, {"InstrumentID", text()}, {"ExchangeID", text()}, {"ExchangeInstID", text()},
      {"LastPrice", money()}, {"PreSettlementPrice", money()}, {"PreClosePrice", money()},
      {"PreOpenInterest", money()}, {"OpenPrice", money()}, {"HighestPrice", money()},
      {"LowestPrice", money()}, {"Volume", count()}, {"Turnover", money()}, {"OpenInterest", money()},
      {"ClosePrice", money()}, {"SettlementPrice", money()}, {"UpperLimitPrice", money()},
      {"LowerLimitPrice", money()}, {"PreDelta", money()}, {"CurrDelta", money()}, {"UpdateTime", text()},
      {"UpdateMillisec", count()},
  };
  // Each level adds four fields in the order BidPrice, BidVolume, AskPrice, AskVolume. Level 1
  // gives BidPrice1 through AskVolume1, and the five levels give 20 fields between the 22 before
  // and the 4 after, 46 in all.
  for (int n = 1; n <= 5; ++n) {
    const std::string level = std::to_string(n);
    f.emplace_back("BidPrice" + level, money());
    f.emplace_back("BidVolume" + level, count());
    f.emplace_back("AskPrice" + level, money());
    f.emplace_back("AskVolume" + level, count());
  }
  // These four follow the depth levels, keeping them after AskVolume5.
  f.insert(f.end(), {{"AveragePrice", money()}, {"ActionDay", text()}, {"BandingUpperPrice", money()},
                     {"BandingLowerPrice", money()}});
  return f;
}

// CThostFtdcTradingAccountField names.
Fields account_fields() {
  // All amounts start at 0.0, and only SettlementID is an integer.
  return {
      {"BrokerID", text()}, {"AccountID", text()}, {"PreMortgage", money()}, {"PreCredit", money()},
      {"PreDeposit", money()}, {"PreBalance", money()}, {"PreMargin", money()}, {"InterestBase", money()},
      {"Interest", money()}, {"Deposit", money()}, {"Withdraw", money()}, {"FrozenMargin", money()},
      {"FrozenCash", money()}, {"FrozenCommission", money()}, {"CurrMargin", money()}, {"CashIn", money()},
      {"Commission", money()}, {"CloseProfit", money()}, {"PositionProfit", money()}, {"Balance", money()},
      {"Available", money()}, {"WithdrawQuota", money()}, {"Reserve", money()}, {"TradingDay", text()},
      {"SettlementID", count()}, {"Credit", money()}, {"Mortgage", money()}, {"ExchangeMargin", money()},
      {"DeliveryMargin", money()}, {"ExchangeDeliveryMargin", money()}, {"ReserveBalance", money()},
      {"CurrencyID", text()},
  };
}

// The gateway's per-instrument position: lots, prices, profits, margins and rates of both sides.
Fields position_fields() {
  // Prices, profits and the strike start as NaN, while lots, margins and rates start at zero. The
  // instrument and exchange appear under both spellings as four separate fields, each starting
  // empty.
  return {
      {"pos_long", count()}, {"pos_long_today", count()}, {"pos_long_his", count()},
      {"open_price_long", none_yet()}, {"position_price_long", none_yet()},
      {"long_frozen_today", count()}, {"long_frozen_his", count()},
      {"pos_short", count()}, {"pos_short_today", count()}, {"pos_short_his", count()},
      {"open_price_short", none_yet()}, {"position_price_short", none_yet()},
      {"short_frozen_today", count()}, {"short_frozen_his", count()},
      {"position_profit_long", none_yet()}, {"float_profit_long", none_yet()},
      {"position_profit_short", none_yet()}, {"float_profit_short", none_yet()},
      {"margin", money()}, {"exch_margin", money()}, {"margin_long", money()}, {"margin_short", money()},
      {"margin_rate_long", money()}, {"margin_rate_short", money()},
      {"margin_volume_long", money()}, {"margin_volume_short", money()},
      {"instrument_id", text()}, {"exchange_id", text()}, {"InstrumentID", text()}, {"ExchangeID", text()},
      {"ins_class", text()}, {"strike_price", none_yet()},
      {"OpenRatioByMoney", money()}, {"OpenRatioByVolume", money()},
      {"CloseRatioByMoney", money()}, {"CloseRatioByVolume", money()},
      {"CloseTodayRatioByMoney", money()}, {"CloseTodayRatioByVolume", money()},
  };
}

// CThostFtdcOrderField names and the order book's key `order_id`.
Fields order_fields() {
  // order_id is the last field, after every CThostFtdcOrderField name.
  return {
      {"BrokerID", text()}, {"InvestorID", text()}, {"InstrumentID", text()}, {"ExchangeID", text()},
      {"OrderRef", text()}, {"UserID", text()}, {"OrderPriceType", text()}, {"Direction", text()},
      {"CombOffsetFlag", text()}, {"CombHedgeFlag", text()}, {"LimitPrice", money()},
      {"VolumeTotalOriginal", count()}, {"TimeCondition", text()}, {"GTDDate", text()},
      {"VolumeCondition", text()}, {"MinVolume", count()}, {"ContingentCondition", text()},
      {"StopPrice", money()}, {"ForceCloseReason", text()}, {"IsAutoSuspend", count()},
      {"RequestID", count()}, {"OrderLocalID", text()}, {"ParticipantID", text()}, {"ClientID", text()},
      {"TraderID", text()}, {"OrderSubmitStatus", text()}, {"TradingDay", text()}, {"SettlementID", count()},
      {"OrderSysID", text()}, {"OrderSource", text()}, {"OrderStatus", text()}, {"OrderType", text()},
      {"VolumeTraded", count()}, {"VolumeTotal", count()}, {"InsertDate", text()}, {"InsertTime", text()},
      {"ActiveTime", text()}, {"SuspendTime", text()}, {"UpdateTime", text()}, {"CancelTime", text()},
      {"SequenceNo", count()}, {"FrontID", count()}, {"SessionID", count()}, {"UserProductInfo", text()},
      {"StatusMsg", text()}, {"UserForceClose", count()}, {"BrokerOrderSeq", count()},
      {"RelativeOrderSysID", text()}, {"ZCETotalTradedVolume", count()}, {"IsSwapOrder", count()},
      {"InvestUnitID", text()}, {"AccountID", text()}, {"CurrencyID", text()}, {"OrderMemo", text()},
      {"order_id", text()},
  };
}

// CThostFtdcTradeField names; a blank trade is of the ordinary type "0".
Fields trade_fields() {
  // Every field starts empty or zero except TradeType.
  return {
      {"BrokerID", text()}, {"InvestorID", text()}, {"InstrumentID", text()}, {"ExchangeID", text()},
      {"OrderRef", text()}, {"UserID", text()}, {"TradeID", text()}, {"Direction", text()},
      {"OrderSysID", text()}, {"ParticipantID", text()}, {"ClientID", text()}, {"TradingRole", text()},
      {"OffsetFlag", text()}, {"HedgeFlag", text()}, {"Price", money()}, {"Volume", count()},
      {"TradeDate", text()}, {"TradeTime", text()}, {"TradeType", Value("0")}, {"PriceSource", text()},
      {"TraderID", text()}, {"OrderLocalID", text()}, {"SequenceNo", count()}, {"TradingDay", text()},
      {"SettlementID", count()}, {"BrokerOrderSeq", count()}, {"TradeSource", text()},
      {"InvestUnitID", text()},
  };
}

// CThostFtdcInstrumentField names.
Fields instrument_fields() {
  // Volumes and the delivery year and month are integers. The tick, ratios, strike and multiple
  // are floating values.
  return {
      {"InstrumentID", text()}, {"ExchangeID", text()}, {"InstrumentName", text()},
      {"ExchangeInstID", text()}, {"ProductID", text()}, {"ProductClass", text()},
      {"DeliveryYear", count()}, {"DeliveryMonth", count()}, {"MaxMarketOrderVolume", count()},
      {"MinMarketOrderVolume", count()}, {"MaxLimitOrderVolume", count()}, {"MinLimitOrderVolume", count()},
      {"VolumeMultiple", count()}, {"PriceTick", money()}, {"CreateDate", text()}, {"OpenDate", text()},
      {"ExpireDate", text()}, {"StartDelivDate", text()}, {"EndDelivDate", text()},
      {"InstLifePhase", text()}, {"IsTrading", count()}, {"PositionType", text()},
      {"PositionDateType", text()}, {"LongMarginRatio", money()}, {"ShortMarginRatio", money()},
      {"MaxMarginSideAlgorithm", text()}, {"UnderlyingInstrID", text()}, {"StrikePrice", money()},
      {"OptionsType", text()}, {"UnderlyingMultiple", money()}, {"CombinationType", text()},
  };
}

// Fields is taken by value so each name and blank can be moved into the record rather than copied.
// Reserving first sizes the record for all its fields, and fields keep the list's order.
Record build(Fields fields) {
  Record r;
  r.reserve(fields.size());
  for (auto& [name, blank] : fields) r.append_new(Value(std::move(name)), std::move(blank));
  return r;
}

}  // namespace

// Each kind has a case. The trailing "" covers only values outside the enum.
std::string_view record_kind_name(RecordKind kind) noexcept {
  switch (kind) {
    case RecordKind::Quote: return "Quote";
    case RecordKind::Account: return "Account";
    case RecordKind::Position: return "Position";
    case RecordKind::Order: return "Order";
    case RecordKind::Trade: return "Trade";
    case RecordKind::InstrumentProperty: return "InstrumentProperty";
  }
  return "";
}

// The match is exact and case-sensitive, over every kind in kRecordKinds, with nullopt when no
// name matches.
std::optional<RecordKind> record_kind_named(std::string_view name) noexcept {
  for (RecordKind k : kRecordKinds)
    if (record_kind_name(k) == name) return k;
  return std::nullopt;
}

// The class is the kind's numeric value plus one, so class 0 never names a kind.
uint8_t record_class(RecordKind kind) noexcept { return static_cast<uint8_t>(static_cast<uint8_t>(kind) + 1); }

// This undoes record_class: a class from 1 to the kind count maps to kRecordKinds[c - 1]. Class 0
// and anything past the count give nullopt.
std::optional<RecordKind> record_kind_of_class(uint8_t c) noexcept {
  if (c == 0 || c > kRecordKinds.size()) return std::nullopt;
  return kRecordKinds[c - 1];
}

// All blanks are built once, on first call, and the returned references last for the program.
// Callers copy a blank to get a record they can change.
const Record& blank_record(RecordKind kind) {
  static const std::array<Record, kRecordKinds.size()> blanks = {
      build(quote_fields()), build(account_fields()), build(position_fields()),
      build(order_fields()), build(trade_fields()),   build(instrument_fields()),
  };
  // The kind's numeric value is the slot, so the list above must follow the enum's order.
  return blanks[static_cast<size_t>(kind)];
}

}  // namespace fg
