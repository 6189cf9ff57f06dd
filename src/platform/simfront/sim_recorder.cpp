// The recorder: the price process over whole trading days, written down as a back-test data set.
#include "platform/simfront/sim_recorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/simfront/sim_market.hpp"
#include "platform/simfront/sim_trading_hours.hpp"

namespace fgsim {

namespace {

// The instruments to record, in the world's order: those asked for, the legs of a combination
// and the underlying of an option among them.
std::vector<const CThostFtdcInstrumentField*> chosen_instruments(const SimWorld& w,
                                                                 const std::vector<std::string>& ids) {
  // The set only gathers ids; the result's order comes from the later walk over w.instruments, so
  // asking for "b" then "a" still yields them in the world's order, and an instrument named both
  // directly and as a leg appears once.
  std::set<std::string> want;
  for (const auto& id : ids) {
    const CThostFtdcInstrumentField* i = w.instrument(id);
    if (!i) throw std::invalid_argument("unknown instrument: " + id);
    want.insert(id);
    if (is_combination(*i)) {
      const auto legs = combination_legs(id);
      if (legs.size() != 2) throw std::invalid_argument("a combination without two legs: " + id);
      for (const auto& leg : legs) {
        if (!w.instrument(leg)) throw std::invalid_argument("unknown leg " + leg + " of " + id);
        want.insert(leg);
      }
    }
    // An option's underlying is added only when the world knows it; an unknown underlying is
    // passed over without an error, unlike an unknown instrument or leg, which throw.
    if (is_option(*i) && w.instrument(ctp_text(i->UnderlyingInstrID))) want.insert(std::string(ctp_text(i->UnderlyingInstrID)));
  }
  std::vector<const CThostFtdcInstrumentField*> out;
  for (const auto& i : w.instruments)
    if (ids.empty() || want.count(std::string(ctp_text(i.InstrumentID)))) {
      if (is_combination(i) && combination_legs(ctp_text(i.InstrumentID)).size() != 2) continue;
      out.push_back(&i);
    }
  return out;
}

InstrumentEntry instrument_entry(const SimWorld& w, const CThostFtdcInstrumentField& i, double pre_settlement) {
  InstrumentEntry e{std::string(ctp_text(i.InstrumentID)), {}};
  const CtpRecordInfo& info = CThostFtdcInstrumentField::record_info();
  // Only the first `upper_count` members of the record info are copied, in record order; a char
  // member becomes a one-letter text and a NUL char an empty text, so no raw flag byte reaches the
  // table.
  for (std::uint32_t k = 0; k < info.upper_count; ++k) {
    CtpValue v = ctp_get(&i, info.members[k]);
    if (const char* c = std::get_if<char>(&v)) v = *c ? std::string(1, *c) : std::string();
    e.fields.emplace_back(info.members[k].name, std::move(v));
  }
  // Margin and fee are taken for one bought lot at the pre-settlement price passed in, which the
  // caller reads from the freshly opened market, so no later day's price reaches the table.
  e.fields.emplace_back("OpenRatioByMoney", lot_margin(w, i, THOST_FTDC_D_Buy, 1, pre_settlement).rate_by_money);
  // A fee is money: to the fen, so 0.0001 of 33000 is 3.3 and not 3.3000000000000003.
  e.fields.emplace_back("OpenRatioByVolume", std::round(lot_fee(w, i, THOST_FTDC_OF_Open, 1, pre_settlement) * 100) / 100);
  if (is_option(i)) {
    // The front's margins beyond the premium.
    const CThostFtdcOptionInstrTradeCostField c = option_trade_cost(w, i, 0.0, 0.0);
    e.fields.emplace_back("FixedMargin", c.FixedMargin);
    e.fields.emplace_back("MiniMargin", c.MiniMargin);
    // One lot's premium at the pre-settlement price: a price of 120.5 with a VolumeMultiple of 10
    // gives 1205.
    e.fields.emplace_back("Royalty", pre_settlement * i.VolumeMultiple);
    e.fields.emplace_back("ExchFixedMargin", c.ExchFixedMargin);
    e.fields.emplace_back("ExchMiniMargin", c.ExchMiniMargin);
    // An option without a fee-rate record of its own gets zeros for all six rates from this
    // value-initialised record, not an error.
    CThostFtdcOptionInstrCommRateField none{};
    const CThostFtdcOptionInstrCommRateField* r = find_option_comm_rate(w, i);
    if (!r) r = &none;
    e.fields.emplace_back("CloseRatioByMoney", r->CloseRatioByMoney);
    e.fields.emplace_back("CloseRatioByVolume", r->CloseRatioByVolume);
    e.fields.emplace_back("CloseTodayRatioByMoney", r->CloseTodayRatioByMoney);
    e.fields.emplace_back("CloseTodayRatioByVolume", r->CloseTodayRatioByVolume);
    e.fields.emplace_back("StrikeRatioByMoney", r->StrikeRatioByMoney);
    e.fields.emplace_back("StrikeRatioByVolume", r->StrikeRatioByVolume);
  }
  return e;
}

// The instant is split at whole days: the quotient names ActionDay and the remainder gives the
// clock. For a remainder of 75600500 ms: 75600500 / 3600000 is 21, the minute and second are 0 and
// UpdateMillisec is 500, so UpdateTime is "21:00:00".
void stamp(CThostFtdcDepthMarketDataField& d, std::int64_t instant_ms) {
  const std::int64_t ms = instant_ms % 86400000;
  ctp_set_text(d.ActionDay, day_text(instant_ms / 86400000));
  char t[16];
  std::snprintf(t, sizeof t, "%02d:%02d:%02d", static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                static_cast<int>(ms / 1000 % 60));
  ctp_set_text(d.UpdateTime, t);
  d.UpdateMillisec = static_cast<int>(ms % 1000);
}

}  // namespace

BacktestData record_backtest_data(const SimWorld& w, const RecordOptions& o) {
  if (o.days < 1) throw std::invalid_argument("days must be at least 1");
  const std::vector<const CThostFtdcInstrumentField*> chosen = chosen_instruments(w, o.instruments);
  const std::size_t n = chosen.size();
  std::unordered_map<std::string, std::size_t> index;
  // Maps each chosen id to its position in `chosen`, `markets`, `hours` and the output vectors,
  // which all share one order; leg and underlying lookups go through it.
  for (std::size_t k = 0; k < n; ++k) index[std::string(ctp_text(chosen[k]->InstrumentID))] = k;

  std::vector<Market> markets;
  for (const auto* i : chosen) markets.push_back(open_market(w, *i, o.seed));
  auto legs_of = [&](std::size_t k) {
    const auto legs = combination_legs(ctp_text(chosen[k]->InstrumentID));
    return std::pair{index.at(legs[0]), index.at(legs[1])};
  };
  auto price_combination = [&](std::size_t k) {
    const auto [a, b] = legs_of(k);
    combination_quote(markets[k], chosen[k], markets[a], markets[b]);
  };
  // Each combination is priced from its legs' opening markets before any entry is made, so the
  // combination's market already holds a quote derived from its legs when its figures are read.
  for (std::size_t k = 0; k < n; ++k)
    if (is_combination(*chosen[k])) price_combination(k);

  BacktestData out;
  out.balance = w.account.PreBalance;
  for (std::size_t k = 0; k < n; ++k) {
    out.instruments.push_back(instrument_entry(w, *chosen[k], markets[k].d.PreSettlementPrice));
    out.quotes.push_back({out.instruments.back().id, {}});
  }
  std::vector<TradingHours> hours;
  for (const auto* i : chosen) hours.push_back(trading_hours(w, *i));

  std::int64_t day = next_trading_day(day_number(w.trading_day) - 1);  // a weekend day gives the Monday after
  for (int k = 0; k < o.days; ++k, day = next_trading_day(day)) {
    const std::string day_name = day_text(day);
    out.trading_days.push_back(day_name);
    // A new day settles on the last one: its settlement and close become the day's pre-figures,
    // and the limits move with them (an option's with its underlying's).
    if (k > 0) {
      // Every market's pre-figures are rolled before any limit is set, in a loop of its own,
      // because an option's band reads its underlying's PreSettlementPrice, which must already be
      // the new day's even when the option comes before its underlying in `chosen`.
      for (std::size_t j = 0; j < n; ++j) {
        if (is_combination(*chosen[j])) continue;
        auto& d = markets[j].d;
        d.PreSettlementPrice = d.SettlementPrice;
        d.PreClosePrice = d.ClosePrice;
        d.PreOpenInterest = d.OpenInterest;
      }
      for (std::size_t j = 0; j < n; ++j) {
        const auto& i = *chosen[j];
        if (is_combination(i)) continue;
        auto& d = markets[j].d;
        auto u = index.find(std::string(ctp_text(i.UnderlyingInstrID)));
        // `under` is 0 for a non-option and for an option whose underlying is not among the
        // recorded instruments.
        const double under = is_option(i) && u != index.end() ? markets[u->second].d.PreSettlementPrice : 0.0;
        set_limits(d, d.PreSettlementPrice, limit_band(w, i, d.PreSettlementPrice, under), i.PriceTick);
      }
    }
    // Day figures are reset for every market; a single instrument's carried LastPrice is pulled
    // inside the new day's limits so its first step starts from a legal price.
    for (std::size_t j = 0; j < n; ++j) {
      auto& d = markets[j].d;
      ctp_set_text(d.TradingDay, day_name);
      d.Volume = 0;
      d.Turnover = d.OpenPrice = d.HighestPrice = d.LowestPrice = d.ClosePrice = d.SettlementPrice = 0;
      d.AveragePrice = 0;
      if (is_combination(*chosen[j]))
        markets[j].steps = 0;  // its first quote of the day opens it
      else
        d.LastPrice = std::clamp(d.LastPrice, d.LowerLimitPrice, d.UpperLimitPrice);
    }
    // Every quote of the day in time order; at one instant legs before their combinations.
    std::vector<std::tuple<std::int64_t, bool, std::size_t>> events;
    // Tuples sort by instant, then by the flag (false before true, so legs before combinations at
    // the same instant), then by index; each instrument contributes `o.steps` instants from its
    // own trading hours.
    for (std::size_t j = 0; j < n; ++j)
      for (std::int64_t t : step_instants(hours[j], day, o.steps)) events.emplace_back(t, is_combination(*chosen[j]), j);
    std::sort(events.begin(), events.end());
    // Marks whether an instrument has quoted yet today: the first step of a single instrument sets
    // open, high and low to its first LastPrice.
    std::vector<bool> opened(n, false);
    for (const auto& [t, combination, j] : events) {
      auto& d = markets[j].d;
      if (combination) {
        price_combination(j);
        ++markets[j].steps;
      } else {
        step_price(markets[j], *chosen[j]);
        if (!opened[j]) d.OpenPrice = d.HighestPrice = d.LowestPrice = d.LastPrice;
      }
      opened[j] = true;
      stamp(d, t);
      // The row keeps a copy of the depth record as it stands after this step and its stamp.
      out.quotes[j].rows.push_back({d, t});
    }
    // Only single instruments close and settle; a combination's close and settlement are not set
    // here, and its pre-figures are never rolled on the next day.
    for (std::size_t j = 0; j < n; ++j) {
      if (is_combination(*chosen[j])) continue;
      auto& d = markets[j].d;
      d.ClosePrice = d.LastPrice;
      d.SettlementPrice = settlement_price(markets[j], *chosen[j]);
    }
  }
  return out;
}

}  // namespace fgsim
