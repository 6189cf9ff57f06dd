// Calendar values of the core, with no time zone: a date (Python's datetime.date, polars' Date)
// and a date-time to the microsecond (Python's naive datetime.datetime, polars' Datetime("us")).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fg {

// A day of the proleptic Gregorian calendar, counted in days since 1970-01-01 (polars' Date is
// that count in 32 bits). Any count is a date; only years 1 to 9999 have a Python twin.
struct Date {
  int32_t days = 0;

  struct Civil {
    int year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
  };

  // The date of a calendar day; nullopt when there is no such day (2023-02-29, month 13) or the
  // year lies outside -32767..32767.
  static std::optional<Date> from_civil(int year, unsigned month, unsigned day) noexcept;
  Civil civil() const noexcept;

  friend bool operator==(Date a, Date b) noexcept { return a.days == b.days; }
  friend auto operator<=>(Date a, Date b) noexcept { return a.days <=> b.days; }
};

// A moment of the proleptic Gregorian calendar with no time zone, counted in microseconds since
// 1970-01-01 00:00:00 (polars' Datetime("us") is that count in 64 bits). Any count is a
// date-time; only years 1 to 9999 have a Python twin.
struct DateTime {
  int64_t micros = 0;

  struct Civil {
    int year;
    unsigned month;        // 1..12
    unsigned day;          // 1..31
    unsigned hour;         // 0..23
    unsigned minute;       // 0..59
    unsigned second;       // 0..59
    unsigned microsecond;  // 0..999999
  };

  // The date-time of a calendar day and time of day; nullopt when there is no such day, a time
  // field lies beyond its range (no leap second) or the year lies outside -32767..32767.
  static std::optional<DateTime> from_civil(const Civil& c) noexcept;
  // Midnight at the start of the day, as polars casts a Date to a Datetime; nullopt for a day
  // whose midnight lies beyond 64 bits of microseconds (some 292,000 years from 1970).
  static std::optional<DateTime> at_midnight(Date d) noexcept;
  Civil civil() const noexcept;
  // The day it falls on (microseconds before 1970 belong to the day before, as polars casts).
  Date date() const noexcept;

  friend bool operator==(DateTime a, DateTime b) noexcept { return a.micros == b.micros; }
  friend auto operator<=>(DateTime a, DateTime b) noexcept { return a.micros <=> b.micros; }
};

// "YYYY-MM-DD" (four-digit year) read as a date; nullopt for any other text or no such day.
std::optional<Date> parse_iso_date(std::string_view text) noexcept;
// "YYYYMMDD" read as a date (the front's date fields); nullopt otherwise.
std::optional<Date> parse_compact_date(std::string_view text) noexcept;
// A date-time as polars reads a Datetime field of a CSV file: "YYYY-MM-DD", then optionally "T"
// or " " and "HH:MM", ":SS" and a fraction of 1 to 9 digits (cut to microseconds). Texts with a
// time zone, and any other text, give nullopt.
std::optional<DateTime> parse_iso_datetime(std::string_view text) noexcept;

}  // namespace fg
