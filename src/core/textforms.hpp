// Python's text forms of values, so log lines, notices and files read exactly as the host
// language would write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace fg {

// repr(): records as {'k': v, ...}, lists [..], tuples (..) / (x,), sets {..} / set(),
// floats in the shortest round-trip form ("500.0", "1e-05", "nan", "inf"), True/False/None,
// dates as datetime.date(2026, 1, 2), date-times as datetime.datetime(2026, 1, 2, 9, 30, 0, 500)
// (a zero microsecond left out, then a zero second: datetime.datetime(2026, 1, 2, 9, 30)), texts
// quoted the way Python chooses quotes and escapes.
std::string repr(const Value& v);
void repr_append(std::string& out, const Value& v);
std::string repr_float(double d);
std::string repr_str(std::string_view s);

// str(): a text as itself, a date as date_text, a date-time as datetime_text, anything else as
// repr().
std::string str(const Value& v);
// str(date) and a polars Date in CSV or cast to text: "2026-01-02" (the year in at least four
// digits, as both write it).
std::string date_text(Date d);
// str(datetime): "2026-01-02 09:30:00.000500", the fraction left out when it is zero
// ("2026-01-02 09:30:00"). polars writes its own forms (see table.hpp).
std::string datetime_text(DateTime t);

// json.dumps(v, ensure_ascii=False) with default separators (", " and ": "); NaN, Infinity,
// -Infinity as literals; tuples as arrays; non-text keys converted as json does.
// indent >= 0 gives json.dumps(v, indent=indent, ensure_ascii=...) layout (separators "," and
// ": "); a negative indent is Python's indent=None.
// ensure_ascii true escapes every non-ASCII character as \uXXXX (surrogate pairs beyond BMP).
// Throws TypeError, with json's message, for values json cannot write (sets, tables, objects).
std::string json_dumps(const Value& v, bool ensure_ascii = false, int indent = -1);
// Reading JSON: core/json_reading.hpp.

// str(datetime.now()): "YYYY-MM-DD HH:MM:SS.ffffff", the fraction left out when it is zero.
// Local time of the given system clock point.
std::string datetime_str(std::chrono::system_clock::time_point tp);
std::string now_str();
// Local calendar date "YYYY-MM-DD" of the given point.
std::string date_str(std::chrono::system_clock::time_point tp);

// Python's round(x, n) for floats: half-even on the exact binary value. NaN and infinities pass
// through; throws std::overflow_error where Python raises OverflowError (round(1.7e308, -308)).
double py_round(double x, int ndigits);
// "%.Nf" formatting ("nan", "inf", "-inf" as Python writes them).
std::string format_fixed(double x, int decimals);

// Decimal(str(a)) % Decimal(str(b)) == 0, on the shortest round-trip texts of the numbers
// (texts are used as they are). Throws std::domain_error where Decimal signals InvalidOperation
// (zero divisor, infinite dividend, signalling NaN, a quotient beyond 28 digits) and
// std::invalid_argument for a text that is not a number. A NaN argument gives false.
bool is_multiple_of_decimal(const Value& dividend, const Value& divisor);

}  // namespace fg
