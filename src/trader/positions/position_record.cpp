// Position records: plain instruments, combinations through their rows, paired combinations.
#include "trader/positions/position_record.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/instruments.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/spread_quote.hpp"

namespace fg::books {

namespace {

const double kNan = std::nan("");

// The class of an option type, or `other`.
std::string option_class(const Value& options_type, const char* other) {
  if (is_text(options_type, "1") || (options_type.is_int() && options_type.as_int() == 1)) return "CALL";
  if (is_text(options_type, "2") || (options_type.is_int() && options_type.as_int() == 2)) return "PUT";
  return other;
}

// Working values of one record, in the order of its keys.
struct Sides {
  long long pos_long = 0, pos_long_today = 0, pos_short = 0, pos_short_today = 0;
  double open_long = kNan, position_long = kNan, open_short = kNan, position_short = kNan;
  double pp_long = kNan, fp_long = kNan, pp_short = kNan, fp_short = kNan;
  double margin = 0.0, exch_margin = 0.0, margin_long = 0.0, margin_short = 0.0;
};

struct Facts {
  double vm = kNan;
  Value exchange_id;
  std::string ins_class;
  double strike = kNan;
};

// The keys every position record begins with, in their order: the record is built on this
// layout, so its keys are interned once and it finds them through the layout's shared table
// instead of an index of its own (what frozen and fees merge in beyond them is searched as usual).
// Room for the layout's figures while a record is written over (record_layout() has 38 keys).
constexpr size_t kRecordKeys = 48;

const KeyLayout& record_layout() {
  static const KeyLayout layout({"pos_long", "pos_long_today", "pos_long_his", "open_price_long",
                                 "position_price_long", "long_frozen_today", "long_frozen_his", "pos_short",
                                 "pos_short_today", "pos_short_his", "open_price_short", "position_price_short",
                                 "short_frozen_today", "short_frozen_his", "position_profit_long",
                                 "float_profit_long", "position_profit_short", "float_profit_short", "margin",
                                 "exch_margin", "margin_long", "margin_short", "margin_rate_long",
                                 "margin_rate_short", "margin_volume_long", "margin_volume_short", "instrument_id",
                                 "exchange_id", "InstrumentID", "ExchangeID", "ins_class", "strike_price",
                                 "OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
                                 "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"});
  return layout;
}

// The margin-rate keys' values (margin_rate_long, margin_rate_short, margin_volume_long,
// margin_volume_short), each handed to add(value): the per-money and per-lot ratios when either
// long ratio is set (a NaN counts as set), else the record's LongMarginRatio / ShortMarginRatio
// and 0.0 per lot.
template <class Add>
void margin_rate_values(const Record& margin_rates, Add&& add) {
  const Value& lm = margin_rates.at(literal_key<"LongMarginRatioByMoney">());
  const Value& lv = margin_rates.at(literal_key<"LongMarginRatioByVolume">());
  if (lm.as_float() != 0.0 || lv.as_float() != 0.0) {
    add(lm);
    add(margin_rates.at(literal_key<"ShortMarginRatioByMoney">()));
    add(lv);
    add(margin_rates.at(literal_key<"ShortMarginRatioByVolume">()));
  } else {
    add(margin_rates.at(literal_key<"LongMarginRatio">()));
    add(margin_rates.at(literal_key<"ShortMarginRatio">()));
    add(Value(0.0));
    add(Value(0.0));
  }
}

// The values of a record's layout keys, in their order, each handed to put(position, value).
template <class Put>
void layout_values(const std::string& id, const Sides& s, const Facts& f, const Record& margin_rates, Put&& put) {
  const KeyLayout& layout = record_layout();
  size_t n = 0;
  auto add = [&](Value v) { put(n++, std::move(v)); };
  // Each side's volumes, then its two frozen volumes, which a fresh record holds at 0.
  auto add_side = [&](long long pos, long long today, double open, double position) {
    add(Value(pos));
    add(Value(today));
    add(Value(pos - today));
    add(Value(open));
    add(Value(position));
    add(Value(0));
    add(Value(0));
  };
  add_side(s.pos_long, s.pos_long_today, s.open_long, s.position_long);
  add_side(s.pos_short, s.pos_short_today, s.open_short, s.position_short);
  add(Value(s.pp_long));
  add(Value(s.fp_long));
  add(Value(s.pp_short));
  add(Value(s.fp_short));
  add(Value(s.margin));
  add(Value(s.exch_margin));
  add(Value(s.margin_long));
  add(Value(s.margin_short));
  margin_rate_values(margin_rates, add);
  add(Value(id));
  add(f.exchange_id);
  add(Value(id));
  add(f.exchange_id);
  add(Value(f.ins_class));
  add(Value(f.strike));
  while (n < layout.size()) add(Value(0.0));  // the six fee ratios, 0.0 until the fees merge in
}

Record assemble(const std::string& id, const Sides& s, const Facts& f, const Record& margin_rates,
                const Record& fees, const Record& frozen) {
  const KeyLayout& layout = record_layout();
  Record r;
  r.reserve(layout.size() + 8);
  r.stamp(layout);
  layout_values(id, s, f, margin_rates, [&](size_t n, Value v) { r.append_new(layout.key(n), std::move(v)); });
  r.update(frozen);
  r.update(fees);
  return r;
}

// Whether a stored figure already is `v`: the same kind and bits, or the same text.
bool identical(const Value& stored, const Value& v) {
  return stored.same_word(v) || (stored.is_str() && v.is_str() && stored.as_str() == v.as_str());
}

// Facts of a plain id from its own record, of a combination from leg 1's.
Facts facts_of(const std::string& id, const Record& instruments, std::string_view combination_class) {
  Facts f;
  const bool comb = is_combination(id);
  const std::string src = comb ? two_legs(id).first : id;
  const Record& ins = instruments.at(Value(src)).as_map();
  f.vm = volume_multiple(ins);
  f.exchange_id = ins.at(literal_key<"ExchangeID">());
  const std::string other = comb ? std::string(combination_class) : std::string("FUTURE");
  f.ins_class = option_class(ins.at(literal_key<"OptionsType">()), other.c_str());
  if (f.ins_class == "CALL" || f.ins_class == "PUT") f.strike = ins.at(literal_key<"StrikePrice">()).as_float();
  return f;
}

// How sum_lots reads a lot: from its record by key, or from the figures read from it once.
struct RecordReader {
  const Value& count_key;
  long long count(const Record* l) const { return lot_count(*l, count_key); }
  double margin(const Record* l) const { return l->at(literal_key<"Margin">()).as_float(); }
  double exch_margin(const Record* l) const { return l->at(literal_key<"ExchMargin">()).as_float(); }
  double open(const Record* l) const { return l->at(literal_key<"OpenPrice">()).as_float(); }
  double last_settlement(const Record* l) const { return l->at(literal_key<"LastSettlementPrice">()).as_float(); }
  bool today_(const Record* l, const std::string& trading_day) const { return plain(l->at(literal_key<"OpenDate">())) == trading_day; }
  bool buy(const Record* l) const { return is_text(l->at(literal_key<"Direction">()), "0"); }
};
struct FactsReader {
  bool first_volume;  // the count is TimeFirstVolume
  unsigned today;     // the series' number of the trading day's text
  long long count(const PlainLot* l) const { return first_volume ? l->first_volume : l->volume; }
  double margin(const PlainLot* l) const { return l->margin; }
  double exch_margin(const PlainLot* l) const { return l->exch_margin; }
  double open(const PlainLot* l) const { return l->open; }
  double last_settlement(const PlainLot* l) const { return l->last_settlement; }
  bool today_(const PlainLot* l, const std::string&) const { return l->date == today; }
  bool buy(const PlainLot* l) const { return l->buy; }
};

// Plain lots: counts, margins, costs (add_lot, each lot in turn), then the mark and profits
// (finish_sides). One definition for both readers, so the figures from the lots' facts are those
// from their records bit for bit.
template <class Lot, class Reader>
void add_lot(LotTotals& t, const Lot* lot, const Reader& rd, const std::string& trading_day) {
  const long long v = rd.count(lot);
  if (v <= 0) return;
  const double margin = rd.margin(lot);
  t.margin += margin;
  t.exch_margin += rd.exch_margin(lot);
  const double open = rd.open(lot);
  const bool today = rd.today_(lot, trading_day);
  const double hold = today ? open : rd.last_settlement(lot);
  if (rd.buy(lot)) {
    t.pos_long += v;
    t.margin_long += margin;
    t.cost_long += v * open;
    if (today) t.pos_long_today += v;
    t.pcost_long += v * hold;
  } else {
    t.pos_short += v;
    t.margin_short += margin;
    t.cost_short += v * open;
    if (today) t.pos_short_today += v;
    t.pcost_short += v * hold;
  }
}

// `fallback`: the first lot's LastSettlementPrice, the mark without a quote.
void finish_sides(Sides& s, const LotTotals& t, double fallback, const Value* quote, const Facts& f) {
  s.pos_long = t.pos_long;
  s.pos_long_today = t.pos_long_today;
  s.pos_short = t.pos_short;
  s.pos_short_today = t.pos_short_today;
  s.margin = t.margin;
  s.exch_margin = t.exch_margin;
  s.margin_long = t.margin_long;
  s.margin_short = t.margin_short;
  if (s.pos_long != 0) {
    s.open_long = t.cost_long / s.pos_long;
    s.position_long = t.pcost_long / s.pos_long;
  }
  if (s.pos_short != 0) {
    s.open_short = t.cost_short / s.pos_short;
    s.position_short = t.pcost_short / s.pos_short;
  }
  double mark = fallback;
  if (quote) mark = lot_mark(quote->as_map());
  if (s.pos_long != 0) {
    s.pp_long = (mark - s.position_long) * s.pos_long * f.vm;
    s.fp_long = (mark - s.open_long) * s.pos_long * f.vm;
  }
  if (s.pos_short != 0) {
    s.pp_short = (s.position_short - mark) * s.pos_short * f.vm;
    s.fp_short = (s.open_short - mark) * s.pos_short * f.vm;
  }
}

// Combination rows through their leg lots.
// A combination row and its leg lot.
struct RowLot {
  const Record* row;
  const Value* lot;
};

void sum_rows(Sides& s, const std::string& id, const std::vector<RowLot>& rows, const PositionView& v,
              const Facts& f) {
  const auto [leg1, leg2] = two_legs(id);
  double cost_long = 0.0, cost_short = 0.0, pcost_long = 0.0, pcost_short = 0.0;
  for (const auto& [row, lot] : rows) {
    const long long n = lot_count(*row, literal_key<"TotalAmt">());
    const double margin = row->at(literal_key<"Margin">()).as_float();
    s.margin += margin;
    s.exch_margin += row->at(literal_key<"ExchMargin">()).as_float();
    const bool today = plain(row->at(literal_key<"OpenDate">())) == v.trading_day;
    const bool first = plain(row->at(literal_key<"InstrumentID">())) == leg1;
    const bool buy = is_text(row->at(literal_key<"Direction">()), "0");
    double p = 0.0, h = 0.0;
    if (lot) {
      p = lot->as_map().at(literal_key<"OpenPrice">()).as_float();
      h = today ? p : lot->as_map().at(literal_key<"LastSettlementPrice">()).as_float();
    }
    const double add = lot ? n * p : 0.0, hadd = lot ? n * h : 0.0;
    if (buy && first) {
      s.pos_long += n;
      s.margin_long += margin;
      if (today) s.pos_long_today += n;
      cost_long += add;
      pcost_long += hadd;
    } else if (buy) {
      s.margin_short += margin;
      cost_short -= add;
      pcost_short -= hadd;
    } else if (first) {
      s.pos_short += n;
      s.margin_short += margin;
      if (today) s.pos_short_today += n;
      cost_short += add;
      pcost_short += hadd;
    } else {
      s.margin_long += margin;
      cost_long -= add;
      pcost_long -= hadd;
    }
  }
  const bool known = v.instruments.contains(Value(id));
  if (s.pos_long != 0 && known) {
    s.open_long = cost_long / s.pos_long;
    s.position_long = pcost_long / s.pos_long;
  }
  if (s.pos_short != 0 && known) {
    s.open_short = cost_short / s.pos_short;
    s.position_short = pcost_short / s.pos_short;
  }
  const Value* q1 = v.quotes.find(Value(leg1));
  const Value* q2 = v.quotes.find(Value(leg2));
  if (!q1 || !q2) return;
  // Valued as a broker's statement values it: at its legs' marks, one price for both sides.
  const double bid = combination_mark(q1->as_map(), q2->as_map()), ask = bid;
  if (s.pos_long != 0) {
    s.pp_long = (bid - s.position_long) * s.pos_long * f.vm;
    s.fp_long = (bid - s.open_long) * s.pos_long * f.vm;
  }
  if (s.pos_short != 0) {
    s.pp_short = (s.position_short - ask) * s.pos_short * f.vm;
    s.fp_short = (s.open_short - ask) * s.pos_short * f.vm;
  }
}

// One pricing walk: lots of `wanted` direction in list order until `target` lots are taken; the
// last lot counts only with the lots still missing.
double walk(const std::vector<const Record*>& list, const char* wanted, long long target, const Value& key) {
  long long taken = 0;
  double cost = 0.0;
  for (const Record* lot : list) {
    if (is_text(lot->at(literal_key<"Direction">()), wanted) && taken < target) {
      const long long v = lot_count(*lot, key);
      const double open = lot->at(literal_key<"OpenPrice">()).as_float();
      if (taken + v <= target) {
        taken += v;
        cost += v * open;
      } else {
        cost += (target - taken) * open;
        taken = target;
      }
    }
    if (taken >= target) break;
  }
  return cost;
}

std::vector<const Record*> sorted_by_open(std::vector<const Record*> lots, bool ascending) {
  std::stable_sort(lots.begin(), lots.end(), [ascending](const Record* a, const Record* b) {
    const double x = a->at(literal_key<"OpenPrice">()).as_float(), y = b->at(literal_key<"OpenPrice">()).as_float();
    return ascending ? x < y : y < x;
  });
  return lots;
}

}  // namespace

double signed_direction(const Value& d) {
  return (is_text(d, "0") || (d.is_int() && d.as_int() == 0)) ? 1.0 : -1.0;
}

long long lot_count(const Record& lot, const Value& key) {
  const Value& v = lot.at(key);
  return v.is_float() ? static_cast<long long>(v.as_float()) : v.as_int();
}

const Value& lot_count_key(const Value& exchange_id) {
  return (is_text(exchange_id, "DCE") || is_text(exchange_id, "GFEX")) ? literal_key<"TimeFirstVolume">() : literal_key<"Volume">();
}

namespace {
// Whether the lots of an instrument on `exchange_id` count by TimeFirstVolume.
bool counts_first_volume(const Value& exchange_id) { return &lot_count_key(exchange_id) == &literal_key<"TimeFirstVolume">(); }
}  // namespace

std::string leg_lot_key(const Record& row) {
  std::string key = plain(row.at(literal_key<"InstrumentID">()));
  key += plain(row.at(literal_key<"OpenDate">()));
  key += plain(row.at(literal_key<"Direction">()));
  key += plain(row.at(literal_key<"TradeID">()));
  key += '4';
  return key;
}

double volume_multiple(const Record& ins) {
  const Value& v = ins.at(literal_key<"VolumeMultiple">());
  if (v.is_str() || v.is_none()) return kNan;
  const double d = v.as_float();
  return d == 0.0 ? kNan : d;
}

RatePlan position_rate_plan(const std::string& id, const Record& instruments, const Record& quotes) {
  RatePlan plan;
  std::string src = id;
  if (is_combination(id)) {
    auto [leg1, leg2] = two_legs(id);
    src = leg1;
    plan.leg2 = leg2;
    instruments.at(Value(leg2));
  }
  const Record& ins = instruments.at(Value(src)).as_map();
  plan.id = src;
  if (is_option_type(ins.at(literal_key<"OptionsType">()))) {
    plan.option = true;
    plan.leg2.clear();
    const Value* q = quotes.find(Value(src));
    plan.input_price = q ? q->as_map().at(literal_key<"LastPrice">()) : ins.at(literal_key<"StrikePrice">());
  }
  return plan;
}

RatePlan comb_rate_plan(const std::string& comb, const Record& instruments, const Record& quotes) {
  const Record& ins = instruments.at(Value(comb)).as_map();
  if (is_option_type(ins.at(literal_key<"OptionsType">()))) {
    const Value* q = quotes.find(Value(comb));
    return RatePlan{true, comb, "", q ? q->as_map().at(literal_key<"LastPrice">()) : ins.at(literal_key<"StrikePrice">())};
  }
  auto [leg1, leg2] = two_legs(comb);
  instruments.at(Value(leg1));
  instruments.at(Value(leg2));
  return RatePlan{false, leg1, leg2, Value()};
}

namespace {

// The working values of the record of `id` walked over v.details (or a combination's rows).
Sides walked_sides(const std::string& id, const PositionView& v, const Facts& f) {
  Sides s;
  const Value key(id);
  std::vector<const Record*> lots;
  if (!v.details.empty()) {
    for (const auto& [k, lot] : v.details)
      if (lot.as_map().at(literal_key<"InstrumentID">()) == key) lots.push_back(&lot.as_map());
    if (!lots.empty()) {
      const Value& count_key = is_combination(id) ? literal_key<"Volume">() : lot_count_key(f.exchange_id);
      const RecordReader reader{count_key};
      LotTotals t;
      for (const Record* lot : lots) add_lot(t, lot, reader, v.trading_day);
      finish_sides(s, t, reader.last_settlement(lots.front()), v.quotes.find(key), f);
    }
  }
  // A combination without lots of its own, through its rows whose leg lot is there (none when
  // `details` is empty and no other place is named).
  if (lots.empty() && is_combination(id) && (!v.details.empty() || v.leg_lot)) {
    // Each row with its leg lot, found once: the sums read the lot the test found.
    std::vector<RowLot> rows;
    auto take = [&](const Value& row) {
      const Record& r = row.as_map();
      if (r.at(literal_key<"CombInstrumentID">()) != key) return;
      const Value leg(leg_lot_key(r));
      if (const Value* lot = v.leg_lot ? (*v.leg_lot)(leg) : v.details.find(leg)) rows.push_back({&r, lot});
    };
    if (v.rows_index) {
      // The rows filed under the combination, in book order: no other passes the first test.
      const auto& entries = v.combine_details.entries();
      for (std::size_t pos : v.rows_index->rows_of_comb(id)) take(entries[pos].second);
    } else {
      for (const auto& [k, row] : v.combine_details) take(row);
    }
    if (!rows.empty()) sum_rows(s, id, rows, v, f);
  }
  return s;
}

}  // namespace

Record position_record(const std::string& id, const PositionView& v, const Record& margin_rates, const Record& fees,
                       const Record& frozen) {
  const Facts f = facts_of(id, v.instruments, v.combination_class);
  return assemble(id, walked_sides(id, v, f), f, margin_rates, fees, frozen);
}

namespace {

// The working values of a plain id's record from its lots' facts.
Sides plain_sides(const std::string& id, const LotSeries* series, const PositionView& v, const Facts& f) {
  Sides s;
  if (!series) return s;
  const bool first_volume = counts_first_volume(f.exchange_id);
  const KeptLotTotals& kept = kept_lot_totals(*series, first_volume, series->date_number(v.trading_day));
  if (kept.first == static_cast<size_t>(-1)) return s;
  const FactsReader reader{first_volume, kept.today};
  finish_sides(s, kept.totals, reader.last_settlement(&series->plain[kept.first]), v.quotes.find(Value(id)), f);
  return s;
}

}  // namespace

const KeptLotTotals& kept_lot_totals(const LotSeries& series, bool first_volume, unsigned today) {
  // The lots filed under the id whose InstrumentID is the id, in book order, read from their
  // packed figures: the totals kept over the lots summed before, from the last checkpoint before
  // the first lot changed since (none: where they were summed to), and the lots after it added on.
  using Checkpoint = KeptLotTotals::Checkpoint;
  constexpr size_t kEvery = KeptLotTotals::kCheckpointLots;
  const std::vector<PlainLot>& lots = series.plain;
  const FactsReader reader{first_volume, today};
  KeptLotTotals& kept = series.kept_totals;
  if (!kept.valid || kept.today != today || kept.first_volume != first_volume || kept.upto > lots.size()) {
    kept = KeptLotTotals{};
    kept.valid = true;
    kept.today = today;
    kept.first_volume = first_volume;
  }
  size_t from = kept.upto;
  LotTotals totals = kept.totals;
  size_t first = kept.first;
  if (kept.stale_from < from) {
    const size_t j = kept.stale_from / kEvery;
    const Checkpoint& c = kept.checkpoints[j];
    from = j * kEvery;
    totals = c.totals;
    first = c.first;
    kept.checkpoints.resize(j + 1);
  }
  kept.stale_from = static_cast<size_t>(-1);
  // Summed in a local copy: the totals stay in registers through the walk instead of being
  // stored and loaded again for every lot (the same additions in the same order).
  const std::string unused_day;
  for (size_t n = from; n < lots.size(); ++n) {
    if (n % kEvery == 0 && n / kEvery == kept.checkpoints.size()) kept.checkpoints.push_back(Checkpoint{first, totals});
    if (!lots[n].id_matches) continue;
    if (first == static_cast<size_t>(-1)) first = n;
    add_lot(totals, &lots[n], reader, unused_day);
  }
  kept.totals = totals;
  kept.first = first;
  kept.upto = lots.size();
  return kept;
}

void keep_lot_totals(const LotSeries& series, const Record& instruments, const std::string& trading_day) {
  const Value* ins = instruments.find(Value(series.id));
  if (!ins || !ins->is_map()) return;
  const Value* exchange = ins->as_map().find(literal_key<"ExchangeID">());
  if (!exchange || series.irregular != 0) return;
  kept_lot_totals(series, counts_first_volume(*exchange), series.date_number(trading_day));
}

Record position_margin_rates(const std::string& id, const PositionView& v, const Record& margin_rates) {
  facts_of(id, v.instruments, v.combination_class);  // fails where a build would, before any figure
  static const KeyLayout layout({"margin_rate_long", "margin_rate_short", "margin_volume_long", "margin_volume_short"});
  Record out;
  out.reserve(layout.size());
  out.stamp(layout);
  size_t n = 0;
  margin_rate_values(margin_rates, [&](Value x) { out.append_new(layout.key(n++), std::move(x)); });
  return out;
}

Record plain_position_record(const std::string& id, const LotSeries* series, const PositionView& v,
                             const Record& margin_rates, const Record& fees, const Record& frozen) {
  const Facts f = facts_of(id, v.instruments, v.combination_class);
  return assemble(id, plain_sides(id, series, v, f), f, margin_rates, fees, frozen);
}

namespace {

// Writes the record of `id` with working values `s` over `stored`, which carries the layout.
void write_over(Record& stored, const std::string& id, const Sides& s, const Facts& f, const Record& margin_rates,
                const Record& fees, const Record& frozen) {
  const KeyLayout& layout = record_layout();
  // As store_or_merge merges a new record: the layout's values by place, where frozen's and then
  // fees' entries override them (the new record's own merges, the later value winning), then their
  // other entries in that order; each written only where the stored figure differs, so a record
  // nothing changed in is not copied from the notices that share it.
  std::array<const Value*, kRecordKeys> merged_in{};
  for (const Record* merged : {&frozen, &fees})
    for (const auto& [k, x] : merged->entries())
      if (const size_t p = layout.find(k); p != KeyLayout::npos) merged_in[p] = &x;
  // Every figure is worked out before the first is written: a look-up that fails leaves the
  // record as it was, as a failing rebuild does.
  std::array<Value, kRecordKeys> values;
  layout_values(id, s, f, margin_rates, [&](size_t n, Value x) { values[n] = std::move(x); });
  for (size_t n = 0; n < layout.size(); ++n) {
    const Value& final = merged_in[n] ? *merged_in[n] : values[n];
    if (!identical(std::as_const(stored).value_at(n), final)) stored.value_at(n) = final;
  }
  for (const Record* merged : {&frozen, &fees})
    for (const auto& [k, x] : merged->entries()) {
      if (layout.find(k) != KeyLayout::npos) continue;
      const Value* at = std::as_const(stored).find(k);
      if (!at || !identical(*at, x)) stored.set(k, x);
    }
}

bool carries_layout(const Record& stored) {
  return stored.layout() == &record_layout() && stored.size() >= record_layout().size() &&
         record_layout().size() <= kRecordKeys;
}

}  // namespace

bool write_plain_position_record(Record& stored, const std::string& id, const LotSeries* series,
                                 const PositionView& v, const Record& margin_rates, const Record& fees,
                                 const Record& frozen) {
  if (!carries_layout(stored)) return false;
  const Facts f = facts_of(id, v.instruments, v.combination_class);
  write_over(stored, id, plain_sides(id, series, v, f), f, margin_rates, fees, frozen);
  return true;
}

bool write_position_record(Record& stored, const std::string& id, const PositionView& v, const Record& margin_rates,
                           const Record& fees, const Record& frozen) {
  if (!carries_layout(stored)) return false;
  const Facts f = facts_of(id, v.instruments, v.combination_class);
  write_over(stored, id, walked_sides(id, v, f), f, margin_rates, fees, frozen);
  return true;
}

Record comb_position_record(const std::string& comb, bool best_price, const PositionView& v,
                            const Record& margin_rates, const Record& fees, const Record& frozen,
                            const QuoteCheck& check) {
  const auto [leg1, leg2] = two_legs(comb);
  const Record& cins = v.instruments.at(Value(comb)).as_map();
  Facts f;
  f.vm = volume_multiple(v.instruments.at(Value(leg1)).as_map());
  f.exchange_id = cins.at(literal_key<"ExchangeID">());
  f.ins_class = option_class(cins.at(literal_key<"OptionsType">()), std::string(v.combination_class).c_str());
  if (f.ins_class == "CALL" || f.ins_class == "PUT") f.strike = cins.at(literal_key<"StrikePrice">()).as_float();
  Sides s;
  const Value& key = lot_count_key(f.exchange_id);
  std::vector<const Record*> lots1, lots2;
  const Value id1(leg1), id2(leg2);
  for (const auto& [k, lot] : v.details) {
    const Record& r = lot.as_map();
    const Value& iid = r.at(literal_key<"InstrumentID">());
    if (iid != id1 && iid != id2) continue;
    if (lot_count(r, key) == 0) continue;
    (iid == id1 ? lots1 : lots2).push_back(&r);
  }
  if (!lots1.empty() && !lots2.empty()) {
    auto sum = [&](const std::vector<const Record*>& lots, const char* dir, bool today_only) {
      long long n = 0;
      for (const Record* r : lots)
        if (is_text(r->at(literal_key<"Direction">()), dir) && (!today_only || plain(r->at(literal_key<"OpenDate">())) == v.trading_day))
          n += lot_count(*r, key);
      return n;
    };
    s.pos_long = std::min(sum(lots1, "0", false), sum(lots2, "1", false));
    s.pos_long_today = std::min(sum(lots1, "0", true), sum(lots2, "1", true));
    s.pos_short = std::min(sum(lots1, "1", false), sum(lots2, "0", false));
    s.pos_short_today = std::min(sum(lots1, "1", true), sum(lots2, "0", true));
    const Value* q1 = v.quotes.find(id1);
    const Value* q2 = v.quotes.find(id2);
    const bool legs_pass = q1 && q2 && check(q1->as_map()) && check(q2->as_map());
    if (s.pos_long > 0) {
      const double c1 = walk(sorted_by_open(lots1, best_price), "0", s.pos_long, key);
      const double c2 = walk(sorted_by_open(lots2, !best_price), "1", s.pos_long, key);
      s.open_long = s.position_long = (c1 - c2) / s.pos_long;
      if (legs_pass)
        s.fp_long = (q1->as_map().at(literal_key<"BidPrice1">()).as_float() - q2->as_map().at(literal_key<"AskPrice1">()).as_float() - s.open_long) *
                    s.pos_long * f.vm;
    }
    if (s.pos_short > 0) {
      const double c1 = walk(sorted_by_open(lots1, !best_price), "1", s.pos_short, key);
      const double c2 = walk(sorted_by_open(lots2, best_price), "0", s.pos_short, key);
      s.open_short = s.position_short = (c1 - c2) / s.pos_short;
      if (legs_pass)
        s.fp_short = (s.open_short - (q1->as_map().at(literal_key<"AskPrice1">()).as_float() - q2->as_map().at(literal_key<"BidPrice1">()).as_float())) *
                     s.pos_short * f.vm;
    }
  }
  return assemble(comb, s, f, margin_rates, fees, frozen);
}

}  // namespace fg::books
