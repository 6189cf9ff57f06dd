// The quote columns a back-test frame leaves out, derived from the columns it holds.
#include "backtest/derived_columns.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/calendar.hpp"
#include "core/table.hpp"

namespace fg {

namespace {

bool is_integer(DType t) { return t == DType::Int64 || t == DType::UInt32; }

// An integer day column as its eight-digit texts (nulls stay null; an integer of another length,
// which the data checks refuse, as its plain digits).
FieldColumn day_texts(const FieldColumn& days) {
  Column out(days.name(), DType::String);
  out.reserve(days.size());
  std::string text;
  for (size_t r = 0; r < days.size(); ++r) {
    if (days.is_null(r)) {
      out.push_null();
      continue;
    }
    const int64_t day = days.int_at(r);
    if (!day_text(day, text)) text = std::to_string(day);
    out.push_str(text);
  }
  return FieldColumn::converted(std::move(out));
}

bool blank(const FieldColumn& c, size_t r) {
  return c.is_null(r) || (c.dtype() == DType::String && c.text_at(r).empty());
}

// UpdateTime: the frame's own cell where it holds one, else HH:MM:SS of the row's datetime.
FieldColumn update_times(const FieldColumn* given, const FieldColumn& when) {
  Column out("UpdateTime", DType::String);
  out.reserve(when.size());
  for (size_t r = 0; r < when.size(); ++r) {
    if (given && !blank(*given, r)) {
      out.push_str(given->text_at(r));
    } else if (when.is_null(r)) {
      if (given && !given->is_null(r)) out.push_str("");
      else out.push_null();
    } else {
      const DateTime::Civil c = DateTime{when.int_at(r)}.civil();
      char hms[16];
      std::snprintf(hms, sizeof hms, "%02u:%02u:%02u", c.hour, c.minute, c.second);
      out.push_str(hms);
    }
  }
  return FieldColumn::converted(std::move(out));
}

// One price in every row, held once: a thin frame's replay costs no column per price it lacks.
FieldColumn constant_price(std::string name, double price, size_t rows) {
  return FieldColumn::constant(std::move(name), Value(price), rows);
}

// A price column whose null cells read `absent`, the figure a frame without the column gives
// (a null would reach the quote as None, which no price test or valuation can read: the engine
// would pass the whole row over). Nothing when the column holds no null.
std::optional<FieldColumn> with_absent_price(const FieldColumn& c, double absent) {
  if (c.dtype() == DType::Null) return constant_price(c.name(), absent, c.size());
  if (!c.any_null()) return std::nullopt;
  Column out(c.name(), DType::Float64);
  out.reserve(c.size());
  for (size_t r = 0; r < c.size(); ++r) out.push_float(c.is_null(r) ? absent : c.get(r).as_float());
  return FieldColumn::converted(std::move(out));
}

}  // namespace

bool day_text(int64_t day, std::string& text) {
  if (day < 10000000 || day > 99999999) return false;
  text = std::to_string(day);
  return true;
}

std::shared_ptr<const HeldFrame> with_derived_columns(std::shared_ptr<const HeldFrame> frame) {
  const HeldFrame& f = *frame;
  const FieldColumn* when = f.find("datetime");
  if (f.height() == 0 || !when || when->dtype() != DType::DateTime) return frame;

  std::vector<FieldColumn> columns = f.columns();
  bool changed = false;
  for (FieldColumn& c : columns)
    if ((c.name() == "TradingDay" || c.name() == "ActionDay") && is_integer(c.dtype())) {
      c = day_texts(c);
      changed = true;
    }
  const FieldColumn* times = f.find("UpdateTime");
  bool blank_times = !times;
  for (size_t r = 0; times && !blank_times && r < times->size(); ++r) blank_times = blank(*times, r);
  if (blank_times) {
    FieldColumn made = update_times(times && times->dtype() == DType::String ? times : nullptr, *when);
    if (times) {
      for (FieldColumn& c : columns)
        if (c.name() == "UpdateTime") c = std::move(made);
    } else {
      columns.push_back(std::move(made));
    }
    changed = true;
  }
  if (!f.find("ctp_datetime")) {
    columns.push_back(when->renamed("ctp_datetime"));
    changed = true;
  }
  // Null cells of the limits and the pre-settlement price: that figure absent for the row.
  for (FieldColumn& c : columns) {
    const bool number = c.dtype() == DType::Null || c.dtype() == DType::Float64 || c.dtype() == DType::Int64 ||
                        c.dtype() == DType::UInt32;  // of another kind, the data checks refuse it
    if (!number) continue;
    std::optional<FieldColumn> read;
    if (c.name() == "UpperLimitPrice") read = with_absent_price(c, std::numeric_limits<double>::infinity());
    else if (c.name() == "LowerLimitPrice") read = with_absent_price(c, -std::numeric_limits<double>::infinity());
    else if (c.name() == "PreSettlementPrice") read = with_absent_price(c, std::numeric_limits<double>::quiet_NaN());
    if (!read) continue;
    c = std::move(*read);
    changed = true;
  }
  if (!f.find("UpperLimitPrice") && !f.find("LowerLimitPrice")) {
    columns.push_back(constant_price("UpperLimitPrice", std::numeric_limits<double>::infinity(), f.height()));
    columns.push_back(constant_price("LowerLimitPrice", -std::numeric_limits<double>::infinity(), f.height()));
    changed = true;
  }
  // A book level the frame does not give has no price (0.0 would read as a price once no limit
  // bounds it: a combination valued from its legs' books at 0 - 0).
  for (const char* level : {"AskPrice1", "BidPrice1", "AskPrice2", "BidPrice2", "AskPrice3", "BidPrice3", "AskPrice4",
                            "BidPrice4", "AskPrice5", "BidPrice5"})
    if (!f.find(level)) {
      columns.push_back(constant_price(level, std::numeric_limits<double>::quiet_NaN(), f.height()));
      changed = true;
    }
  if (!f.find("PreSettlementPrice")) {
    columns.push_back(constant_price("PreSettlementPrice", std::numeric_limits<double>::quiet_NaN(), f.height()));
    changed = true;
  }
  if (!changed) return frame;
  return std::make_shared<const HeldFrame>(std::move(columns), f.height(), f.given());
}

}  // namespace fg
