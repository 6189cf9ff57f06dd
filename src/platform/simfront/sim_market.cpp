// The seeded price process of the simulated market.
#include "platform/simfront/sim_market.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/ctp/ctp_constants.hpp"

namespace fgsim {

namespace {

// CZCE counts turnover without the contract multiplier; the other exchanges with it.
double turnover_multiple(const CThostFtdcInstrumentField& i) {
  // settlement_price divides by the same factor that the turnover sums here multiply by, so for
  // every exchange the volume-weighted average comes back in price units.
  return ctp_text(i.ExchangeID) == "CZCE" ? 1.0 : i.VolumeMultiple;
}

// Looks the quote base up by instrument id and returns null when the world holds none; callers
// then fall back to a default-constructed QuoteBase.
const QuoteBase* quote_base(const SimWorld& w, std::string_view id) {
  auto it = w.quote_bases.find(std::string(id));
  return it == w.quote_bases.end() ? nullptr : &it->second;
}

}  // namespace

// Advances the caller's state by a fixed increment and returns a bit-mixed function of the new
// state. The state is the only input, so a stream restarted from the same seed gives the same
// draws in the same order.
std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Xor-then-multiply over each byte of the text; open_market mixes the result into the run seed, so
// each instrument id gets its own stream from one seed.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 1099511628211ULL;
  }
  return h;
}

// Finds the smallest power of ten, up to 10^10, that makes the tick a whole number, rounds the
// price to whole ticks, then rounds again at that scale to drop float noise. For tick 0.2 the loop
// stops at scale 10; price 3979.61 is 19898.05 ticks, rounded to 19898, and 19898 x 0.2 x 10
// rounds to 39796, giving 3979.6.
double round_to_tick(double price, double tick) {
  double scale = 1.0;
  // The tolerance grows with the scale because tick x scale carries proportionally more float
  // error.
  for (int d = 0; d < 10 && std::fabs(tick * scale - std::round(tick * scale)) > 1e-9 * scale; ++d)
    scale *= 10.0;
  return std::round(std::round(price / tick) * tick * scale) / scale;
}

void set_limits(CThostFtdcDepthMarketDataField& d, double pre_settlement, double band, double tick) {
  d.UpperLimitPrice = round_to_tick(pre_settlement + band, tick);
  // The lower limit is floored at one tick, so a band wider than the pre-settlement price cannot
  // give a zero or negative limit. For example, pre-settlement 100, band 120 and tick 1 give an
  // upper limit of 220 and a lower limit of 1.
  d.LowerLimitPrice = std::max(tick, round_to_tick(pre_settlement - band, tick));
  d.BandingUpperPrice = d.UpperLimitPrice;
  d.BandingLowerPrice = d.LowerLimitPrice;
}

// The ratio always comes from the instrument's own quote base (or the default one). For an option
// it is applied to the underlying's pre-settlement price: the argument when positive, else the
// underlying's quote base. If neither is available, the option's own price is used.
double limit_band(const SimWorld& w, const CThostFtdcInstrumentField& i, double pre_settlement,
                  double underlying_pre_settlement) {
  const QuoteBase* own = quote_base(w, ctp_text(i.InstrumentID));
  const double ratio = own ? own->limit_ratio : QuoteBase{}.limit_ratio;
  if (is_option(i)) {
    if (underlying_pre_settlement > 0) return underlying_pre_settlement * ratio;
    if (const QuoteBase* u = quote_base(w, ctp_text(i.UnderlyingInstrID))) return u->pre_settlement * ratio;
  }
  return pre_settlement * ratio;
}

bool inside_limits(const CThostFtdcDepthMarketDataField& d, double price) {
  // Slack for binary rounding only: limits and prices are both rounded to the tick.
  constexpr double kSlack = 1e-7;
  return price >= d.LowerLimitPrice - kSlack && price <= d.UpperLimitPrice + kSlack;
}

// The best bid is the last price or one tick below it, as drawn from the stream, and never below
// the lower limit. The best ask is always one tick above the best bid, and further levels step one
// tick outward. For example, last 100, tick 1 and a draw of 1 give bids 99 to 95 and asks 100 to
// 104.
void lay_book(Market& m, double tick) {
  auto& d = m.d;
  const double bid1 = std::max(d.LowerLimitPrice, d.LastPrice - tick * static_cast<double>(splitmix(m.rng) % 2));
  const double ask1 = bid1 + tick;
  double* bids[] = {&d.BidPrice1, &d.BidPrice2, &d.BidPrice3, &d.BidPrice4, &d.BidPrice5};
  double* asks[] = {&d.AskPrice1, &d.AskPrice2, &d.AskPrice3, &d.AskPrice4, &d.AskPrice5};
  int* bidv[] = {&d.BidVolume1, &d.BidVolume2, &d.BidVolume3, &d.BidVolume4, &d.BidVolume5};
  int* askv[] = {&d.AskVolume1, &d.AskVolume2, &d.AskVolume3, &d.AskVolume4, &d.AskVolume5};
  for (int k = 0; k < 5; ++k) {
    const double b = round_to_tick(bid1 - tick * k, tick);
    const double a = round_to_tick(ask1 + tick * k, tick);
    // Half a tick of slack lets a level rounded onto a limit still count. Volumes are drawn only
    // for kept levels, so the limits change how many draws a book consumes.
    const bool bid_ok = b >= d.LowerLimitPrice - tick / 2;
    const bool ask_ok = a <= d.UpperLimitPrice + tick / 2;
    *bids[k] = bid_ok ? b : 0.0;
    *bidv[k] = bid_ok ? static_cast<int>(1 + splitmix(m.rng) % 50) : 0;
    *asks[k] = ask_ok ? a : 0.0;
    *askv[k] = ask_ok ? static_cast<int>(1 + splitmix(m.rng) % 50) : 0;
  }
}

Market open_market(const SimWorld& w, const CThostFtdcInstrumentField& i, std::uint64_t seed) {
  const std::string id(ctp_text(i.InstrumentID));
  Market m;
  // Because the stream seed depends only on the run seed and the id, an instrument's draws do not
  // depend on which other instruments are opened or stepped.
  m.rng = seed ^ fnv1a(id);
  auto& d = m.d;
  ctp_set_text(d.TradingDay, w.trading_day);
  ctp_set_text(d.ActionDay, w.trading_day);
  ctp_set_text(d.InstrumentID, id);
  ctp_set_text(d.ExchangeID, ctp_text(i.ExchangeID));
  ctp_set_text(d.ExchangeInstID, ctp_text(i.ExchangeInstID));
  ctp_set_text(d.UpdateTime, "09:00:00");
  // A combination returns with its ids and time fields set, but all prices left at zero.
  if (is_combination(i)) return m;
  const QuoteBase* base = quote_base(w, id);
  const QuoteBase q = base ? *base : QuoteBase{};
  const double tick = i.PriceTick;
  d.PreSettlementPrice = q.pre_settlement;
  d.PreClosePrice = q.pre_close;
  d.PreOpenInterest = q.pre_open_interest;
  // No underlying price is passed here, so an option's band is taken from its underlying's quote
  // base in the world, if there is one.
  set_limits(d, q.pre_settlement, limit_band(w, i, q.pre_settlement), tick);
  // The start is the quote base's last price when it is positive, else the pre-settlement price.
  // It is clamped so that the opening price lies within the limits.
  const double start = q.last > 0 ? q.last : q.pre_settlement;
  d.LastPrice = std::clamp(round_to_tick(start, tick), d.LowerLimitPrice, d.UpperLimitPrice);
  d.OpenPrice = d.LastPrice;
  d.HighestPrice = d.LastPrice;
  d.LowestPrice = d.LastPrice;
  // The opening day volume is drawn in the range 100 to 5099 lots.
  d.Volume = static_cast<int>(100 + splitmix(m.rng) % 5000);
  d.Turnover = d.LastPrice * d.Volume * turnover_multiple(i);
  d.OpenInterest = q.pre_open_interest;
  // The book is laid after LastPrice is set, because lay_book builds around it.
  lay_book(m, tick);
  d.AveragePrice = d.Volume ? d.Turnover / d.Volume : 0.0;
  return m;
}

void step_price(Market& m, const CThostFtdcInstrumentField& i) {
  auto& d = m.d;
  const double tick = i.PriceTick;
  const std::uint64_t r1 = splitmix(m.rng);
  // r1 % 7 - 3 gives a move of -3 to +3 ticks. A draw with remainder 6 lifts the price 3 ticks,
  // and the clamp stops it at the upper limit.
  const int move = static_cast<int>(r1 % 7) - 3;
  d.LastPrice = std::clamp(round_to_tick(d.LastPrice + move * tick, tick), d.LowerLimitPrice, d.UpperLimitPrice);
  d.HighestPrice = std::max(d.HighestPrice, d.LastPrice);
  d.LowestPrice = std::min(d.LowestPrice, d.LastPrice);
  // The draw order is fixed (move, added volume of 1 to 20, open-interest change of -5 to +5, then
  // the book), and the recorder relies on it to reproduce the front's numbers.
  const int dv = static_cast<int>(1 + splitmix(m.rng) % 20);
  d.Volume += dv;
  d.Turnover += d.LastPrice * dv * turnover_multiple(i);
  d.OpenInterest += static_cast<double>(static_cast<int>(splitmix(m.rng) % 11) - 5);
  d.AveragePrice = d.Volume ? d.Turnover / d.Volume : 0.0;
  lay_book(m, tick);
  ++m.steps;
}

double settlement_price(const Market& m, const CThostFtdcInstrumentField& i) {
  const auto& d = m.d;
  if (d.Volume <= 0) return d.LastPrice;
  // For example, 2 lots at 100 with a multiplier of 10 hold a turnover of 2000; 2000 / 2 / 10
  // gives back 100.
  const double average = d.Turnover / d.Volume / turnover_multiple(i);
  return std::clamp(round_to_tick(average, i.PriceTick), d.LowerLimitPrice, d.UpperLimitPrice);
}

void combination_quote(Market& m, const CThostFtdcInstrumentField* i, const Market& a, const Market& b) {
  auto& d = m.d;
  const auto& x = a.d;
  const auto& y = b.d;
  d.PreSettlementPrice = x.PreSettlementPrice - y.PreSettlementPrice;
  d.PreClosePrice = x.PreClosePrice - y.PreClosePrice;
  // The limits are the widest spread the legs allow. Leg limits of 110/90 and 105/95 give a spread
  // range of 15 down to -15.
  d.UpperLimitPrice = x.UpperLimitPrice - y.LowerLimitPrice;
  d.LowerLimitPrice = x.LowerLimitPrice - y.UpperLimitPrice;
  d.BandingUpperPrice = d.UpperLimitPrice;
  d.BandingLowerPrice = d.LowerLimitPrice;
  d.LastPrice = x.LastPrice - y.LastPrice;
  // Only on a first call, before any open price, do open, high and low all start at the spread;
  // after that, high and low only widen.
  if (d.OpenPrice == 0 && m.steps == 0) d.OpenPrice = d.HighestPrice = d.LowestPrice = d.LastPrice;
  d.HighestPrice = std::max(d.HighestPrice, d.LastPrice);
  d.LowestPrice = std::min(d.LowestPrice, d.LastPrice);
  // The spread's volume is a tenth of the smaller leg volume, using integer division, so legs
  // under 10 lots give 0.
  d.Volume = std::min(x.Volume, y.Volume) / 10;
  d.Turnover = d.LastPrice * d.Volume * (i ? i->VolumeMultiple : 1);
  // A spread's level is made of its legs' touches: one beyond its leg's limits (a quote a test
  // pushed) is no counterpart, so it makes none.
  const bool x_bid = x.BidVolume1 && inside_limits(x, x.BidPrice1);
  const bool x_ask = x.AskVolume1 && inside_limits(x, x.AskPrice1);
  const bool y_bid = y.BidVolume1 && inside_limits(y, y.BidPrice1);
  const bool y_ask = y.AskVolume1 && inside_limits(y, y.AskPrice1);
  // Selling the spread means selling the first leg at its bid and buying the second at its ask, so
  // the bid is x bid - y ask. The ask mirrors this, and each volume is the smaller of the two
  // touches.
  d.BidPrice1 = (x_bid && y_ask) ? x.BidPrice1 - y.AskPrice1 : 0.0;
  d.BidVolume1 = (x_bid && y_ask) ? std::min(x.BidVolume1, y.AskVolume1) : 0;
  d.AskPrice1 = (x_ask && y_bid) ? x.AskPrice1 - y.BidPrice1 : 0.0;
  d.AskVolume1 = (x_ask && y_bid) ? std::min(x.AskVolume1, y.BidVolume1) : 0;
  d.AveragePrice = 0;
  // Time stamps follow the first leg, so the spread's quote carries that leg's instant.
  std::memcpy(d.UpdateTime, x.UpdateTime, sizeof d.UpdateTime);
  d.UpdateMillisec = x.UpdateMillisec;
}

}  // namespace fgsim
