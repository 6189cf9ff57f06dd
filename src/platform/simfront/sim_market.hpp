// The seeded price process of the simulated market: one instrument's depth record and the steps
// that move it. The front pushes its steps to subscribers; the recorder writes them down as a
// back-test data set. Both draw the same numbers for the same seed.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/ctp/ctp_fields.hpp"
#include "platform/simfront/sim_world.hpp"

namespace fgsim {

// One instrument's quote and its price process. `rng` is the instrument's own stream (seed mixed
// with the id), so an instrument's quotes do not depend on which other instruments step.
struct Market {
  CThostFtdcDepthMarketDataField d{};
  std::uint64_t rng = 0;
  long steps = 0;
};

// The next number of a splitmix64 stream.
std::uint64_t splitmix(std::uint64_t& state);
// FNV-1a of a text (the per-instrument part of a stream's seed).
std::uint64_t fnv1a(std::string_view s);

// The nearest whole multiple of the tick, written as the exchange writes it: rounded to the
// tick's decimals, so 19898 ticks of 0.2 give 3979.6 and not 3979.6000000000004.
double round_to_tick(double price, double tick);

// Price limits (and the banding limits, the same) `band` around `pre_settlement`: the lower limit
// never below one tick.
void set_limits(CThostFtdcDepthMarketDataField& d, double pre_settlement, double band, double tick);
// The half-width of an instrument's limit band: the quote base's ratio of its pre-settlement
// price; for an option, of its underlying's (`underlying_pre_settlement`, 0: the world's).
double limit_band(const SimWorld& w, const CThostFtdcInstrumentField& i, double pre_settlement,
                  double underlying_pre_settlement = 0);

// Whether `price` lies within the day's limits the quote `d` states. The front trades only there,
// as an exchange does: a quote a test pushes is published as it stands, but a level of it beyond
// the limits is no counterpart for any order.
bool inside_limits(const CThostFtdcDepthMarketDataField& d, double price);

// Five levels each side around the last price, one tick apart, inside the limits; a side beyond
// a limit stays empty (price 0, volume 0).
void lay_book(Market& m, double tick);

// The opening quote of an instrument on the world's trading day: ids, day, the quote base's
// settlement figures and limits, a start price, a day volume and the book. A combination gets
// its ids only; combination_quote() prices it from its legs.
Market open_market(const SimWorld& w, const CThostFtdcInstrumentField& i, std::uint64_t seed);

// One step of a plain instrument: the last price moves up to three ticks inside the limits, the
// volume, turnover and open interest grow, the book is laid again. Time stamps stay as they are.
void step_price(Market& m, const CThostFtdcInstrumentField& i);

// The day's settlement price of a plain instrument: its volume-weighted average price rounded to
// the tick, inside the limits; the last price when nothing traded.
double settlement_price(const Market& m, const CThostFtdcInstrumentField& i);

// A combination's quote from its legs' quotes `a` and `b` (leg one minus leg two); `i` is the
// combination's instrument (its VolumeMultiple), or null. A leg's touch beyond its limits makes
// no level of the combination.
void combination_quote(Market& m, const CThostFtdcInstrumentField* i, const Market& a, const Market& b);

}  // namespace fgsim
