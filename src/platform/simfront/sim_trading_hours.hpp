// Trading hours of the simulated exchanges and their calendar of trading days: when a recorded
// quote can happen, and which trading day and calendar day it carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ctp/ctp_fields.hpp"
#include "platform/simfront/sim_world.hpp"

namespace fgsim {

// A trading session in seconds after midnight of its base day; a night session's end may pass
// 24:00 (02:30 is 95400), its quotes then carry the next calendar day.
struct Session {
  int start = 0;
  int end = 0;
};

// The night sessions (based on the evening of the previous trading day) and the day sessions
// (based on the trading day itself) of one instrument.
struct TradingHours {
  std::vector<Session> night;
  std::vector<Session> day;
};

// By product (an option's is its underlying's, a combination's its first leg's), else by
// exchange: SHFE, INE, DCE and CZCE trade 21:00-23:00 at night, gold, silver and crude oil until
// 02:30, base metals until 01:00, some products not at night; CFFEX and GFEX only by day.
TradingHours trading_hours(const SimWorld& w, const CThostFtdcInstrumentField& i);

// Days since 1970-01-01 of a "YYYYMMDD" text; throws std::invalid_argument for another text.
std::int64_t day_number(const std::string& yyyymmdd);
std::string day_text(std::int64_t day);  // "YYYYMMDD"
// Trading days are the weekdays (holidays are not kept): the next one after, the last one before.
std::int64_t next_trading_day(std::int64_t day);
std::int64_t previous_trading_day(std::int64_t day);

// The instants, in milliseconds since 1970-01-01 (local exchange time, no zone), of `steps`
// quotes spread evenly over the sessions of trading day `day`, each on a half second (CTP's
// UpdateMillisec is 0 or 500). Throws std::invalid_argument when the sessions have fewer half
// seconds than `steps`.
std::vector<std::int64_t> step_instants(const TradingHours& hours, std::int64_t day, int steps);

}  // namespace fgsim
