// Helpers of the book-rule tests: record builders, local times of the pinned zone (Asia/Shanghai),
// the fixture with its scratch folder, and instrument, order and trade records.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/table.hpp"
#include "core/textforms.hpp"
#include "core/value.hpp"
#include "trader/common/books.hpp"

#include "test_support.hpp"

namespace bk = fg::books;

namespace fg {
// gtest shows values in their Python form.
inline void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace fg
using fg::List;
using fg::Record;
using fg::Table;
using fg::Value;
using std::chrono::year_month_day;

namespace booktest {

// A quiet NaN, which compares unequal to everything, itself included.
inline const double kNan = std::nan("");

// Keys are set in the order the list gives them.
inline Record rec(std::initializer_list<std::pair<const char*, Value>> kv) {
  Record r;
  for (const auto& [k, v] : kv) r.set(Value(k), v);
  return r;
}

// No validity check is made: ymd(2024, 2, 30) builds, but its ok() is false.
inline year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// A local time of the pinned zone.
inline bk::SysClock::time_point local(int y, int mo, int d, int h, int mi, int s = 0) {
  // All fields start at zero. mktime fills in the weekday and year day, and it carries over
  // out-of-range fields, so day 32 of January becomes February 1.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime decide whether summer time applies.
  tm.tm_isdst = -1;
  // mktime reads TZ, so this depends on SetUpTestSuite. Under +08, local(2024, 3, 5, 9, 30, 5)
  // gives 1709602205.
  return bk::SysClock::from_time_t(std::mktime(&tm));
}

class Books : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // TZ is overwritten for the whole process, and tzset makes mktime and localtime take it up
    // before any test runs.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void SetUp() override {
    // The folder is named after the process id and test name, so concurrent runs and separate
    // tests never share it. Removing it first clears what a killed run left behind.
    dir_ = std::filesystem::temp_directory_path() / ("fg_books_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) { return fgtest::slurp(p); }
  // The access time (ts[0]) and the modification time (ts[1]) are both set to the whole second,
  // and flags 0 follow symlinks. ASSERT_EQ returns from this void helper on failure.
  static void set_mtime(const std::string& p, bk::SysClock::time_point t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = bk::SysClock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  std::filesystem::path dir_;
};

inline Record instrument(const std::string& id, const std::string& product, const std::string& options_type = "0",
                  const std::string& product_class = "1", const std::string& expire = "20240115") {
  return rec({{"ExchangeID", Value("SHFE")},
              {"ExpireDate", Value(expire)},
              {"InstrumentID", Value(id)},
              {"OptionsType", Value(options_type)},
              {"PriceTick", Value(0.2)},
              {"ProductClass", Value(product_class)},
              {"ProductID", Value(product)},
              {"StrikePrice", Value(3500.0)},
              {"VolumeMultiple", Value(10)}});
}

inline Record instrument_book(std::initializer_list<Record> list) {
  Record book;
  // Each record is stored under its own InstrumentID value.
  for (const Record& r : list) book.set(r.at(Value("InstrumentID")), Value(r));
  return book;
}

// ExchangeID DCE and Direction "0" are fixed. The default date and time read through
// datetime_seconds as 2024-03-01 09:00:00.
inline Record trade(const char* sys, const char* tid, const char* ins, int vol, double price, const char* date = "20240301",
                    const char* time = "09:00:00") {
  return rec({{"ExchangeID", Value("DCE")}, {"OrderSysID", Value(sys)}, {"TradeID", Value(tid)},
              {"InstrumentID", Value(ins)}, {"Direction", Value("0")}, {"Volume", Value(vol)},
              {"Price", Value(price)}, {"TradeDate", Value(date)}, {"TradeTime", Value(time)}});
}
inline Record order(const char* sys, const char* ins, int traded, const char* status = "0") {
  return rec({{"ExchangeID", Value("DCE")}, {"OrderSysID", Value(sys)}, {"InstrumentID", Value(ins)},
              {"VolumeTraded", Value(traded)}, {"OrderStatus", Value(status)}});
}

}  // namespace booktest
