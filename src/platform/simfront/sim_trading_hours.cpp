// Trading hours and trading days of the simulated exchanges.
#include "platform/simfront/sim_trading_hours.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace fgsim {

namespace {

// Seconds after midnight; hours past 24 stand for the early morning after a night session's
// evening, so hm(26, 30) is 95400, 02:30.
constexpr int hm(int h, int m) { return h * 3600 + m * 60; }

// Shared session tables, each in time order, so the spans step_instants builds from them follow
// one another in time.
const std::vector<Session> kCommodityDay = {{hm(9, 0), hm(10, 15)}, {hm(10, 30), hm(11, 30)}, {hm(13, 30), hm(15, 0)}};
const std::vector<Session> kIndexDay = {{hm(9, 30), hm(11, 30)}, {hm(13, 0), hm(15, 0)}};
const std::vector<Session> kBondDay = {{hm(9, 30), hm(11, 30)}, {hm(13, 0), hm(15, 15)}};
const std::vector<Session> kNight23 = {{hm(21, 0), hm(23, 0)}};
const std::vector<Session> kNight01 = {{hm(21, 0), hm(25, 0)}};
const std::vector<Session> kNight0230 = {{hm(21, 0), hm(26, 30)}};

bool among(std::string_view x, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (x == s) return true;
  return false;
}

// The product whose hours an instrument keeps.
std::string_view hours_product(const SimWorld& w, const CThostFtdcInstrumentField& i) {
  // Falls back to the instrument's own product when an option's underlying is not in the world, or
  // a combination id does not split into two legs or its first leg is not in the world.
  const CThostFtdcInstrumentField* base = &i;
  if (is_option(i)) {
    if (const auto* u = w.instrument(ctp_text(i.UnderlyingInstrID))) base = u;
  } else if (is_combination(i)) {
    const auto legs = combination_legs(ctp_text(i.InstrumentID));
    if (!legs.empty())
      if (const auto* leg = w.instrument(legs[0])) base = leg;
  }
  return ctp_text(base->ProductID);
}

std::chrono::sys_days as_days(std::int64_t day) { return std::chrono::sys_days{std::chrono::days{day}}; }

}  // namespace

// Exchange checks come first, so every CFFEX and GFEX instrument trades by day only, whatever its
// product; the product lists then decide the night session, and any product not listed gets
// 21:00-23:00.
TradingHours trading_hours(const SimWorld& w, const CThostFtdcInstrumentField& i) {
  const std::string_view exchange = ctp_text(i.ExchangeID);
  const std::string_view product = hours_product(w, i);
  if (exchange == "CFFEX") return {{}, among(product, {"TS", "TF", "T", "TL"}) ? kBondDay : kIndexDay};
  if (exchange == "GFEX") return {{}, kCommodityDay};
  if (among(product, {"au", "ag", "sc"})) return {kNight0230, kCommodityDay};
  if (among(product, {"cu", "al", "zn", "pb", "ni", "sn", "ss", "ao", "bc"})) return {kNight01, kCommodityDay};
  if (among(product, {"bb", "fb", "jd", "lh", "wr", "AP", "CJ", "UR", "SM", "SF", "PK", "JR", "LR", "RI", "WH", "PM"}))
    return {{}, kCommodityDay};
  return {kNight23, kCommodityDay};
}

// Example: "20240105" gives 19727. When the text is not eight digits, y, m and d stay 0 and the
// date is still built, but the throw below fires; an impossible date such as "20240230" passes the
// digit test and fails ok().
std::int64_t day_number(const std::string& t) {
  unsigned y = 0, m = 0, d = 0;
  bool digits = t.size() == 8;
  for (char c : t) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    y = static_cast<unsigned>(std::stoi(t.substr(0, 4)));
    m = static_cast<unsigned>(std::stoi(t.substr(4, 2)));
    d = static_cast<unsigned>(std::stoi(t.substr(6, 2)));
  }
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(y)}, std::chrono::month{m},
                                        std::chrono::day{d}};
  if (!digits || !ymd.ok()) throw std::invalid_argument("not a date YYYYMMDD: " + t);
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

// Inverse of day_number: 19727 prints as "20240105".
std::string day_text(std::int64_t day) {
  const std::chrono::year_month_day ymd{as_days(day)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::int64_t next_trading_day(std::int64_t day) {
  // From Friday 19727 the loop passes Saturday 19728 and Sunday 19729 and returns Monday 19730.
  do ++day;
  while (std::chrono::weekday{as_days(day)}.c_encoding() % 6 == 0);  // Sunday 0, Saturday 6
  return day;
}

std::int64_t previous_trading_day(std::int64_t day) {
  do --day;
  while (std::chrono::weekday{as_days(day)}.c_encoding() % 6 == 0);
  return day;
}

std::vector<std::int64_t> step_instants(const TradingHours& hours, std::int64_t day, int steps) {
  // The sessions in time order, each with the midnight it counts from.
  struct Span {
    std::int64_t from_ms, to_ms;
  };
  std::vector<Span> spans;
  // Night sessions count from midnight of the previous trading day, so Monday's night spans sit on
  // Friday evening and, past 24:00, in Saturday's early hours.
  const std::int64_t night_base = previous_trading_day(day) * 86400000;
  for (const auto& s : hours.night) spans.push_back({night_base + s.start * 1000LL, night_base + s.end * 1000LL});
  for (const auto& s : hours.day) spans.push_back({day * 86400000 + s.start * 1000LL, day * 86400000 + s.end * 1000LL});
  std::int64_t total = 0;
  for (const auto& s : spans) total += s.to_ms - s.from_ms;
  // With steps at most total / 500, consecutive raw offsets differ by at least 500 ms, so after
  // rounding down to a half second every instant is distinct.
  if (steps < 1 || steps > total / 500)
    throw std::invalid_argument("steps must be 1 to " + std::to_string(total / 500) +
                                " (the half seconds of the trading hours)");
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(steps));
  std::size_t span = 0;
  std::int64_t before = 0;  // trading time of the spans before `span`
  for (int k = 0; k < steps; ++k) {
    // Multiplying before dividing keeps the spread even; the index day's 14400000 ms in 4 steps
    // gives offsets 0, 3600000, 7200000 and 10800000.
    const std::int64_t at = k * total / steps / 500 * 500;  // trading time since the first open
    // at stays below total, so the walk never passes the last span; an offset equal to a span's
    // length lands on the next span's open, so 7200000 above maps to 13:00, not 11:30.
    while (at >= before + (spans[span].to_ms - spans[span].from_ms)) {
      before += spans[span].to_ms - spans[span].from_ms;
      ++span;
    }
    out.push_back(spans[span].from_ms + (at - before));
  }
  return out;
}

}  // namespace fgsim
