// The position record by separate sums over copied lots and leg rows.
#include "trader/frames/position_sums.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/spread_quote.hpp"

namespace fg {

namespace {

const double kNan = std::nan("");
const Value kInstrumentID("InstrumentID"), kDirection("Direction"), kOpenDate("OpenDate"), kOpenPrice("OpenPrice"),
    kLastSettlement("LastSettlementPrice"), kMargin("Margin"), kExchMargin("ExchMargin"), kVolume("Volume"),
    kTimeFirstVolume("TimeFirstVolume"), kTotalAmt("TotalAmt"), kTradeID("TradeID"), kTradeType("TradeType"),
    kCombInstrumentID("CombInstrumentID"), kLastPrice("LastPrice"), kUpper("UpperLimitPrice"),
    kLower("LowerLimitPrice"), kPreSettlement("PreSettlementPrice"), kBid1("BidPrice1"), kAsk1("AskPrice1"),
    kVolumeMultiple("VolumeMultiple"), kLong("0"), kShort("1");

// A running sum that keeps the kind of its terms as the record shows it: integer while every
// term is an integer (a count over no lots is 0), floating from the first floating term on.
struct Sum {
  bool is_int = true;
  long long i = 0;
  double d = 0.0;
  void add(const Value& v) {
    if (is_int && (v.is_int() || v.is_bool())) {
      i += v.as_int();
      return;
    }
    if (!v.is_number()) throw TypeError("a figure summed is not a number");
    if (is_int) {
      is_int = false;
      d = static_cast<double>(i);
    }
    d += v.as_float();
  }
  void add(double x) { add(Value(x)); }
  double real() const { return is_int ? static_cast<double>(i) : d; }
  bool nonzero() const { return is_int ? i != 0 : d != 0.0; }  // NaN is non-zero
  Value value() const { return is_int ? Value(static_cast<int64_t>(i)) : Value(d); }
};

Sum minus(const Sum& a, const Sum& b) {
  Sum r;
  if (a.is_int && b.is_int) {
    r.i = a.i - b.i;
  } else {
    r.is_int = false;
    r.d = a.real() - b.real();
  }
  return r;
}

// count x price, a product of a lot's fields.
Value times(const Value& count, const Value& price) {
  if (count.is_int() && (price.is_int() || price.is_bool())) return Value(count.as_int() * price.as_int());
  if (!count.is_number() || !price.is_number()) throw TypeError("a lot figure is not a number");
  return Value(count.as_float() * price.as_float());
}

// The working values of one record, with their starting values.
struct Figures {
  Sum pos_long, pos_long_today, pos_short, pos_short_today;
  double open_long = kNan, position_long = kNan, open_short = kNan, position_short = kNan;
  double pp_long = kNan, fp_long = kNan, pp_short = kNan, fp_short = kNan;
  Value margin{0.0}, exch_margin{0.0}, margin_long{0.0}, margin_short{0.0};
};

// What the record takes from the instrument (a combination's first leg).
struct Facts {
  double vm = kNan;  // contract multiplier; NaN for 0
  Value exchange_id;
  std::string ins_class;
  Value strike{kNan};
};

std::string option_class(const Value& t) {
  if (books::is_text(t, "1") || (t.is_int() && t.as_int() == 1)) return "CALL";
  if (books::is_text(t, "2") || (t.is_int() && t.as_int() == 2)) return "PUT";
  return "FUTURE";
}

double multiplier(const Value& v) {
  const double d = v.as_float();
  return d == 0.0 ? kNan : d;
}

class SumsCall {
 public:
  SumsCall(const PositionSumsBooks& b, const Value& id, bool block) : b_(b), id_(id), block_(block) {}

  Record run() {
    const std::string text = id_.is_str() ? id_.as_str() : std::string();
    comb_ = books::is_combination(text);
    // The legs first: an id that does not split fails before any look-up.
    if (comb_) legs_ = books::two_legs(text);
    const Value source = comb_ ? Value(legs_.first) : id_;
    const Record ins = instrument(source);
    facts_.vm = multiplier(books::field(ins, "VolumeMultiple"));
    facts_.exchange_id = books::field(ins, "ExchangeID");
    facts_.ins_class = option_class(books::field(ins, "OptionsType"));
    if (facts_.ins_class != "FUTURE") facts_.strike = books::field(ins, "StrikePrice");
    count_key_ = comb_ ? &kVolume : &books::lot_count_key(facts_.exchange_id);

    // Rates, in the order the record's sources are asked.
    Record margin_rates, fees;
    if (facts_.ins_class == "FUTURE") {
      margin_rates = b_.rates.symbol_marginrate(source, block_);
      fees = b_.rates.symbol_commission(source, block_);
      if (comb_) {
        // Asked for their effect alone: the answer is merged into leg 2's record.
        b_.rates.symbol_marginrate(Value(legs_.second), block_);
        b_.rates.symbol_commission(Value(legs_.second), block_);
      }
    } else {
      // An option, or a combination whose first leg is one: leg 1's option rates.
      const Value input_price = [&] {
        std::lock_guard lk(*b_.lock);
        const Value* q = b_.quotes->find(source);
        return q ? books::field(q->as_map(), "LastPrice") : books::field(ins, "StrikePrice");
      }();
      margin_rates = b_.rates.option_marginrate(source, input_price, block_);
      fees = b_.rates.option_commission(source, block_);
    }

    bool empty_book;
    {
      std::lock_guard lk(*b_.lock);
      empty_book = b_.details->empty();
    }
    if (!empty_book) {
      const std::vector<Record> lots = snapshot_lots();
      if (!lots.empty()) {
        if (b_.after_snapshot) b_.after_snapshot();
        plain_figures(lots);
      } else if (comb_) {
        combination_figures();
      }
    }
    return assemble(margin_rates, fees);
  }

 private:
  Record instrument(const Value& id) const {
    std::lock_guard lk(*b_.lock);
    return b_.instruments->at(id).as_map();
  }

  std::string trading_day() const {
    std::lock_guard lk(*b_.lock);
    return b_.trading_day();
  }

  // Copies of the lots that carry the id itself, in book order.
  std::vector<Record> snapshot_lots() const {
    std::vector<Record> out;
    std::lock_guard lk(*b_.lock);
    if (b_.lot_keys && id_.is_str()) {
      for (const std::string& key : b_.lot_keys(id_.as_str()))
        if (const Value* lot = b_.details->find(Value(key)))
          if (lot->as_map().at(kInstrumentID) == id_) out.push_back(lot->as_map());
      return out;
    }
    for (const auto& [key, lot] : *b_.details)
      if (lot.as_map().at(kInstrumentID) == id_) out.push_back(lot.as_map());
    return out;
  }

  void plain_figures(const std::vector<Record>& lots) {
    const Value day(trading_day());
    const double settlement_base = lots.front().at(kLastSettlement).as_float();
    const Value& count_key = *count_key_;
    auto today = [&](const Record& lot) { return lot.at(kOpenDate) == day; };
    auto side_of = [](const Record& lot, const Value& d) { return lot.at(kDirection) == d; };
    // One sum per figure, each its own pass, in the record's order.
    auto sum = [&](auto&& pick, auto&& term) {
      Sum s;
      for (const Record& lot : lots)
        if (pick(lot)) s.add(term(lot));
      return s;
    };
    auto all = [](const Record&) { return true; };
    auto margin = [](const Record& lot) { return lot.at(kMargin); };
    auto count = [&](const Record& lot) { return lot.at(count_key); };
    auto open_cost = [&](const Record& lot) { return times(lot.at(count_key), lot.at(kOpenPrice)); };
    auto hold_cost = [&](const Record& lot) {
      return times(lot.at(count_key), today(lot) ? lot.at(kOpenPrice) : lot.at(kLastSettlement));
    };
    f_.margin = sum(all, margin).value();
    f_.exch_margin = sum(all, [](const Record& lot) { return lot.at(kExchMargin); }).value();
    auto side = [&](const Value& d, Sum& pos, Sum& pos_today, Value& side_margin, double& open, double& hold) {
      auto in_side = [&](const Record& lot) { return side_of(lot, d); };
      pos = sum(in_side, count);
      pos_today = sum([&](const Record& lot) { return side_of(lot, d) && today(lot); }, count);
      if (!pos.nonzero()) return;
      side_margin = sum(in_side, margin).value();
      open = sum(in_side, open_cost).real() / pos.real();
      hold = sum(in_side, hold_cost).real() / pos.real();
    };
    side(kLong, f_.pos_long, f_.pos_long_today, f_.margin_long, f_.open_long, f_.position_long);
    side(kShort, f_.pos_short, f_.pos_short_today, f_.margin_short, f_.open_short, f_.position_short);

    // The mark: the quote's LastPrice within its limits, else its PreSettlementPrice; no quote:
    // the first lot's LastSettlementPrice.
    double mark = settlement_base;
    {
      std::lock_guard lk(*b_.lock);
      if (const Value* q = b_.quotes->find(id_)) {
        const Record& quote = q->as_map();
        const double last = quote.at(kLastPrice).as_float();
        mark = (quote.at(kUpper).as_float() >= last && last >= quote.at(kLower).as_float())
                   ? last
                   : quote.at(kPreSettlement).as_float();
      }
    }
    profits(mark, mark);
  }

  void profits(double long_mark, double short_mark) {
    if (f_.pos_long.nonzero()) {
      f_.pp_long = (long_mark - f_.position_long) * f_.pos_long.real() * facts_.vm;
      f_.fp_long = (long_mark - f_.open_long) * f_.pos_long.real() * facts_.vm;
    }
    if (f_.pos_short.nonzero()) {
      f_.pp_short = (f_.position_short - short_mark) * f_.pos_short.real() * facts_.vm;
      f_.fp_short = (f_.open_short - short_mark) * f_.pos_short.real() * facts_.vm;
    }
  }

  // A leg row copied with the key of the combination lot behind it.
  struct Row {
    Record row;
    Value lot_key;
  };

  // The key of the combination-derived lot of a leg row, through the lot book's one key rule.
  static Value combination_lot_key(const Record& row) {
    Record lot{{kInstrumentID, books::field(row, "InstrumentID")},
               {kOpenDate, books::field(row, "OpenDate")},
               {kDirection, books::field(row, "Direction")},
               {kTradeID, books::field(row, "TradeID")},
               {kTradeType, Value("4")}};
    return Value(books::lot_key(lot));
  }

  void combination_figures() {
    const Value leg1(legs_.first), leg2(legs_.second);
    // The multiplier is leg 1's, tested on leg 2's.
    {
      const Record ins1 = instrument(leg1);
      const Record ins2 = instrument(leg2);
      facts_.vm = books::field(ins2, "VolumeMultiple").as_float() != 0.0
                      ? books::field(ins1, "VolumeMultiple").as_float()
                      : kNan;
    }
    std::vector<Row> rows;
    {
      std::lock_guard lk(*b_.lock);
      for (const auto& [key, value] : *b_.combine_details) {
        const Record& row = value.as_map();
        if (row.at(kCombInstrumentID) != id_) continue;
        Value lot_key = combination_lot_key(row);
        if (b_.details->contains(lot_key)) rows.push_back(Row{row, std::move(lot_key)});
      }
    }
    if (rows.empty()) return;
    if (b_.after_snapshot) b_.after_snapshot();

    const Value day(trading_day());
    auto is = [](const Row& r, const Value& leg, const Value& d) {
      return r.row.at(kInstrumentID) == leg && r.row.at(kDirection) == d;
    };
    auto today = [&](const Row& r) { return r.row.at(kOpenDate) == day; };
    // The lot behind a row as it stands now; nullopt when it has left the book.
    auto lot_now = [&](const Row& r) -> std::optional<Record> {
      std::lock_guard lk(*b_.lock);
      const Value* lot = b_.details->find(r.lot_key);
      if (!lot) return std::nullopt;
      return lot->as_map();
    };
    auto open_cost = [&](const Row& r) -> Value {
      const std::optional<Record> lot = lot_now(r);
      if (!lot) return Value(kNan);
      return times(r.row.at(kTotalAmt), lot->at(kOpenPrice));
    };
    auto hold_cost = [&](const Row& r) -> Value {
      const std::optional<Record> lot = lot_now(r);
      if (!lot) return Value(kNan);
      return times(r.row.at(kTotalAmt), today(r) ? lot->at(kOpenPrice) : lot->at(kLastSettlement));
    };
    auto sum = [&](auto&& pick, auto&& term) {
      Sum s;
      for (const Row& r : rows)
        if (pick(r)) s.add(term(r));
      return s;
    };
    auto all = [](const Row&) { return true; };
    auto amount = [](const Row& r) { return r.row.at(kTotalAmt); };
    auto margin = [](const Row& r) { return r.row.at(kMargin); };
    auto known = [&] {
      std::lock_guard lk(*b_.lock);
      return b_.instruments->contains(id_);
    };

    f_.margin = sum(all, margin).value();
    f_.exch_margin = sum(all, [](const Row& r) { return r.row.at(kExchMargin); }).value();
    // A long combination is leg 1 bought and leg 2 sold; a short one the other way round. The
    // counts come from leg 1's rows alone.
    auto side = [&](const Value& d1, const Value& d2, Sum& pos, Sum& pos_today, Value& side_margin, double& open,
                    double& hold) {
      auto first = [&](const Row& r) { return is(r, leg1, d1); };
      auto second = [&](const Row& r) { return is(r, leg2, d2); };
      pos = sum(first, amount);
      pos_today = sum([&](const Row& r) { return first(r) && today(r); }, amount);
      if (!pos.nonzero()) return;
      side_margin = sum([&](const Row& r) { return first(r) || second(r); }, margin).value();
      if (!known()) return;
      const Sum open1 = sum(first, open_cost);
      const Sum open2 = sum(second, open_cost);
      open = minus(open1, open2).real() / pos.real();
      const Sum hold1 = sum(first, hold_cost);
      const Sum hold2 = sum(second, hold_cost);
      hold = minus(hold1, hold2).real() / pos.real();
    };
    side(kLong, kShort, f_.pos_long, f_.pos_long_today, f_.margin_long, f_.open_long, f_.position_long);
    side(kShort, kLong, f_.pos_short, f_.pos_short_today, f_.margin_short, f_.open_short, f_.position_short);

    // The spread's bid marks the long side, its ask the short side; without both legs' quotes
    // the marks are the settlement base, NaN here (no lot carries the combination id).
    double bid = kNan, ask = kNan;
    std::optional<Record> q1, q2;
    {
      std::lock_guard lk(*b_.lock);
      if (const Value* q = b_.quotes->find(leg1)) q1 = q->as_map();
      if (const Value* q = b_.quotes->find(leg2)) q2 = q->as_map();
    }
    if (q1 && q2) {
      const Record spread = books::spread_quote(*q1, *q2);
      ask = spread.at(kAsk1).as_float();
      bid = spread.at(kBid1).as_float();
    }
    profits(bid, ask);
  }

  Record assemble(const Record& margin_rates, const Record& fees) const {
    Record r;
    r.reserve(40);
    r.append_new(Value("pos_long"), f_.pos_long.value());
    r.append_new(Value("pos_long_today"), f_.pos_long_today.value());
    r.append_new(Value("pos_long_his"), minus(f_.pos_long, f_.pos_long_today).value());
    r.append_new(Value("open_price_long"), Value(f_.open_long));
    r.append_new(Value("position_price_long"), Value(f_.position_long));
    r.append_new(Value("long_frozen_today"), Value(0));
    r.append_new(Value("long_frozen_his"), Value(0));
    r.append_new(Value("pos_short"), f_.pos_short.value());
    r.append_new(Value("pos_short_today"), f_.pos_short_today.value());
    r.append_new(Value("pos_short_his"), minus(f_.pos_short, f_.pos_short_today).value());
    r.append_new(Value("open_price_short"), Value(f_.open_short));
    r.append_new(Value("position_price_short"), Value(f_.position_short));
    r.append_new(Value("short_frozen_today"), Value(0));
    r.append_new(Value("short_frozen_his"), Value(0));
    r.append_new(Value("position_profit_long"), Value(f_.pp_long));
    r.append_new(Value("float_profit_long"), Value(f_.fp_long));
    r.append_new(Value("position_profit_short"), Value(f_.pp_short));
    r.append_new(Value("float_profit_short"), Value(f_.fp_short));
    r.append_new(Value("margin"), f_.margin);
    r.append_new(Value("exch_margin"), f_.exch_margin);
    r.append_new(Value("margin_long"), f_.margin_long);
    r.append_new(Value("margin_short"), f_.margin_short);
    // The by-money and per-lot rates when either long one is set (a NaN counts as set), else
    // the ratio-based rates and no per-lot margin. Only the long side is tested.
    const Value& lm = books::field(margin_rates, "LongMarginRatioByMoney");
    const Value& lv = books::field(margin_rates, "LongMarginRatioByVolume");
    if (lm.as_float() != 0.0 || lv.as_float() != 0.0) {
      r.append_new(Value("margin_rate_long"), lm);
      r.append_new(Value("margin_rate_short"), books::field(margin_rates, "ShortMarginRatioByMoney"));
      r.append_new(Value("margin_volume_long"), lv);
      r.append_new(Value("margin_volume_short"), books::field(margin_rates, "ShortMarginRatioByVolume"));
    } else {
      r.append_new(Value("margin_rate_long"), books::field(margin_rates, "LongMarginRatio"));
      r.append_new(Value("margin_rate_short"), books::field(margin_rates, "ShortMarginRatio"));
      r.append_new(Value("margin_volume_long"), Value(0.0));
      r.append_new(Value("margin_volume_short"), Value(0.0));
    }
    r.append_new(Value("instrument_id"), id_);
    r.append_new(Value("exchange_id"), facts_.exchange_id);
    r.append_new(Value("InstrumentID"), id_);
    r.append_new(Value("ExchangeID"), facts_.exchange_id);
    r.append_new(Value("ins_class"), Value(facts_.ins_class));
    r.append_new(Value("strike_price"), facts_.strike);
    for (const char* k : {"OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
                          "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"})
      r.append_new(Value(k), Value(0.0));
    // The frozen volumes are counted last, after every figure.
    r.update(b_.rates.frozen_pos(id_));
    r.update(fees);
    return r;
  }

  const PositionSumsBooks& b_;
  const Value id_;
  const bool block_;
  bool comb_ = false;
  std::pair<std::string, std::string> legs_;
  Facts facts_;
  const Value* count_key_ = &kVolume;
  Figures f_;
};

}  // namespace

Record position_by_sums(const PositionSumsBooks& books, const Value& instrument_id, bool block) {
  return SumsCall(books, instrument_id, block).run();
}

}  // namespace fg
