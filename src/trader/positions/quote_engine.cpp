// The quote engine of the positions component: every changed quote is completed, cached, keeps
// the cached combinations in step with their legs, revalues a held instrument's position and
// lots and the account, and leaves as notices and market-data copies.
//
// Runs on the quote worker's thread. Everything that reads or writes a book happens under one
// hold of data_lock per quote; the notices are copied there once and put on the owner's channels
// after the lock is released, in order (position, account, quote, combinations), so a full owner
// channel never holds up the books.
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "marketdata/quote_intake.hpp"
#include "trader/positions/depth_rules.hpp"
#include "trader/positions/position_record.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/positions.hpp"
#include "trader/positions/spread_quote.hpp"
#include "trader/responses/books.hpp"
#include "trader/responses/instruments.hpp"

namespace fg {

namespace {

const double kNan = std::nan("");
const Value kInstrumentID("InstrumentID"), kReturn("return"), kLastPrice("LastPrice"), kVolume("Volume"),
    kTurnover("Turnover"), kExchangeID("ExchangeID"), kPreSettlement("PreSettlementPrice"), kQuote("quote"),
    kPos("pos"), kAccount("account"), kDirection("Direction"), kOpenDate("OpenDate"), kOpenPrice("OpenPrice"),
    kSettlement("SettlementPrice"), kLastSettlement("LastSettlementPrice"), kByDate("PositionProfitByDate"),
    kByTrade("PositionProfitByTrade"), kVolumeMultiple("VolumeMultiple"), kPriceTick("PriceTick"),
    kOptionsType("OptionsType");

// Keys a quote must carry as numbers before the engine reads it.
const std::vector<Value>& numeric_keys() {
  static const std::vector<Value> keys = [] {
    std::vector<Value> k;
    for (std::string_view f : kQuoteChangeFields) k.emplace_back(f);
    for (const char* f : {"Turnover", "LowerLimitPrice", "UpperLimitPrice", "PreSettlementPrice"}) k.emplace_back(f);
    return k;
  }();
  return keys;
}

const std::vector<Value>& change_keys() {
  static const std::vector<Value> keys(numeric_keys().begin(), numeric_keys().begin() + kQuoteChangeFields.size());
  return keys;
}

bool is_comb(const std::string& id) { return id.find('&') != std::string::npos; }

bool unchanged(const Record& q, const Record& cached) {
  for (const Value& k : change_keys()) {
    const Value* c = cached.find(k);
    if (!c || !(q.at(k) == *c)) return false;
  }
  return true;
}

// {key: payload, 'return': True}, built without copying the payload again.
Value notice(const Value& key, Value payload) {
  Record r;
  r.reserve(2);
  r.append_new(key, std::move(payload));
  r.append_new(kReturn, Value(true));
  return Value(std::move(r));
}

bool same_layout(const Record& a, const Record& b) {
  if (a.size() != b.size()) return false;
  const auto& x = a.entries();
  const auto& y = b.entries();
  for (size_t i = 0; i < x.size(); ++i)
    if (!(x[i].first == y[i].first)) return false;
  return true;
}

int64_t decimals_of(const Value& tick) {
  if (tick.is_float()) return books::price_decs(tick.as_float());
  return 0;
}

double number(const Record& r, const Value& k, double dflt = 0.0) {
  const Value* v = r.find(k);
  return v && v->is_number() ? v->as_float() : dflt;
}

// Keys of the engine's hot path, made once.
const Value k_ActionDay("ActionDay"), k_AskPrice1("AskPrice1"), k_Available("Available"), k_AveragePrice("AveragePrice"), k_Balance("Balance"), k_BidPrice1("BidPrice1"), k_CashIn("CashIn"), k_CloseProfit("CloseProfit"), k_Commission("Commission"), k_CurrMargin("CurrMargin"), k_DeliveryMargin("DeliveryMargin"), k_FrozenCash("FrozenCash"), k_FrozenCommission("FrozenCommission"), k_FrozenMargin("FrozenMargin"), k_OptionValue("OptionValue"), k_PositionProfit("PositionProfit"), k_TradingDay("TradingDay"), k_UpdateTime("UpdateTime"), k_float_profit("float_profit"), k_float_profit_long("float_profit_long"), k_float_profit_short("float_profit_short"), k_ins_class("ins_class"), k_market_balance("market_balance"), k_market_risk_ratio("market_risk_ratio"), k_open_price_long("open_price_long"), k_open_price_short("open_price_short"), k_option_value("option_value"), k_pos_long("pos_long"), k_pos_short("pos_short"), k_position_price_long("position_price_long"), k_position_price_short("position_price_short"), k_position_profit_long("position_profit_long"), k_position_profit_short("position_profit_short"), k_price_decs("price_decs"), k_risk_ratio("risk_ratio"), k_static_balance("static_balance");

}  // namespace

void Positions::time_texts(std::string& action_day, std::string& hms) {
  const auto now = ctx_.now();
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != clock_second_) {
    clock_second_ = second;
    const std::tm tm = books::local_tm(now);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    action_day_ = buf;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    hms_ = buf;
  }
  action_day = action_day_;
  hms = hms_;
}

void Positions::cache_quote(const std::string& id, Record quote) {
  const bool fresh = !books_.quotes.contains(Value(id));
  books::store_or_merge(books_.quotes, id, std::move(quote));
  if (fresh) index_cached_combination(id);
}

Positions::Sums Positions::instrument_sums(const std::string& id) const {
  Sums s;
  auto it = lots_by_id_.find(id);
  const Value* ins = instruments_.instruments.find(Value(id));
  if (it == lots_by_id_.end() || !ins) return s;  // a lot without instrument record stays out
  const Record& ir = ins->as_map();
  const bool option = books::is_option_type(ir.at(kOptionsType));
  const double vm = option ? ir.at(kVolumeMultiple).as_float() : 0.0;
  const Value* quote = option ? books_.quotes.find(Value(id)) : nullptr;
  for (const std::string& key : it->second) {
    const Value* lot = books_.details.find(Value(key));
    if (!lot) continue;
    const Record& d = lot->as_map();
    const double vol = d.at(kVolume).as_float();
    if (!(vol > 0)) continue;
    if (!option) {
      s.position_profit += d.at(kByDate).as_float();
      s.float_profit += d.at(kByTrade).as_float();
      continue;
    }
    const double dr = books::signed_direction(d.at(kDirection));
    double price = d.at(kSettlement).as_float();
    if (quote) {
      const double last = quote->as_map().at(kLastPrice).as_float();
      if (books::within_band(quote->as_map(), last)) price = last;
    }
    s.option_value += vol * vm * price * dr;
    s.float_profit += vol * vm * (price - d.at(kOpenPrice).as_float()) * dr;
  }
  return s;
}

void Positions::set_leaf(size_t slot, const Sums& s) {
  size_t n = leaves_ + slot;
  tree_[n] = s;
  for (n /= 2; n >= 1; n /= 2) {
    const Sums &a = tree_[2 * n], &b = tree_[2 * n + 1];
    tree_[n] = Sums{a.position_profit + b.position_profit, a.float_profit + b.float_profit,
                    a.option_value + b.option_value};
  }
}

Positions::Sums Positions::refresh_sums() {
  index_details();
  // A new instrument that does not fit the tree, or a change nobody named, rebuilds it.
  for (const std::string& id : dirty_)
    if (!slot_of_.count(id) && lots_by_id_.count(id) && slot_of_.size() + 1 > leaves_) all_dirty_ = true;
  if (all_dirty_) {
    slot_of_.clear();
    for (const auto& [id, keys] : lots_by_id_) slot_of_.emplace(id, slot_of_.size());
    leaves_ = 1;
    while (leaves_ < slot_of_.size() * 2 + 1) leaves_ *= 2;
    tree_.assign(2 * leaves_, Sums{});
    for (const auto& [id, slot] : slot_of_) tree_[leaves_ + slot] = instrument_sums(id);
    for (size_t n = leaves_ - 1; n >= 1; --n) {
      const Sums &a = tree_[2 * n], &b = tree_[2 * n + 1];
      tree_[n] = Sums{a.position_profit + b.position_profit, a.float_profit + b.float_profit,
                      a.option_value + b.option_value};
    }
    all_dirty_ = false;
  } else {
    for (const std::string& id : dirty_) {
      if (!lots_by_id_.count(id)) continue;
      auto [it, added] = slot_of_.emplace(id, slot_of_.size());
      set_leaf(it->second, instrument_sums(id));
    }
  }
  dirty_.clear();
  return tree_.size() > 1 ? tree_[1] : Sums{};
}

void Positions::run_quotes(OwnerChan& in) {
  // Quotes wait in the channel, in arrival order, until the login; a stopping trader ends the wait.
  if (!ctx_.wait_login()) return;
  last_funds_ = std::chrono::steady_clock::now();
  for (;;) {
    Value item = in.get();
    if (is_exception_token(item)) return;
    if (!ctx_.is_login()) continue;
    take_quote(std::move(item));
  }
}

bool Positions::take_quote(Value item) {
  // Read through const access: a quote shared with the market-data gateway's cache is copied
  // only once the engine writes to it, and a dropped quote never is.
  const Value& seen = item;
  const Value* idv = seen.is_map() ? seen.as_map().find(kInstrumentID) : nullptr;
  bool bad = !idv || !idv->is_str();
  if (!bad)
    for (const Value& k : numeric_keys()) {
      const Value* v = seen.as_map().find(k);
      if (!v || !v->is_number()) {
        bad = true;
        break;
      }
    }
  if (bad) {
    ctx_.log(now_str() + " -丢弃无效行情:" + repr(item) + "\n", true);
    return false;
  }
  const std::string id = idv->as_str();
  std::vector<Value> notices;
  Value quote_notice;
  {
    std::lock_guard lk(*ctx_.lock);
    if (!engine_locked(item, id, notices, quote_notice)) return false;
  }
  for (Value& n : notices) ctx_.push(std::move(n));
  ctx_.market_data(item);
  const auto now = std::chrono::steady_clock::now();
  const auto interval = runtime_settings().duration(RuntimeSettings::FundsQueryInterval);
  if (now - last_funds_ > interval) {
    last_funds_ = now;
    ctx_.send("ReqQryTradingAccount", Record{{Value("no_back"), Value(true)}, {Value("no_log"), Value(true)}});
  }
  return true;
}

bool Positions::engine_locked(Value& item, const std::string& id, std::vector<Value>& notices, Value&) {
  if (books_.unsubscribed.count(id)) return false;
  const Value key(id);
  Value* cached = books_.quotes.find(key);
  if (cached && unchanged(std::as_const(item).as_map(), std::as_const(*cached).as_map())) return false;
  Record& q = item.as_map();

  // Enrichment.
  const Record& instruments = instruments_.instruments;
  const bool comb = is_comb(id);
  const Value* own = instruments.find(key);
  const Value* src = own;
  std::string leg1, leg2;
  bool legs_ok = false;
  if (comb) {
    try {
      std::tie(leg1, leg2) = books::combination_legs(id);
      legs_ok = true;
    } catch (const std::invalid_argument&) {
    }
    src = legs_ok ? instruments.find(Value(leg1)) : nullptr;
    if (legs_ok && !instruments.contains(Value(leg2))) src = nullptr;
    if (legs_ok) {
      const Value* q1 = books_.quotes.find(Value(leg1));
      const Value* q2 = books_.quotes.find(Value(leg2));
      if (q1 && q2) q.set(kLastPrice, Value(books::combination_last_price(q1->as_map(), q2->as_map())));
    }
  }
  const bool known = own && src;
  double vm = kNan;
  if (known) {
    const Record& s = src->as_map();
    vm = s.at(kVolumeMultiple).as_float();
    q.set(k_price_decs, Value(static_cast<long long>(decimals_of(s.at(kPriceTick)))));
    q.set(k_ins_class, Value(books::ins_class(own->as_map())));
    const double volume = q.at(kVolume).as_float(), turnover = q.at(kTurnover).as_float();
    double avg = kNan;
    if (volume != 0.0 && turnover != 0.0) {
      if (books::is_text(q.get(kExchangeID), "CZCE")) {
        avg = turnover / volume;
      } else if (vm != 0.0) {
        avg = turnover / volume / vm;
      }
    }
    q.set(k_AveragePrice, Value(avg));
  } else if (reported_.insert(id).second) {
    ctx_.log(now_str() + " -行情合约无合约信息,不做估值:" + id + "\n", true);
  }
  std::string action_day, hms;
  time_texts(action_day, hms);
  q.set(k_TradingDay, Value(ctx_.trading_day()));
  q.set(k_ActionDay, Value(action_day));
  const Value* ut = q.find(k_UpdateTime);
  if (!ut || (ut->is_str() && ut->as_str().empty())) q.set(k_UpdateTime, Value(hms));

  // Cache. A quote of the cached quote's layout (the usual case: same keys in the same order)
  // replaces it whole, so the cache, the notice and the market-data copies share one record and
  // nothing is written into a record a consumer may still hold; any other quote merges key by key.
  if (cached) {
    if (same_layout(cached->as_map(), q)) {
      *cached = item;
    } else {
      cached->as_map().update(q);
    }
  } else {
    books_.quotes.append_new(key, item);
    if (legs_ok) index_cached_combination(id);
  }

  // Combinations holding this id as a leg.
  std::vector<const std::string*> combos;
  if (!comb) {
    auto it = combos_by_leg_.find(id);
    if (it != combos_by_leg_.end())
      for (const std::string& c : it->second) {
        Value* cq = books_.quotes.find(Value(c));
        if (!cq) continue;
        auto [l1, l2] = books::combination_legs(c);
        const Value* q1 = books_.quotes.find(Value(l1));
        const Value* q2 = books_.quotes.find(Value(l2));
        if (!q1 || !q2) continue;
        cq->as_map().set(kLastPrice, Value(books::combination_last_price(q1->as_map(), q2->as_map())));
        combos.push_back(&c);
      }
  }

  // An option's value in the account follows its quote.
  if (own && books::is_option_type(own->as_map().at(kOptionsType))) dirty_.insert(id);

  // Revaluation of a held instrument and the account.
  Value* held = books_.positions.find(key);
  if (held && own && known) {
    Record& pos = held->as_map();
    const double pl = pos.at(k_pos_long).as_float(), ps = pos.at(k_pos_short).as_float();
    bool revalued = true;
    double bid = kNan, ask = kNan;
    if (comb) {
      const Value* q1 = books_.quotes.find(Value(leg1));
      const Value* q2 = books_.quotes.find(Value(leg2));
      if (q1 && q2) {
        const Record sp = books::spread_quote(q1->as_map(), q2->as_map());
        bid = sp.at(k_BidPrice1).as_float();
        ask = sp.at(k_AskPrice1).as_float();
      } else {
        revalued = false;
      }
    } else {
      const double last = q.at(kLastPrice).as_float();
      bid = ask = books::within_band(q, last) ? last : q.at(kPreSettlement).as_float();
    }
    if (revalued) {
      const double ol = pos.at(k_open_price_long).as_float(), hl = pos.at(k_position_price_long).as_float();
      const double os = pos.at(k_open_price_short).as_float(), hs = pos.at(k_position_price_short).as_float();
      pos.set(k_float_profit_long, Value(pl != 0 ? (bid - ol) * pl * vm : kNan));
      pos.set(k_position_profit_long, Value(pl != 0 ? (bid - hl) * pl * vm : kNan));
      pos.set(k_float_profit_short, Value(ps != 0 ? (os - ask) * ps * vm : kNan));
      pos.set(k_position_profit_short, Value(ps != 0 ? (hs - ask) * ps * vm : kNan));
    }
    if (!comb && !books::is_option_type(own->as_map().at(kOptionsType))) {
      const double mark = bid;
      const Value& count_key = books::lot_count_key(q.get(kExchangeID));
      const std::string day = ctx_.trading_day();
      index_details();
      auto it = lots_by_id_.find(id);
      if (it != lots_by_id_.end())
        for (const std::string& lk : it->second) {
          Value* lot = books_.details.find(Value(lk));
          if (!lot) continue;
          Record& d = lot->as_map();
          const double v = d.at(count_key).as_float();
          const double dr = books::signed_direction(d.at(kDirection));
          double by_date = 0.0, by_trade = 0.0;
          if (v > 0) {
            const double open = d.at(kOpenPrice).as_float();
            const double base = books::plain(d.at(kOpenDate)) == day ? open : d.at(kLastSettlement).as_float();
            by_date = (mark - base) * v * vm * dr;
            by_trade = (mark - open) * v * vm * dr;
          }
          d.set(kByDate, Value(by_date));
          d.set(kByTrade, Value(by_trade));
        }
      dirty_.insert(id);
    }
    revalue_account(notices, id);
  }

  notices.push_back(notice(kQuote, item));
  for (const std::string* c : combos) notices.push_back(notice(kQuote, books_.quotes.at(Value(*c))));
  return true;
}

void Positions::revalue_account(std::vector<Value>& notices, const std::string& id) {
  Record pos;
  pos.append_new(Value(id), books_.positions.at(Value(id)));
  notices.push_back(notice(kPos, Value(std::move(pos))));
  if (!account_) return;
  const Sums sums = refresh_sums();
  const double option_value = sums.option_value, position_profit = sums.position_profit,
               float_profit = sums.float_profit;
  // The account is only ever updated in place, so the keys keep their places.
  Record& a = *account_;
  const double balance = number(a, k_static_balance) + position_profit + number(a, k_CloseProfit) +
                         number(a, k_CashIn) - number(a, k_Commission);
  const double curr_margin = number(a, k_CurrMargin);
  const double available = balance - (std::isnan(position_profit) ? position_profit : std::max(position_profit, 0.0)) -
                           curr_margin - number(a, k_FrozenMargin) - number(a, k_FrozenCommission) -
                           number(a, k_FrozenCash) - number(a, k_DeliveryMargin);
  const double market_balance = balance + option_value;
  a.set(k_option_value, Value(option_value));
  a.set(k_OptionValue, Value(option_value));
  a.set(k_PositionProfit, Value(position_profit));
  a.set(k_float_profit, Value(float_profit));
  a.set(k_Balance, Value(balance));
  a.set(k_Available, Value(available));
  a.set(k_market_balance, Value(market_balance));
  a.set(k_risk_ratio, Value(balance != 0.0 ? curr_margin / balance : 0.0));
  a.set(k_market_risk_ratio, Value(market_balance != 0.0 ? curr_margin / market_balance : 0.0));
  notices.push_back(notice(kAccount, Value(a)));
}

}  // namespace fg
