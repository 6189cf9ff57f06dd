// Calendar values of the core: a date with no time of day and no time zone (Python's
// datetime.date, polars' Date). A date-time kind, when it comes, sits beside it here.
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

// "YYYY-MM-DD" (four-digit year) read as a date; nullopt for any other text or no such day.
std::optional<Date> parse_iso_date(std::string_view text) noexcept;
// "YYYYMMDD" read as a date (the front's date fields); nullopt otherwise.
std::optional<Date> parse_compact_date(std::string_view text) noexcept;

}  // namespace fg
