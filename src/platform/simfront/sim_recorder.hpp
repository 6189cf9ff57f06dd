// The recorder: the simulated market's price process run over whole trading days, night
// sessions included, giving a back-test data set (instrument table, starting capital and one
// series of depth quotes per instrument). Nothing listens or connects; the same world, options
// and seed give the same data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ctp/ctp_fields.hpp"
#include "platform/simfront/sim_world.hpp"

namespace fgsim {

struct RecordOptions {
  int days = 2;                          // trading days, from the world's trading day on
  int steps = 240;                       // quotes per instrument and trading day
  std::uint64_t seed = 1;                // seed of the price process
  std::vector<std::string> instruments;  // empty: the whole world; a combination brings its legs,
                                         // an option its underlying
};

// One instrument of the table: CTP instrument-field names and values (a flag character as a
// one-letter text, NUL as "").
struct InstrumentEntry {
  std::string id;
  std::vector<std::pair<std::string, CtpValue>> fields;
};

// One quote as the exchange sends it, and its instant: milliseconds since 1970-01-01 in local
// exchange time (ActionDay and UpdateTime read together).
struct QuoteRow {
  CThostFtdcDepthMarketDataField d{};
  std::int64_t instant_ms = 0;
};

struct QuoteSeries {
  std::string instrument_id;
  std::vector<QuoteRow> rows;  // in time order
};

struct BacktestData {
  std::vector<std::string> trading_days;  // YYYYMMDD
  double balance = 0;                     // starting capital: the world account's PreBalance
  std::vector<InstrumentEntry> instruments;
  std::vector<QuoteSeries> quotes;        // one per instrument, in the table's order
};

// Records the data set. The instrument table holds every upper-case member of the instrument
// record, then `OpenRatioByMoney` (the long margin rate by money: 0 for an option, whose buyer
// pays none) and `OpenRatioByVolume` (the open fee of one lot, by-money fees taken at the first
// day's pre-settlement price, to the fen); an option also its cost fields: `FixedMargin`,
// `MiniMargin`, `ExchFixedMargin`, `ExchMiniMargin` (a sold lot's margin less its premium, so
// that the larger of premium + FixedMargin and MiniMargin is the front's figure at any premium),
// `Royalty` (a lot's premium at the pre-settlement price) and the six other option fee rates.
// Throws std::invalid_argument for an unknown instrument, days below 1 or more steps than half
// seconds in an instrument's trading hours.
BacktestData record_backtest_data(const SimWorld& w, const RecordOptions& o);

}  // namespace fgsim
