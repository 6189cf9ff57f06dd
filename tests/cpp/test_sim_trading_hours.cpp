// Trading hours and trading days of the simulated exchanges: which hours each product keeps,
// the weekday calendar and the instants of a day's quotes, night sessions across midnight.
#include <gtest/gtest.h>

#include <string>

#include "platform/simfront/sim_trading_hours.hpp"
#include "platform/simfront/sim_world.hpp"

namespace {

const fgsim::SimWorld& world() {
  static const fgsim::SimWorld w = fgsim::load_world_file(std::string(FG_SOURCE_DIR) + "/data/simworld.json");
  return w;
}

constexpr int hm(int h, int m) { return h * 3600 + m * 60; }

TEST(SimTradingHours, EachProductKeepsItsExchangesHours) {
  struct Case {
    const char* id;
    int night_end;  // 0: no night session
    int first_open, last_close;
  };
  for (const Case& c : {
           Case{"rb2705", hm(23, 0), hm(9, 0), hm(15, 0)},
           Case{"au2706", hm(26, 30), hm(9, 0), hm(15, 0)},   // until 02:30 of the next calendar day
           Case{"sc2703", hm(26, 30), hm(9, 0), hm(15, 0)},
           Case{"bb2705", 0, hm(9, 0), hm(15, 0)},             // a DCE product without night trading
           Case{"IF2701", 0, hm(9, 30), hm(15, 0)},
           Case{"TS2703", 0, hm(9, 30), hm(15, 15)},
           Case{"si2705", 0, hm(9, 0), hm(15, 0)},
           Case{"m2705-C-2900", hm(23, 0), hm(9, 0), hm(15, 0)},  // an option keeps its underlying's
           Case{"SP m2705&m2709", hm(23, 0), hm(9, 0), hm(15, 0)},  // a combination its first leg's
       }) {
    SCOPED_TRACE(c.id);
    const fgsim::TradingHours h = fgsim::trading_hours(world(), *world().instrument(c.id));
    if (c.night_end) {
      ASSERT_EQ(h.night.size(), 1u);
      EXPECT_EQ(h.night[0].start, hm(21, 0));
      EXPECT_EQ(h.night[0].end, c.night_end);
    } else {
      EXPECT_TRUE(h.night.empty());
    }
    ASSERT_FALSE(h.day.empty());
    EXPECT_EQ(h.day.front().start, c.first_open);
    EXPECT_EQ(h.day.back().end, c.last_close);
  }
}

TEST(SimTradingHours, TradingDaysAreTheWeekdays) {
  struct Case {
    const char* day;
    const char* next;
    const char* previous;
  };
  for (const Case& c : {
           Case{"20261214", "20261215", "20261211"},  // Monday: the trading day before is Friday
           Case{"20261211", "20261214", "20261210"},  // Friday: the next is Monday
           Case{"20261212", "20261214", "20261211"},  // a Saturday
           Case{"20261231", "20270101", "20261230"},  // holidays are not kept
           Case{"20280228", "20280229", "20280225"},  // a leap day, a Monday before it
       }) {
    SCOPED_TRACE(c.day);
    const std::int64_t d = fgsim::day_number(c.day);
    EXPECT_EQ(fgsim::day_text(d), c.day);
    EXPECT_EQ(fgsim::day_text(fgsim::next_trading_day(d)), c.next);
    EXPECT_EQ(fgsim::day_text(fgsim::previous_trading_day(d)), c.previous);
  }
  for (const char* bad : {"20261301", "20260230", "2026121", "2026-12-1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(fgsim::day_number(bad), std::invalid_argument);
  }
}

TEST(SimTradingHours, StepsSpreadOverTheSessionsOnHalfSeconds) {
  const std::int64_t monday = fgsim::day_number("20261214");
  const std::int64_t friday = fgsim::day_number("20261211");
  const fgsim::TradingHours gold = fgsim::trading_hours(world(), *world().instrument("au2706"));
  // Night 21:00-02:30 (330 min) and day 225 min: 555 minutes.
  const auto t = fgsim::step_instants(gold, monday, 37);
  ASSERT_EQ(t.size(), 37u);
  EXPECT_EQ(t.front(), friday * 86400000 + hm(21, 0) * 1000LL);  // Monday's night is Friday evening
  EXPECT_EQ(t[1] - t[0], 555 * 60000 / 37 / 500 * 500);
  bool after_midnight = false;
  for (std::size_t k = 0; k < t.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(t[k] % 500, 0);
    if (k) EXPECT_LT(t[k - 1], t[k]);
    const std::int64_t day = t[k] / 86400000, second = t[k] % 86400000 / 1000;
    if (day == friday + 1) after_midnight = true;
    const bool in_session = (day == friday && second >= hm(21, 0)) || (day == friday + 1 && second < hm(2, 30)) ||
                            (day == monday && ((second >= hm(9, 0) && second < hm(10, 15)) ||
                                               (second >= hm(10, 30) && second < hm(11, 30)) ||
                                               (second >= hm(13, 30) && second < hm(15, 0))));
    EXPECT_TRUE(in_session) << fgsim::day_text(day) << " " << second;
  }
  EXPECT_TRUE(after_midnight);
  // At most one quote per half second: the day has 555 * 120 of them.
  EXPECT_EQ(fgsim::step_instants(gold, monday, 555 * 120).size(), 555u * 120u);
  EXPECT_THROW(fgsim::step_instants(gold, monday, 555 * 120 + 1), std::invalid_argument);
  EXPECT_THROW(fgsim::step_instants(gold, monday, 0), std::invalid_argument);
}

}  // namespace
