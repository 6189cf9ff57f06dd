// Checks of a back-test's data against the recorded format: capital, instruments, frames, sources.
#include "backtest/data_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/derived_columns.hpp"
#include "backtest/frame_columns.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"

namespace fg {

namespace {

enum class Kind { Text, Number, Instant, InstantOrText, Day };

struct ColumnRule {
  std::string_view name;
  Kind kind;
  bool required;
};

// The quote columns of the recorded format with their kinds. Prices and volumes are taken as any
// number column (a whole-number price column is the same data); the date-time columns hold
// date-times, ctp_datetime a date-time or its ISO text; a day a text or its eight-digit integer
// (a CSV read without a schema gives one), read as its text (derived_columns.hpp).
constexpr ColumnRule kColumns[] = {
    {"InstrumentID", Kind::Text, true},        {"TradingDay", Kind::Day, true},
    {"datetime", Kind::Instant, true},         {"LastPrice", Kind::Number, true},
    {"ctp_datetime", Kind::InstantOrText, false}, {"ActionDay", Kind::Day, false},
    {"UpdateTime", Kind::Text, false},         {"ExchangeID", Kind::Text, false},
    {"ExchangeInstID", Kind::Text, false},     {"UpdateMillisec", Kind::Number, false},
    {"Volume", Kind::Number, false},           {"Turnover", Kind::Number, false},
    {"OpenInterest", Kind::Number, false},     {"PreOpenInterest", Kind::Number, false},
    {"AveragePrice", Kind::Number, false},     {"OpenPrice", Kind::Number, false},
    {"HighestPrice", Kind::Number, false},     {"LowestPrice", Kind::Number, false},
    {"ClosePrice", Kind::Number, false},       {"PreClosePrice", Kind::Number, false},
    {"SettlementPrice", Kind::Number, false},  {"PreSettlementPrice", Kind::Number, false},
    {"UpperLimitPrice", Kind::Number, false},  {"LowerLimitPrice", Kind::Number, false},
    {"BandingUpperPrice", Kind::Number, false}, {"BandingLowerPrice", Kind::Number, false},
    {"CurrDelta", Kind::Number, false},        {"PreDelta", Kind::Number, false},
    {"AskPrice1", Kind::Number, false},        {"AskPrice2", Kind::Number, false},
    {"AskPrice3", Kind::Number, false},        {"AskPrice4", Kind::Number, false},
    {"AskPrice5", Kind::Number, false},        {"BidPrice1", Kind::Number, false},
    {"BidPrice2", Kind::Number, false},        {"BidPrice3", Kind::Number, false},
    {"BidPrice4", Kind::Number, false},        {"BidPrice5", Kind::Number, false},
    {"AskVolume1", Kind::Number, false},       {"AskVolume2", Kind::Number, false},
    {"AskVolume3", Kind::Number, false},       {"AskVolume4", Kind::Number, false},
    {"AskVolume5", Kind::Number, false},       {"BidVolume1", Kind::Number, false},
    {"BidVolume2", Kind::Number, false},       {"BidVolume3", Kind::Number, false},
    {"BidVolume4", Kind::Number, false},       {"BidVolume5", Kind::Number, false},
};

// The instrument figures the back-test reads (sizes, rates, option costs): numbers, finite, not
// below 0.
constexpr std::string_view kFigures[] = {
    "VolumeMultiple",     "PriceTick",          "StrikePrice",          "OpenRatioByMoney",
    "OpenRatioByVolume",  "CloseRatioByMoney",  "CloseRatioByVolume",   "CloseTodayRatioByMoney",
    "CloseTodayRatioByVolume", "StrikeRatioByMoney", "StrikeRatioByVolume", "LongMarginRatio",
    "ShortMarginRatio",   "FixedMargin",        "MiniMargin",           "ExchFixedMargin",
    "ExchMiniMargin",     "Royalty",
};

bool kind_fits(DType t, Kind k) {
  switch (k) {
    case Kind::Text: return t == DType::String;
    case Kind::Number: return t == DType::Int64 || t == DType::Float64 || t == DType::UInt32;
    case Kind::Instant: return t == DType::DateTime;
    case Kind::InstantOrText: return t == DType::DateTime || t == DType::String;
    case Kind::Day: return t == DType::String || t == DType::Int64 || t == DType::UInt32;
  }
  return false;
}

const char* kind_text(Kind k) {
  switch (k) {
    case Kind::Text: return "String";
    case Kind::Number: return "a number type (Float64 or Int64)";
    case Kind::Instant: return "Datetime";
    case Kind::InstantOrText: return "Datetime or String";
    case Kind::Day: return "String or an integer type (YYYYMMDD)";
  }
  return "";
}

// "data_dfs[2] (rb2705)": the member, the place, and the first instrument the frame names.
std::string frame_label(const char* member, size_t k, const HeldFrame& t) {
  std::string label = std::string(member) + "[" + std::to_string(k) + "]";
  if (const FieldColumn* c = t.find("InstrumentID"); c && c->dtype() == DType::String)
    for (size_t r = 0; r < c->size(); ++r)
      if (!c->is_null(r)) {
        const Value id = c->get(r);
        if (!id.as_str().empty()) return label + " (" + std::string(id.as_str()) + ")";
      }
  return label;
}

// Rows that name an instrument (a source's blank steps name none).
bool names_instrument(const FieldColumn* id, size_t r) {
  return !id || (!id->is_null(r) && !id->get(r).as_str().empty());
}

// An integer day column: every cell of eight digits, as its text is read (20261214).
void check_day_numbers(const FieldColumn& c, const std::string& label) {
  std::string text;
  for (size_t r = 0; r < c.size(); ++r)
    if (!c.is_null(r) && !day_text(c.int_at(r), text))
      throw std::invalid_argument(label + ": column " + c.name() + " holds " + std::to_string(c.int_at(r)) +
                                  " in row " + std::to_string(r) + " (a day given as an integer has eight digits, "
                                  "YYYYMMDD)");
}

// A text day column: every cell of eight digits, as an integer day must be (a "2026121" or a
// "2026-12-14" would make a day of its own: the days merge and the report loses one). In a
// source only the rows that name an instrument carry a day.
void check_day_texts(const FieldColumn& c, const FieldColumn* id, const std::string& label, bool frame) {
  for (size_t r = 0; r < c.size(); ++r) {
    if (c.is_null(r) || (!frame && !names_instrument(id, r))) continue;
    const std::string_view day = c.text_at(r);
    bool digits = day.size() == 8;
    for (size_t n = 0; digits && n < day.size(); ++n) digits = day[n] >= '0' && day[n] <= '9';
    if (!digits)
      throw std::invalid_argument(label + ": column " + c.name() + " holds " + repr(Value(std::string(day))) +
                                  " in row " + std::to_string(r) + " (a day given as a text has eight digits, "
                                  "YYYYMMDD)");
  }
}

// The price limits and the price a lot outside them is valued at come together: both limits and
// PreSettlementPrice, or none of them (then no limit is tested and a lot is valued at LastPrice).
void check_price_limits(const HeldFrame& t, const std::string& label) {
  const bool upper = t.find("UpperLimitPrice") != nullptr, lower = t.find("LowerLimitPrice") != nullptr;
  const char* missing = upper && !lower   ? "LowerLimitPrice"
                        : lower && !upper ? "UpperLimitPrice"
                        : upper && !t.find("PreSettlementPrice") ? "PreSettlementPrice"
                                                                 : nullptr;
  if (missing)
    throw std::invalid_argument(label + " has no column " + missing +
                                " (a frame with price limits needs UpperLimitPrice, LowerLimitPrice and "
                                "PreSettlementPrice: a price outside the limits is valued at PreSettlementPrice)");
}

// The columns and kinds of one frame or source. A frame's datetime has no null and rises; in a
// source only the rows that name an instrument need one.
void check_table(const HeldFrame& t, const std::string& label, bool frame) {
  if (t.height() == 0) return;  // nothing of it is replayed or looked up
  const FieldColumn* id = nullptr;
  bool names_any = true;
  std::vector<const FieldColumn*> day_texts;
  for (const ColumnRule& rule : kColumns) {
    const FieldColumn* found = t.find(rule.name);
    if (!found) {
      if (rule.required)
        throw std::invalid_argument(label + " has no column " + std::string(rule.name) +
                                    " (a back-test frame needs InstrumentID, TradingDay, datetime and LastPrice)");
      continue;
    }
    const FieldColumn& c = *found;
    if (c.dtype() == DType::Null) {
      // A column of nulls only (polars' Null type) carries nothing of the wrong kind; a source
      // whose InstrumentID is all null names no instrument at any step.
      if (rule.name == "InstrumentID" && !frame) {
        names_any = false;
        continue;
      }
      if (!rule.required) continue;
    }
    if (!kind_fits(c.dtype(), rule.kind))
      throw TypeError(label + ": column " + std::string(rule.name) + " must be " + kind_text(rule.kind) + ", not " +
                      dtype_name(c.dtype()));
    if (rule.name == "InstrumentID") id = &c;
    if (rule.kind == Kind::Day && c.dtype() != DType::String) check_day_numbers(c, label);
    if (rule.kind == Kind::Day && c.dtype() == DType::String) day_texts.push_back(&c);
  }
  // A source whose InstrumentID is all null has no row that carries a day.
  if (names_any)
    for (const FieldColumn* c : day_texts) check_day_texts(*c, id, label, frame);
  check_price_limits(t, label);
  if (!names_any) return;
  const FieldColumn& when = *t.find("datetime");
  bool have_last = false;
  int64_t last = 0;
  for (size_t r = 0; r < t.height(); ++r) {
    if (!frame && !names_instrument(id, r)) continue;
    if (when.is_null(r))
      throw std::invalid_argument(label + ": datetime is null in row " + std::to_string(r) +
                                  " (every quote needs its instant)");
    const int64_t at = when.int_at(r);
    if (frame && have_last && at < last)
      throw std::invalid_argument(label + ": datetime is not in ascending order (row " + std::to_string(r) +
                                  " lies before row " + std::to_string(r - 1) + "); sort the frame by datetime");
    have_last = true;
    last = at;
  }
}

}  // namespace

void check_balance(const Value& balance) {
  if (!balance.is_number() || balance.is_bool())
    throw TypeError(std::string("balance must be a number, not ") + balance.type_name());
  const double b = balance.as_float();
  if (!std::isfinite(b) || b < 0)
    throw std::invalid_argument("balance must be a finite amount not below 0, not " + repr(balance));
}

void check_instruments(const Record& symbol_infos) {
  for (const auto& [key, fields] : symbol_infos) {
    if (!fields.is_map())
      throw TypeError("the fields of instrument " + repr(key) + " must be a mapping, not " + fields.type_name());
    const Record& f = fields.as_map();
    for (std::string_view name : kFigures) {
      const Value* v = f.find(Value(std::string(name)));
      if (!v) continue;
      if (!v->is_number() || v->is_bool())
        throw TypeError("instrument " + repr(key) + ": " + std::string(name) + " must be a number, not " +
                        v->type_name());
      const double x = v->as_float();
      const bool size = name == "VolumeMultiple";
      if (!std::isfinite(x) || x < 0 || (size && x == 0))
        throw std::invalid_argument("instrument " + repr(key) + ": " + std::string(name) + " must be a finite " +
                                    (size ? "number above 0" : "number not below 0") + ", not " + repr(*v));
    }
  }
}

void check_frames(const HeldFrames& frames) {
  for (size_t k = 0; k < frames.size(); ++k) check_table(*frames[k], frame_label("data_dfs", k, *frames[k]), true);
}

void check_frames(const std::vector<Value>& frames) { check_frames(held_tables(frames, "data_dfs")); }

void check_sources(const HeldFrames& sources) {
  for (size_t k = 0; k < sources.size(); ++k)
    check_table(*sources[k], frame_label("quote_dfs", k, *sources[k]), false);
  // A source without rows (or columns) would end the replay before its first step and leave the
  // others' rows out without a word.
  size_t full = 0;
  while (full < sources.size() && sources[full]->is_empty()) ++full;
  if (full == sources.size()) return;  // no rows at all: an empty run, which says so
  for (size_t k = 0; k < sources.size(); ++k)
    if (sources[k]->is_empty())
      throw std::invalid_argument(frame_label("quote_dfs", k, *sources[k]) + " has no rows and " +
                                  frame_label("quote_dfs", full, *sources[full]) + " " +
                                  std::to_string(sources[full]->height()) +
                                  ": the replay ends with the shortest source, so nothing would be replayed");
}

void check_sources(const std::vector<Value>& sources) { check_sources(held_tables(sources, "quote_dfs")); }

void check_trader_instruments(const Record& symbol_infos) {
  check_instruments(symbol_infos);
  // A blank instrument record's VolumeMultiple is 0: a lot of an instrument given without one
  // would hold no margin and earn nothing, and its figures would be wrong without a word.
  for (const auto& [key, fields] : symbol_infos)
    if (!fields.as_map().contains(Value("VolumeMultiple")))
      throw std::invalid_argument("instrument " + repr(key) +
                                  " has no VolumeMultiple (a back-test instrument needs VolumeMultiple, a "
                                  "finite number above 0)");
}

void check_backtest_data(const BackTestStore& store) {
  check_balance(store.balance());
  check_trader_instruments(store.symbol_infos());
  check_frames(store.data_frames());
}

}  // namespace fg
