// Calendar values: a date's day count against the figures Python and polars give for the same day.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/calendar.hpp"

using fg::Date;

// The day counts are polars' (pl.Series([date]).to_physical()); the limits are Python's
// date.min and date.max.
TEST(Date, DayCountsOfCalendarDays) {
  const struct {
    int year;
    unsigned month, day;
    int32_t days;
  } cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},     {2026, 1, 2, 20455},   {2000, 2, 29, 11016},
      {2024, 3, 1, 19783},   {1, 1, 1, -719162},     {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    const std::optional<Date> d = Date::from_civil(c.year, c.month, c.day);
    ASSERT_TRUE(d) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(d->days, c.days) << c.year << "-" << c.month << "-" << c.day;
    const Date::Civil back = d->civil();
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
}

TEST(Date, NoSuchDayIsRefused) {
  const struct {
    int year;
    unsigned month, day;
  } cases[] = {
      {2023, 2, 29},  // not a leap year
      {1900, 2, 29},  // a century that is no leap year
      {2024, 4, 31}, {2024, 13, 1}, {2024, 0, 10}, {2024, 1, 0}, {40000, 1, 1},
  };
  for (const auto& c : cases) EXPECT_FALSE(Date::from_civil(c.year, c.month, c.day)) << c.year << "-" << c.month;
  EXPECT_TRUE(Date::from_civil(2000, 2, 29));  // every 400 years a leap year
}

TEST(Date, TextsOfTheIsoAndTheFrontsForm) {
  EXPECT_EQ(fg::parse_iso_date("2026-01-02"), Date{20455});
  EXPECT_EQ(fg::parse_compact_date("20260102"), Date{20455});
  for (const char* bad : {"2026-1-02", "2026/01/02", "2026-02-30", " 2026-01-02", "2026-01-0x", ""})
    EXPECT_FALSE(fg::parse_iso_date(bad)) << bad;
  for (const char* bad : {"2026012", "20261301", "2026-0102", "202601022"})
    EXPECT_FALSE(fg::parse_compact_date(bad)) << bad;
}
