/*
 * Checks the text forms in core/textforms.hpp against expected strings: Python-style repr and str
 * of floats, texts, containers, dates and date-times, JSON dumping with its refusals and a
 * read-back, half-even rounding, fixed notation, local time text, and decimal divisibility. Each
 * test lists its cases in a table, then loops over it and compares the output exactly. Only the
 * local time test touches shared state: it changes the process TZ and puts the old value back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/json_reading.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"

// Expected texts below were produced by CPython 3.11 for the same data.

using fg::List;
using fg::Record;
using fg::Value;

namespace {

// One float case: the double, written as a hex literal so it is exact, and the text that repr must
// give for it.
struct FloatCase {
  double x;
  const char* text;
};

// One text case: the input as UTF-8 bytes and the full repr expected for it, quotes included.
struct TextCase {
  const char* s;
  const char* text;
};

}  // namespace

// Each expected text is the shortest decimal that reads back to the same double. Python switches
// to exponent form below 1e-4 and from 1e16 up, so 0.0001 stays fixed while 1e-05 and 1e+16 do
// not.
TEST(Repr, FloatsAsPythonPrintsThem) {
  const FloatCase cases[] = {
      {0x0.0p+0, "0.0"},
      {-0x0.0p+0, "-0.0"},
      {0x1.f400000000000p+8, "500.0"},
      {0x1.4f8b588e368f1p-17, "1e-05"},
      {0x1.a36e2eb1c432dp-14, "0.0001"},
      {0x1.1c37937e08000p+53, "1e+16"},
      {0x1.c6bf526340000p+49, "1000000000000000.0"},
      {0x1.1c37937e07fffp+53, "9999999999999998.0"},
      {0x1.1eb2d66005835p+997, "1.5e+300"},
      {0x0.0000000000001p-1022, "5e-324"},
      {0x1.3333333333334p-2, "0.30000000000000004"},
      {0x1.5555555555555p-2, "0.3333333333333333"},
      {-0x1.0c6f7a0b5ed8dp-22, "-2.5e-07"},
      {0x1.edd2f1a9fbe77p+6, "123.456"},
      {0x1.dba6666666666p+11, "3805.2"},
      {0x1.0f0cf064dd592p+73, "1e+22"},
      {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
      {0x1.0000000000000p-1022, "2.2250738585072014e-308"},
      {0x1.9000000000000p+6, "100.0"},
      {0x1.0000000000000p-1, "0.5"},
      {0x1.78c29dccccccdp+23, "12345678.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fg::repr_float(c.x), c.text);
    EXPECT_EQ(fg::repr(Value(c.x)), c.text);
    // strtod on each expected text must give back the exact double. This shows the expected texts
    // are not rounded too short.
    EXPECT_EQ(std::strtod(c.text, nullptr), c.x) << c.text;  // a round trip
  }
  // NaN prints as "nan" whatever its sign bit, while the sign of an infinity is kept.
  EXPECT_EQ(fg::repr_float(std::nan("")), "nan");
  EXPECT_EQ(fg::repr_float(-std::nan("")), "nan");
  EXPECT_EQ(fg::repr_float(HUGE_VAL), "inf");
  EXPECT_EQ(fg::repr_float(-HUGE_VAL), "-inf");
}

TEST(Repr, TextsQuotedAndEscapedAsPython) {
  const TextCase cases[] = {
      {"", "''"},
      {"a", "'a'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r\x1f""\x7f""\xc2""\x80""\xc2""\xa0""\xc2""\xad""ÿ", "'\\t\\n\\r\\x1f\\x7f\\x80\\xa0\\xadÿ'"},
      {"中文價格", "'中文價格'"},
      {"emoji 😀", "'emoji 😀'"},
      {"\xe2""\x80""\xa8""\xe2""\x80""\x8b""\xef""\xbb""\xbf""", "'\\u2028\\u200b\\ufeff'"},
      {"\xf3""\xa0""\x80""\x81""\xf4""\x8f""\xbf""\xbf""", "'\\U000e0001\\U0010ffff'"},
      {"\xed""\xa0""\x80""", "'\\ud800'"},
      {"\xcd""\xb8""é", "'\\u0378é'"},
  };
  // repr_str takes the UTF-8 bytes and returns them quoted. The streamed c.s names the failing
  // case.
  for (const auto& c : cases) EXPECT_EQ(fg::repr_str(c.s), c.text) << c.s;
  // Embedded NUL and a byte that is not UTF-8 (shown as Python shows the text it decodes to).
  EXPECT_EQ(fg::repr_str(std::string("a\0b", 3)), "'a\\x00b'");
  // The 0xff byte decodes to U+FFFD. That character is printable, so it comes out raw, as its
  // three UTF-8 bytes.
  EXPECT_EQ(fg::repr_str("x\xff"), "'x\xef\xbf\xbd'");
}

// Covers every Value kind, with dict keys that are not texts, nesting inside Records, and the date
// and date-time reprs.
TEST(Repr, ContainersAndScalars) {
  Record inner{{Value("list"), Value(List{Value(1.0), Value("x"), Value::tuple({Value(true)})})},
               {Value("t"), Value::tuple({})}};
  // Keys of several kinds (text, int, tuple) must keep their insertion order in the repr.
  Record r{{Value("a"), Value(1)}, {Value(2), Value("b")}, {Value::tuple({Value(1)}), Value(List{Value()})},
           {Value("nested"), Value(inner)}};
  // The set of 1, 1.0 and True prints "{1}". The three compare equal, so only the first one
  // inserted is kept. A one-element tuple keeps its trailing comma.
  const std::pair<Value, const char*> cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(-5), "-5"},
      {Value(static_cast<long long>(std::numeric_limits<int64_t>::min())), "-9223372036854775808"},
      {Value(List{}), "[]"},
      {Value::tuple({}), "()"},
      {Value::tuple({Value(1)}), "(1,)"},
      {Value::tuple({Value(1), Value(2)}), "(1, 2)"},
      {Value::set({}), "set()"},
      {Value::set({Value(1), Value(1.0), Value(true)}), "{1}"},
      {Value(Record{}), "{}"},
      {Value(r), "{'a': 1, 2: 'b', (1,): [None], 'nested': {'list': [1.0, 'x', (True,)], 't': ()}}"},
      {Value(List{Value(List{Value(List{})})}), "[[[]]]"},
      {Value(fg::Opaque{nullptr, "Thing"}), "<Thing object>"},
      {Value(fg::Opaque{nullptr, "int", "123456789012345678901234567890"}), "123456789012345678901234567890"},
      {Value(std::shared_ptr<const fg::Table>()), "DataFrame"},
      {Value(fg::Date{20455}), "datetime.date(2026, 1, 2)"},
      {Value(fg::Date{-719162}), "datetime.date(1, 1, 1)"},  // no padding in repr
      {Value(Record{{Value("ExpireDate"), Value(fg::Date{20455})}}), "{'ExpireDate': datetime.date(2026, 1, 2)}"},
      // Python leaves out a zero microsecond, then a zero second; hour and minute always stay.
      {Value(fg::DateTime{1767346200000500}), "datetime.datetime(2026, 1, 2, 9, 30, 0, 500)"},
      {Value(fg::DateTime{1767346215000000}), "datetime.datetime(2026, 1, 2, 9, 30, 15)"},
      {Value(fg::DateTime{1767346200000000}), "datetime.datetime(2026, 1, 2, 9, 30)"},
      {Value(fg::DateTime{1767312000000000}), "datetime.datetime(2026, 1, 2, 0, 0)"},
      {Value(fg::DateTime{-1}), "datetime.datetime(1969, 12, 31, 23, 59, 59, 999999)"},
      {Value(fg::DateTime{-62135596800000000}), "datetime.datetime(1, 1, 1, 0, 0)"},
      {Value(Record{{Value("ctp_datetime"), Value(fg::DateTime{1767387600123000})}}),
       "{'ctp_datetime': datetime.datetime(2026, 1, 2, 21, 0, 0, 123000)}"},
  };
  // Structured bindings unpack each pair, so every case is one EXPECT.
  for (const auto& [v, text] : cases) EXPECT_EQ(fg::repr(v), text);
  // str() of a date is its ISO text, the year in four digits; inside a container, the repr.
  EXPECT_EQ(fg::str(Value(fg::Date{20455})), "2026-01-02");
  // from_civil returns an optional-like value, which is dereferenced here. The year 999 is
  // zero-padded to four digits in str, unlike in repr.
  EXPECT_EQ(fg::str(Value(*fg::Date::from_civil(999, 1, 2))), "0999-01-02");
  // str of a container uses repr for its elements, so the date appears in its datetime.date form.
  EXPECT_EQ(fg::str(Value(List{Value(fg::Date{0})})), "[datetime.date(1970, 1, 1)]");
  EXPECT_EQ(fg::date_text(fg::Date{2932896}), "9999-12-31");
  // str() of a date-time: space between day and time, the fraction only when not zero.
  EXPECT_EQ(fg::str(Value(fg::DateTime{1767346200000500})), "2026-01-02 09:30:00.000500");
  // With the microsecond at zero the fraction is left out, but the seconds always stay in str.
  EXPECT_EQ(fg::str(Value(fg::DateTime{1767346200000000})), "2026-01-02 09:30:00");
  EXPECT_EQ(fg::str(Value(fg::DateTime{-62135596800000000})), "0001-01-01 00:00:00");
  EXPECT_EQ(fg::str(Value(List{Value(fg::DateTime{0})})), "[datetime.datetime(1970, 1, 1, 0, 0)]");
  EXPECT_EQ(fg::datetime_text(fg::DateTime{253402300799999999}), "9999-12-31 23:59:59.999999");
  EXPECT_EQ(fg::str(Value("it's")), "it's");
  // Inside a list the text goes through repr, so the apostrophe switches it to double quotes.
  EXPECT_EQ(fg::str(Value(List{Value("it's")})), "[\"it's\"]");
  EXPECT_EQ(fg::str(Value(0.1)), "0.1");
}

// One document is dumped under each ensure_ascii and indent setting, and each result is read back.
TEST(Json, DumpsLikePython) {
  Record doc;
  // NaN and the infinities come out as NaN, Infinity and -Infinity rather than being refused. A
  // non-ASCII key checks the ensure_ascii escaping.
  doc.set(Value("价格"), Value(List{Value(3805.2), Value(std::nan("")), Value(HUGE_VAL), Value(-HUGE_VAL)}));
  doc.set(Value("s"), Value("q\"\\/\b\f\n\r\t\x01\x7f😀"));
  doc.set(Value("e"), Value(List{}));
  doc.set(Value("o"), Value(Record{}));
  // Keys 1, 2.5 and None are turned into the texts "1", "2.5" and "null", as the expected outputs
  // show.
  doc.set(Value(1), Value());
  doc.set(Value(2.5), Value(true));
  doc.set(Value(), Value(false));
  doc.set(Value("n"), Value(List{Value(1), Value(List{Value(2), Value(Record{{Value("x"), Value(-0.0)}})})}));
  struct Case {
    bool ensure_ascii;
    int indent;
    const char* text;
  };
  const Case cases[] = {
      {false, -1, "{\"价格\": [3805.2, NaN, Infinity, -Infinity], \"s\": \"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f""😀\", \"e\": [], \"o\": {}, \"1\": null, \"2.5\": true, \"null\": false, \"n\": [1, [2, {\"x\": -0.0}]]}"},
      {false, 0, "{\n\"价格\": [\n3805.2,\nNaN,\nInfinity,\n-Infinity\n],\n\"s\": \"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f""😀\",\n\"e\": [],\n\"o\": {},\n\"1\": null,\n\"2.5\": true,\n\"null\": false,\n\"n\": [\n1,\n[\n2,\n{\n\"x\": -0.0\n}\n]\n]\n}"},
      {false, 2, "{\n  \"价格\": [\n    3805.2,\n    NaN,\n    Infinity,\n    -Infinity\n  ],\n  \"s\": \"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f""😀\",\n  \"e\": [],\n  \"o\": {},\n  \"1\": null,\n  \"2.5\": true,\n  \"null\": false,\n  \"n\": [\n    1,\n    [\n      2,\n      {\n        \"x\": -0.0\n      }\n    ]\n  ]\n}"},
      {true, -1, "{\"\\u4ef7\\u683c\": [3805.2, NaN, Infinity, -Infinity], \"s\": \"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u007f\\ud83d\\ude00\", \"e\": [], \"o\": {}, \"1\": null, \"2.5\": true, \"null\": false, \"n\": [1, [2, {\"x\": -0.0}]]}"},
      {true, 0, "{\n\"\\u4ef7\\u683c\": [\n3805.2,\nNaN,\nInfinity,\n-Infinity\n],\n\"s\": \"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u007f\\ud83d\\ude00\",\n\"e\": [],\n\"o\": {},\n\"1\": null,\n\"2.5\": true,\n\"null\": false,\n\"n\": [\n1,\n[\n2,\n{\n\"x\": -0.0\n}\n]\n]\n}"},
      {true, 2, "{\n  \"\\u4ef7\\u683c\": [\n    3805.2,\n    NaN,\n    Infinity,\n    -Infinity\n  ],\n  \"s\": \"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u007f\\ud83d\\ude00\",\n  \"e\": [],\n  \"o\": {},\n  \"1\": null,\n  \"2.5\": true,\n  \"null\": false,\n  \"n\": [\n    1,\n    [\n      2,\n      {\n        \"x\": -0.0\n      }\n    ]\n  ]\n}"},
  };
  // Each text read back is the document with its keys made texts, as JSON has them (compared by
  // repr: it tells NaN, -0.0, an int from a float and the key order).
  Record read;
  read.set(Value("价格"), Value(List{Value(3805.2), Value(std::nan("")), Value(HUGE_VAL), Value(-HUGE_VAL)}));
  read.set(Value("s"), Value("q\"\\/\b\f\n\r\t\x01\x7f😀"));
  read.set(Value("e"), Value(List{}));
  read.set(Value("o"), Value(Record{}));
  // What was dumped under the key 1 reads back under the key "1"; only the key kinds differ from
  // doc.
  read.set(Value("1"), Value());
  read.set(Value("2.5"), Value(true));
  read.set(Value("null"), Value(false));
  read.set(Value("n"), Value(List{Value(1), Value(List{Value(2), Value(Record{{Value("x"), Value(-0.0)}})})}));
  for (const auto& c : cases) {
    EXPECT_EQ(fg::json_dumps(Value(doc), c.ensure_ascii, c.indent), c.text) << c.ensure_ascii << " " << c.indent;
    // Comparing by repr tells 1 from 1.0, and keeps NaN and -0.0 visible, which == on Values might
    // not.
    EXPECT_EQ(fg::repr(fg::json_loads(c.text)), fg::repr(Value(read))) << c.ensure_ascii << " " << c.indent;
  }
}

// Each case must throw fg::TypeError with exactly Python's message. A bad value and a bad key give
// different messages.
TEST(Json, DumpsRefusesWhatJsonRefuses) {
  const std::pair<Value, const char*> cases[] = {
      {Value::set({Value(1)}), "Object of type set is not JSON serializable"},
      {Value(fg::Opaque{nullptr, "Thing"}), "Object of type Thing is not JSON serializable"},
      {Value(fg::Date{20455}), "Object of type date is not JSON serializable"},
      {Value(Record{{Value(fg::Date{0}), Value(1)}}), "keys must be str, int, float, bool or None, not datetime.date"},
      {Value(fg::DateTime{0}), "Object of type datetime is not JSON serializable"},
      {Value(Record{{Value(fg::DateTime{0}), Value(1)}}), "keys must be str, int, float, bool or None, not datetime.datetime"},
      {Value(Record{{Value::tuple({Value(1)}), Value(1)}}), "keys must be str, int, float, bool or None, not tuple"},
  };
  for (const auto& [v, msg] : cases) {
    try {
      fg::json_dumps(v);
      // Reached only when json_dumps returns without throwing, which fails the test and names the
      // case.
      ADD_FAILURE() << msg;
    } catch (const fg::TypeError& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
}

// py_round rounds the exact binary value half to even. Exact halves show this: 2.5 (0x1.4p+1) goes
// to 2, 1.5 goes to 2, and -0.5 goes to -0.0. With n = -1, 25 goes to 20 and 35 goes to 40. With n
// = -2, both 150 and 250 go to 200.
TEST(Round, HalfEvenOnTheExactDouble) {
  struct Case {
    double x;
    int n;
    double want;
  };
  const Case cases[] = {
      {0x1.5666666666666p+1, 2, 0x1.55c28f5c28f5cp+1},
      {0x1.0000000000000p-3, 2, 0x1.eb851eb851eb8p-4},
      {0x1.8000000000000p-2, 2, 0x1.851eb851eb852p-2},
      {0x1.4000000000000p+1, 0, 0x1.0000000000000p+1},
      {-0x1.0000000000000p-1, 0, -0x0.0p+0},
      {0x1.8000000000000p+0, 0, 0x1.0000000000000p+1},
      {-0x1.4000000000000p+1, 0, -0x1.0000000000000p+1},
      {0x1.0147ae147ae14p+0, 2, 0x1.0000000000000p+0},
      {0x1.9000000000000p+4, -1, 0x1.4000000000000p+4},
      {0x1.1800000000000p+5, -1, 0x1.4000000000000p+5},
      {0x1.94ccccccccccdp+4, -1, 0x1.e000000000000p+4},
      {-0x1.6800000000000p+5, -1, -0x1.4000000000000p+5},
      {0x1.2c00000000000p+7, -2, 0x1.9000000000000p+7},
      {0x1.f400000000000p+7, -2, 0x1.9000000000000p+7},
      {-0x1.999999999999ap-2, 0, -0x0.0p+0},
      {0x1.0624dd2f1a9fcp-10, 1, 0x0.0p+0},
      {-0x1.0624dd2f1a9fcp-10, 1, -0x0.0p+0},
      {0x1.e240800000000p+16, -6, 0x0.0p+0},
      {0x1.0f0cf064dd592p+73, -21, 0x1.0f0cf064dd592p+73},
      {0x0.0000000000001p-1022, 323, 0x0.0p+0},
      {0x1.fffffffffffffp+1023, -300, 0x1.ffffffe8c42f7p+1023},
      {0x1.dba8000000000p+11, 1, 0x1.dba6666666666p+11},
      {0x1.23d70a3d70a3ep-2, 2, 0x1.28f5c28f5c28fp-2},
      {0x1.7e43c8800759cp+996, 5, 0x1.7e43c8800759cp+996},
      {0x1.8000000000000p+1, 2, 0x1.8000000000000p+1},
      {-0x0.0p+0, 2, -0x0.0p+0},
      {-0x1.c000000000000p+2, 0, -0x1.c000000000000p+2},
  };
  for (const auto& c : cases) {
    double got = fg::py_round(c.x, c.n);
    EXPECT_EQ(got, c.want) << c.x << " " << c.n;
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign bit is checked on its own.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.x << " " << c.n;
  }
  EXPECT_TRUE(std::isnan(fg::py_round(std::nan(""), 2)));
  // Infinity is returned as it is for any n.
  EXPECT_EQ(fg::py_round(HUGE_VAL, -3), HUGE_VAL);
  // Rounding the largest double to 10^308 would give a value past the double range, so py_round
  // throws overflow_error instead.
  EXPECT_THROW(fg::py_round(1.7976931348623157e308, -308), std::overflow_error);
}

// format_fixed gives n digits after the point with half-even rounding. 0.125 (0x1p-3) gives
// "0.12", 2.5 gives "2", 3.5 gives "4". With 20 digits, the binary error of 0.1 shows. A negative
// NaN prints "nan".
TEST(Round, FixedNotation) {
  struct Case {
    double x;
    int n;
    const char* text;
  };
  const Case cases[] = {
      {0x1.0010624dd2f1bp+1, 3, "2.001"},
      {0x1.0000000000000p-3, 2, "0.12"},
      {-0x0.0p+0, 1, "-0.0"},
      {0x1.5af1d78b58c40p+66, 2, "100000000000000000000.00"},
      {0x1.4000000000000p+1, 0, "2"},
      {0x1.c000000000000p+1, 0, "4"},
      {-0x1.0020c49ba5e35p+0, 3, "-1.000"},
      {0x1.edd3c07ee0b0bp+6, 6, "123.456789"},
      {0x1.999999999999ap-4, 20, "0.10000000000000000555"},
  };
  for (const auto& c : cases) EXPECT_EQ(fg::format_fixed(c.x, c.n), c.text) << c.x;
  EXPECT_EQ(fg::format_fixed(-std::nan(""), 3), "nan");
  EXPECT_EQ(fg::format_fixed(-HUGE_VAL, 3), "-inf");
}

// datetime_str and date_str render a system_clock time in the local zone. Asia/Shanghai is UTC+8,
// so 0 µs is 08:00, and -1 µs is the microsecond before, 07:59:59.999999.
TEST(DateTime, LocalTimeWithMicroseconds) {
  // The old TZ is saved so later tests in the process keep the zone they started with. tzset makes
  // the C library reread the variable after each change.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  struct Case {
    long long us;
    const char* datetime;
    const char* date;
  };
  const Case cases[] = {
      {0LL, "1970-01-01 08:00:00", "1970-01-01"},
      {1700000000123456LL, "2023-11-15 06:13:20.123456", "2023-11-15"},
      {1700000000000000LL, "2023-11-15 06:13:20", "2023-11-15"},
      {1700000000000001LL, "2023-11-15 06:13:20.000001", "2023-11-15"},
      {-1LL, "1970-01-01 07:59:59.999999", "1970-01-01"},
      {1719158399999999LL, "2024-06-23 23:59:59.999999", "2024-06-23"},
  };
  for (const auto& c : cases) {
    auto tp = std::chrono::system_clock::time_point(std::chrono::microseconds(c.us));
    EXPECT_EQ(fg::datetime_str(tp), c.datetime);
    EXPECT_EQ(fg::date_str(tp), c.date);
  }
  std::string now = fg::now_str();
  // now_str has 19 characters when the fraction is left out and 26 with a six-digit fraction.
  EXPECT_TRUE(now.size() == 19 || now.size() == 26) << now;
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

namespace {
// Sorts a divisibility check into a result or into the kind of exception it threw.
enum class Outcome { Yes, No, Invalid, Syntax };

// Returns Yes or No from is_multiple_of_decimal. domain_error maps to Invalid and invalid_argument
// maps to Syntax. Any other exception passes through and fails the test.
Outcome decimal_outcome(const Value& a, const Value& b) {
  try {
    return fg::is_multiple_of_decimal(a, b) ? Outcome::Yes : Outcome::No;
  } catch (const std::domain_error&) {
    return Outcome::Invalid;
  } catch (const std::invalid_argument&) {
    return Outcome::Syntax;
  }
}
}  // namespace

// Floats are taken through their shortest texts, so 3805.2 % 0.2 is exactly zero, while 0.1 + 0.2,
// which prints as 0.30000000000000004, is not a multiple of 0.1. Texts may have underscores,
// surrounding spaces and full-width digits. A zero divisor or an infinite dividend is Invalid, and
// NaN gives No. A quotient past 28 digits is Invalid: 1e40 / 1e13 = 1e27 passes, while 1e41 / 1e13
// does not.
TEST(Decimal, RemainderOnShortestTexts) {
  using O = Outcome;
  const double inf = HUGE_VAL, nan = std::nan("");
  // tiny70 + "25" is 25e-72, an exact multiple of tiny70 + "05" (5e-72), while 27e-72 is not.
  const std::string tiny70 = "0." + std::string(70, '0');
  // Fifty sevens equals twenty-five sevens times (10^25 + 1), so the first pair divides evenly,
  // and changing the last seven of the divisor to 1 breaks this.
  const std::string sevens50 = std::string(50, '7') + "e-30";
  const struct {
    Value a, b;
    Outcome want;
  } cases[] = {
      {Value(3805.2), Value(0.2), O::Yes},
      {Value(3805.3), Value(0.2), O::No},
      {Value(0.1 + 0.2), Value(0.1), O::No},
      {Value(0.3), Value(0.1), O::Yes},
      {Value(5), Value(0.2), O::Yes},
      {Value(3500.0), Value(0.2), O::Yes},
      {Value(3500.1), Value(0.2), O::No},
      {Value(-3805.2), Value(-0.2), O::Yes},
      {Value(0), Value(0.2), O::Yes},
      {Value(1), Value(0), O::Invalid},
      {Value(0), Value(0.0), O::Invalid},
      {Value(inf), Value(1), O::Invalid},
      {Value(1), Value(inf), O::No},
      {Value(0), Value(inf), O::Yes},
      {Value(nan), Value(1), O::No},
      {Value(nan), Value(0), O::No},
      {Value("3805.20"), Value("0.2"), O::Yes},
      {Value("1_000"), Value("10"), O::Yes},
      {Value(" 5 "), Value(1), O::Yes},
      {Value("abc"), Value(1), O::Syntax},
      {Value(true), Value(1), O::Syntax},
      {Value(), Value(1), O::Syntax},
      {Value("sNaN"), Value(1), O::Invalid},
      {Value("9999999999999999999999999999"), Value(1), O::Yes},
      {Value("10000000000000000000000000000"), Value(1), O::Invalid},
      {Value("1e40"), Value("1e13"), O::Yes},
      {Value("1e41"), Value("1e13"), O::Invalid},
      {Value(tiny70 + "25"), Value(tiny70 + "05"), O::Yes},
      {Value(tiny70 + "27"), Value(tiny70 + "05"), O::No},
      {Value(sevens50), Value(std::string(25, '7') + "e-30"), O::Yes},
      {Value(sevens50), Value(std::string(24, '7') + "1e-30"), O::No},
      {Value("12345678901234567890123456.5"), Value("0.5"), O::Yes},
      {Value("1e-999999"), Value("1e-1000000"), O::Yes},
      {Value("3"), Value("1e999999"), O::No},
      {Value("１２"), Value("3"), O::Yes},
      {Value("1e"), Value(1), O::Syntax},
  };
  // On failure the output shows both operands as repr texts.
  for (const auto& c : cases) EXPECT_EQ(decimal_outcome(c.a, c.b), c.want) << fg::repr(c.a) << " % " << fg::repr(c.b);
}
