// Calendar values: a date's day count and a date-time's microsecond count against the figures
// Python and polars give for the same moment.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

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

// The microsecond counts are polars' (pl.Series([datetime]).to_physical() of a Datetime("us")); the
// limits are Python's datetime.min and datetime.max.
TEST(DateTime, MicrosecondCountsOfCalendarMoments) {
  const struct {
    fg::DateTime::Civil civil;
    int64_t micros;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0},
      {{2026, 1, 2, 9, 30, 0, 500}, 1767346200000500},
      {{2026, 1, 2, 21, 0, 0, 123000}, 1767387600123000},
      {{1969, 12, 31, 23, 59, 59, 999999}, -1},  // the day before, not day 0 less a microsecond
      {{1, 1, 1, 0, 0, 0, 0}, -62135596800000000},
      {{9999, 12, 31, 23, 59, 59, 999999}, 253402300799999999},
  };
  for (const auto& c : cases) {
    const std::optional<fg::DateTime> t = fg::DateTime::from_civil(c.civil);
    ASSERT_TRUE(t) << c.micros;
    EXPECT_EQ(t->micros, c.micros);
    const fg::DateTime::Civil back = t->civil();
    EXPECT_EQ(std::tie(back.year, back.month, back.day, back.hour, back.minute, back.second, back.microsecond),
              std::tie(c.civil.year, c.civil.month, c.civil.day, c.civil.hour, c.civil.minute, c.civil.second,
                       c.civil.microsecond))
        << c.micros;
  }
  EXPECT_EQ(fg::DateTime{-1}.date(), Date{-1});
  EXPECT_EQ(fg::DateTime{1767346200000500}.date(), Date{20455});
  EXPECT_EQ(fg::DateTime::at_midnight(Date{20455})->micros, 1767312000000000);
  // The ends of 64 bits: a day whose midnight is beyond them has none, and the text fields of the
  // first and last microsecond come out whole (no overflow on the way).
  EXPECT_FALSE(fg::DateTime::at_midnight(Date{std::numeric_limits<int32_t>::max()}));
  EXPECT_FALSE(fg::DateTime::at_midnight(Date{-106751992}));
  EXPECT_TRUE(fg::DateTime::at_midnight(Date{-106751991}));
  const fg::DateTime::Civil first = fg::DateTime{std::numeric_limits<int64_t>::min()}.civil();
  EXPECT_EQ(std::tie(first.hour, first.minute, first.second, first.microsecond), std::make_tuple(19u, 59u, 5u, 224192u));
  const fg::DateTime::Civil last = fg::DateTime{std::numeric_limits<int64_t>::max()}.civil();
  EXPECT_EQ(std::tie(last.hour, last.minute, last.second, last.microsecond), std::make_tuple(4u, 0u, 54u, 775807u));
}

TEST(DateTime, NoSuchMomentIsRefused) {
  const fg::DateTime::Civil cases[] = {
      {2026, 2, 29, 0, 0, 0, 0},       {2026, 1, 2, 24, 0, 0, 0}, {2026, 1, 2, 9, 60, 0, 0},
      {2026, 1, 2, 9, 30, 60, 0},  // no leap second
      {2026, 1, 2, 9, 30, 0, 1000000},
  };
  for (const auto& c : cases) EXPECT_FALSE(fg::DateTime::from_civil(c)) << c.hour << ":" << c.minute;
}

// The texts polars reads as a Datetime("us") field of a CSV file (its own write_csv form first)
// and those it refuses.
TEST(DateTime, TextsPolarsReadsInCsv) {
  const std::pair<const char*, int64_t> good[] = {
      {"2026-01-02T09:30:00.000500", 1767346200000500}, {"2026-01-02 09:30:00.000500", 1767346200000500},
      {"2026-01-02 09:30:00", 1767346200000000},        {"2026-01-02T09:30", 1767346200000000},
      {"2026-01-02", 1767312000000000},                 {"2026-01-02 09:30:00.5", 1767346200500000},
      {"2026-01-02T09:30:00.123456789", 1767346200123456},  // nanoseconds cut, not rounded
  };
  for (const auto& [text, micros] : good) {
    const std::optional<fg::DateTime> t = fg::parse_iso_datetime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->micros, micros) << text;
  }
  for (const char* bad : {"20260102 09:30:00", "2026-02-30 00:00:00", "2026-01-02 24:00:00", "2026-01-02T09:30:00Z",
                          "2026-01-02T09:30:00+08:00", "2026-01-02T09", "2026-01-02 09:30:0", "2026-01-02 09:30:00.",
                          "2026-01-02 09:30:00.1234567890", "2026-01-02X09:30", ""})
    EXPECT_FALSE(fg::parse_iso_datetime(bad)) << bad;
}
