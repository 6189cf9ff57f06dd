// Position rules: keys, frame twins, legs, margins, subscriptions and follow-up queries.
#include "trader/positions/position_rules.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "core/literal_key.hpp"
#include "trader/common/instruments.hpp"

namespace fg::books {

namespace {

// Appends the text form of `v` (books::plain) to `key`.
void append_plain(std::string& key, const Value& v) {
  if (v.is_str())
    key += v.as_str();
  else
    key += plain(v);
}

}  // namespace

std::string lot_key(const Value& instrument_id, const Value& open_date, const Value& direction,
                    const Value& trade_id, const Value& tt) {
  std::string key;
  key.reserve(40);
  append_plain(key, instrument_id);
  append_plain(key, open_date);
  append_plain(key, direction);
  append_plain(key, trade_id);
  // "#" (a combination's lot) and an empty or NUL trade type name the ordinary lot "0".
  if (tt.is_str() && (tt.as_str() == "#" || tt.as_str().empty() || tt.as_str() == std::string_view("\0", 1))) {
    key += "0";
  } else {
    append_plain(key, tt);
  }
  return key;
}

std::string lot_key(const Record& d) {
  // Read in this order, so a lot short of several fields fails on the first as ever.
  const Value& instrument_id = d.at(literal_key<"InstrumentID">());
  const Value& open_date = d.at(literal_key<"OpenDate">());
  const Value& direction = d.at(literal_key<"Direction">());
  const Value& trade_id = d.at(literal_key<"TradeID">());
  return lot_key(instrument_id, open_date, direction, trade_id, d.at(literal_key<"TradeType">()));
}

std::string store_new_lot(Record& details, Record lot) {
  // The one lot key: a "#" fill is keyed "0" as the position-detail answers key it, so a later
  // answer for the same lot merges into it instead of adding a second one.
  std::string key = lot_key(lot);
  Value k(key);
  if (details.contains(k)) return {};
  // Kept as plain text: lot keys come without end over a day, and the process keeps every
  // interned text for good.
  details.append_plain(std::move(k), Value(std::move(lot)));
  return key;
}

std::string position_key(const Record& s) {
  return plain(field(s, "InstrumentID")) + plain(field(s, "PosiDirection")) + plain(field(s, "PositionDate"));
}

std::string combine_detail_key(const Record& l) {
  return plain(field(l, "ComTradeID")) + plain(field(l, "OpenDate")) + plain(field(l, "LegID")) +
         plain(field(l, "TradeID"));
}

namespace {

// A column read as 64-bit integers (texts with their blanks removed when `strip`); a cell that
// does not read as one becomes null.
Column int_key_column(const Column& c, const std::string& name, bool strip) {
  Column out(name, DType::Int64);
  out.reserve(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    if (const std::optional<int64_t> k = int_sort_key(c, i, strip))
      out.push_int(*k);
    else
      out.push_null();
  }
  return out;
}

Table sorted_by_date_and_id(const Table& t, const std::string& id_col) {
  if (t.is_empty() || !t.has_column("OpenDate") || !t.has_column(id_col)) return t;
  const std::string id_num = id_col + "_num";
  Table s = t.with_column(int_key_column(t.column("OpenDate"), "OpenDate_num", false))
                .with_column(int_key_column(t.column(id_col), id_num, true));
  return s.sort({{"OpenDate_num"}, {id_num}}).drop({"OpenDate_num", id_num});
}

}  // namespace

std::optional<int64_t> int_sort_key(const Column& c, size_t i, bool strip) {
  if (c.is_null(i)) return std::nullopt;
  switch (c.dtype()) {
    case DType::Int64: return c.int_at(i);
    case DType::String: {
      // Read as a cast to Int64 reads a text, without building a column for the cell.
      std::string_view s = c.str_at(i);
      std::string stripped;
      if (strip && s.find(' ') != std::string_view::npos) {
        stripped.reserve(s.size());
        for (char ch : s)
          if (ch != ' ') stripped += ch;
        s = stripped;
      }
      int64_t v = 0;
      if (!int_of_text(s, v)) return std::nullopt;
      return v;
    }
    default: return std::nullopt;
  }
}

Table position_detail_frame(const Record& details) {
  return sorted_by_date_and_id(Table::from_records(book_records(details)), "TradeID");
}

Table positions_frame(const Record& summaries) { return Table::from_records(book_records(summaries)); }

Table combine_detail_frame(const Record& legs) {
  return sorted_by_date_and_id(Table::from_records(book_records(legs)), "ComTradeID");
}

PositionMargins position_margins(const Record& summaries, const std::string& instrument_id) {
  PositionMargins m;
  for (const auto& [k, v] : summaries) {
    const Record& s = v.as_map();
    if (plain(field(s, "InstrumentID")) != instrument_id) continue;
    const Value& dir = field(s, "PosiDirection");
    if (is_text(dir, "2")) m.margin_long += field(s, "UseMargin").as_float();
    if (is_text(dir, "3")) m.margin_short += field(s, "UseMargin").as_float();
    m.exch_margin += field(s, "ExchangeMargin").as_float();
  }
  return m;
}

List subscription_list(const Record& summaries, const Record& instruments) {
  List out;
  std::unordered_set<std::string> seen;
  for (const auto& [k, v] : summaries) {
    const Value& id = field(v.as_map(), "InstrumentID");
    if (!instruments.contains(id)) continue;
    if (seen.insert(plain(id)).second) out.push_back(id);
  }
  return out;
}

std::vector<std::pair<std::string, Record>> detail_followups(const Table& details, const Record& instruments) {
  std::vector<std::pair<std::string, Record>> out;
  auto no_back = [] { return Record{{Value("no_back"), Value(true)}}; };
  auto for_id = [](const Value& id) {
    return Record{{Value("InstrumentID"), id}, {Value("no_back"), Value(true)}};
  };
  auto trade_cost = [](const Value& id, const Record& ins) {
    return Record{{Value("InstrumentID"), id},
                  {Value("InputPrice"), field(ins, "StrikePrice")},
                  {Value("UnderlyingPrice"), Value(0)},
                  {Value("HedgeFlag"), Value("1")},
                  {Value("no_back"), Value(true)}};
  };
  out.emplace_back("ReqQryInstrumentMarginRate", no_back());
  out.emplace_back("ReqQryInstrumentCommissionRate", no_back());
  out.emplace_back("ReqQryOptionInstrCommRate", no_back());
  if (!details.is_empty()) {
    const Column& ids = details.column("InstrumentID");
    const Column& vol = details.column("Volume");
    auto distinct = [&](bool closed) {
      List l;
      std::unordered_set<std::string> seen;
      for (size_t i = 0; i < details.height(); ++i) {
        Value v = vol.get(i);
        bool zero = !v.is_none() && v == Value(0);
        if (zero != closed || ids.is_null(i)) continue;
        Value id = ids.get(i);
        if (seen.insert(plain(id)).second) l.push_back(std::move(id));
      }
      return l;
    };
    for (const Value& id : distinct(true)) {
      const Value* ins = instruments.find(id);
      if (!ins) continue;
      if (!is_option_type(field(ins->as_map(), "OptionsType"))) {
        out.emplace_back("ReqQryInstrumentMarginRate", for_id(id));
        out.emplace_back("ReqQryInstrumentCommissionRate", for_id(id));
      } else {
        out.emplace_back("ReqQryOptionInstrTradeCost", trade_cost(id, ins->as_map()));
        out.emplace_back("ReqQryOptionInstrCommRate", no_back());
      }
    }
    for (const Value& id : distinct(false)) {
      const Value* ins = instruments.find(id);
      if (!ins) continue;
      if (is_option_type(field(ins->as_map(), "OptionsType")))
        out.emplace_back("ReqQryOptionInstrTradeCost", trade_cost(id, ins->as_map()));
      out.emplace_back("ReqQryDepthMarketData", for_id(id));
    }
  }
  out.emplace_back("ReqQryTradingAccount", no_back());
  return out;
}

}  // namespace fg::books
