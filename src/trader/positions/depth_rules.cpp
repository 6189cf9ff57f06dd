// Depth rules: price decimals and the enrichment of a depth snapshot.
#include "trader/positions/depth_rules.hpp"

#include <cmath>
#include <cstdio>

#include "core/textforms.hpp"
#include "frame/untraded_prices.hpp"
#include "trader/common/instruments.hpp"

namespace fg::books {

// Example: the float 0.01 is written "0.01", the point sits at 1 and no second point follows, so 4
// - 1 - 1 = 2 decimals.
int64_t price_decs(const Value& tick) {
  std::string text;
  if (tick.is_str()) text = tick.as_str();
  else if (tick.is_float()) text = repr_float(tick.as_float());
  else text = repr(tick);
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return 0;
  const size_t next = text.find('.', dot + 1);
  // With a second point the count stops there: "1.25.0" gives 4 - 1 - 1 = 2.
  return static_cast<int64_t>((next == std::string::npos ? text.size() : next) - dot - 1);
}

void enrich_depth(Record& q, const Record& ins, const std::string& trading_day, SysClock::time_point now,
                  bool one_average_rule, bool keep_untraded) {
  // Everything read first, so a missing key changes nothing.
  const double vm = field(ins, "VolumeMultiple").as_float();
  const Value& tick = field(ins, "PriceTick");
  const std::string cls = ins_class(ins);
  // CZCE divides without the multiplier only while one_average_rule is off.
  const bool czce = !one_average_rule && plain(field(q, "ExchangeID")) == "CZCE";
  const Value& ut = field(q, "UpdateTime");
  field(q, "Volume");
  field(q, "Turnover");
  if (!keep_untraded) fg::volume_zero(q);
  const double volume = field(q, "Volume").as_float();
  const double turnover = field(q, "Turnover").as_float();
  double avg = std::nan("");
  // Example: Turnover 1,000,000 and Volume 10 with VolumeMultiple 10 give 10,000, and 100,000 on
  // CZCE; a zero multiplier off CZCE leaves NaN.
  if (volume != 0.0 && turnover != 0.0) {
    if (czce) {
      avg = turnover / volume;
    } else if (vm != 0.0) {
      avg = turnover / volume / vm;
    }
  }
  // Only a text UpdateTime that is empty gets the clock's time; any other value is kept.
  const bool empty_time = ut.is_str() && ut.as_str().empty();
  q.set(Value("AveragePrice"), Value(avg));
  q.set(Value("TradingDay"), Value(trading_day));
  q.set(Value("ActionDay"), Value(ymd_text(local_date(now))));
  q.set(Value("price_decs"), Value(static_cast<long long>(price_decs(tick))));
  q.set(Value("ins_class"), Value(cls));
  if (empty_time) {
    std::tm tm = local_tm(now);
    char buf[16];
    // HH:MM:SS takes eight characters plus the terminator, within the 16-byte buffer.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    q.set(Value("UpdateTime"), Value(buf));
  }
}

}  // namespace fg::books
