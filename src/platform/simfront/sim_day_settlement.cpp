// The simulated front's day settlement: what a broker does to the investor's books between one
// trading day and the next, run when a front starts on its numbering file for a later day, or
// when a running front starts the next day with its links kept.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/simfront/sim_front_impl.hpp"

namespace fgsim {


void SimFront::Impl::settle_day(const std::unordered_map<std::string, double>& last_prices) {
  const std::string day(ctp_text(w.account.TradingDay));  // the day on file, before it changes
  // The settlement price of each instrument: the last price quoted that day, else the price the
  // day began from.
  std::unordered_map<std::string, double> settle;
  for (const auto& i : w.instruments) {
    const std::string id(ctp_text(i.InstrumentID));
    auto it = last_prices.find(id);
    auto base = w.quote_bases.find(id);
    if (it != last_prices.end() && it->second > 0) settle[id] = it->second;
    else if (base != w.quote_bases.end()) settle[id] = base->second.pre_settlement;
  }
  auto price_of = [&](const std::string& id) {
    auto it = settle.find(id);
    return it == settle.end() ? 0.0 : it->second;
  };

  // The day's position profit at the settlement prices, as the front valued it during the day:
  // today's lots from their open price, earlier ones from the last settlement price. Option
  // premiums were paid and received through CashIn when they traded.
  auto& a = w.account;
  double position_profit = 0;
  double margin = 0;
  for (const auto& d : w.details) margin += d.Margin;
  for (const auto& c : w.combine_details) margin += c.Margin;
  for (const auto& d : w.details) {
    if (d.Volume <= 0) continue;
    const std::string id(ctp_text(d.InstrumentID));
    const CThostFtdcInstrumentField* i = w.instrument(id);
    if (!i || is_option(*i)) continue;
    const double ref = std::string(ctp_text(d.OpenDate)) == day ? d.OpenPrice : d.LastSettlementPrice;
    const double sign = d.Direction == THOST_FTDC_D_Buy ? 1.0 : -1.0;
    position_profit += (price_of(id) - ref) * i->VolumeMultiple * d.Volume * sign;
  }
  a.PreBalance = a.PreBalance + a.Deposit - a.Withdraw + a.CloseProfit + position_profit + a.CashIn - a.Commission;
  a.PreMargin = margin;
  a.Deposit = a.Withdraw = a.CloseProfit = a.Commission = a.CashIn = a.PositionProfit = 0;

  // Lots carried at the settlement price (their margin too); closed lots and emptied rows leave
  // the books, and the day's close figures start again.
  std::vector<CThostFtdcInvestorPositionDetailField> kept;
  for (auto d : w.details) {
    if (d.Volume <= 0) continue;
    const std::string id(ctp_text(d.InstrumentID));
    const CThostFtdcInstrumentField* i = w.instrument(id);
    d.LastSettlementPrice = d.SettlementPrice = price_of(id);
    if (i && d.Margin != 0) {
      const Margins m = lot_margin(w, *i, d.Direction, d.Volume, d.LastSettlementPrice);
      d.Margin = m.investor;
      d.ExchMargin = m.exchange;
    }
    d.CloseVolume = 0;
    d.CloseAmount = d.CloseProfitByDate = d.CloseProfitByTrade = 0;
    d.PositionProfitByDate = d.PositionProfitByTrade = 0;
    ctp_set_text(d.TradingDay, w.trading_day);
    kept.push_back(d);
  }
  w.details = std::move(kept);
  w.combine_details.erase(std::remove_if(w.combine_details.begin(), w.combine_details.end(),
                                         [](const auto& c) { return c.TotalAmt <= 0; }),
                          w.combine_details.end());
  for (auto& c : w.combine_details) ctp_set_text(c.TradingDay, w.trading_day);
  // A combination's margin, held on its leg-1 row, is the larger of its legs' at the settlement
  // prices, as when it was opened at its trade prices.
  for (auto& row : w.combine_details) {
    if (row.LegID != 0) continue;
    const CThostFtdcInvestorPositionCombineDetailField* mate = nullptr;
    for (const auto& c : w.combine_details)
      if (c.LegID == 1 && std::string(ctp_text(c.ComTradeID)) == std::string(ctp_text(row.ComTradeID)) &&
          std::string(ctp_text(c.OpenDate)) == std::string(ctp_text(row.OpenDate)))
        mate = &c;
    const CThostFtdcInstrumentField* i1 = w.instrument(std::string(ctp_text(row.InstrumentID)));
    const CThostFtdcInstrumentField* i2 = mate ? w.instrument(std::string(ctp_text(mate->InstrumentID))) : nullptr;
    if (!i1 || !i2) continue;
    const Margins m1 = lot_margin(w, *i1, row.Direction, row.TotalAmt, price_of(std::string(ctp_text(row.InstrumentID))));
    const Margins m2 =
        lot_margin(w, *i2, mate->Direction, mate->TotalAmt, price_of(std::string(ctp_text(mate->InstrumentID))));
    const Margins& m = m1.investor >= m2.investor ? m1 : m2;
    row.Margin = m.investor;
    row.ExchMargin = m.exchange;
  }

  // Day orders end with their day: cancelled, so nothing rests on them and their frozen money
  // and lots are free again. Orders good for longer stay as they are.
  for (auto& o : w.orders) {
    if (!working(o.OrderStatus) || o.TimeCondition != THOST_FTDC_TC_GFD) continue;
    o.OrderStatus = THOST_FTDC_OST_Canceled;
    ctp_set_text(o.StatusMsg, "已撤单");
  }

  // The new day's quotes begin at the settlement prices.
  for (const auto& [id, price] : settle) {
    QuoteBase& q = w.quote_bases[id];
    q.pre_settlement = q.pre_close = price;
    q.last = 0;
  }
}

void SimFront::Impl::next_day(const std::string& day) {
  const bool digits = day.size() == 8 && std::all_of(day.begin(), day.end(), [](unsigned char ch) { return std::isdigit(ch); });
  if (!digits) throw std::invalid_argument("trading day must be YYYYMMDD, not " + day);
  if (day <= w.trading_day)
    throw std::invalid_argument("the trading day " + day + " is not later than the front's " + w.trading_day);
  std::unordered_map<std::string, double> last_prices;
  for (const auto& [id, m] : markets) {
    const double p = mark_price(id);
    if (std::isfinite(p)) last_prices[id] = p;
  }
  // settle_day reads the day ending from the account and dates the carried lots with the new one.
  ctp_set_text(w.account.TradingDay, w.trading_day);
  w.trading_day = day;
  settle_day(last_prices);
  ctp_set_text(w.account.TradingDay, w.trading_day);
  // Quotes are the new day's from the change on, pushed or answered, as an exchange dates them:
  // a trader reads the day's limits by the quote's day.
  for (auto& [id, m] : markets) {
    ctp_set_text(m.d.TradingDay, w.trading_day);
    ctp_set_text(m.d.ActionDay, w.trading_day);
  }
  // The day orders settle_day expired rest no more: nothing matches them, nothing is frozen for them.
  for (auto& [id, orders] : resting)
    orders.erase(std::remove_if(orders.begin(), orders.end(),
                                [this](std::size_t k) { return !working(w.orders[k].OrderStatus); }),
                 orders.end());
  for (std::size_t k = 0; k < w.orders.size() && k < order_fee_frozen.size(); ++k)
    if (!working(w.orders[k].OrderStatus)) order_fee_frozen[k] = 0.0;
  keep_state();
}

void SimFront::next_trading_day(const std::string& day) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->next_day(day);
}

}  // namespace fgsim
