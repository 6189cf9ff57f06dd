// The book rules of the response dispatcher, without a trader: keys and merges, derived fields,
// the instrument cache and its freshness, frames and snapshot files, order-trade links, account
// figures, rate merges and depth enrichment. Times are local times of Asia/Shanghai.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <set>
#include <thread>

#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "frame/presets.hpp"
#include "marketdata/quote_intake.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_front.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/accounting/rate_rules.hpp"
#include "trader/frames/snapshot_files.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/depth_rules.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/responses/books.hpp"
#include "trader/responses/instruments.hpp"
#include "trader/trades/trade_rules.hpp"
#include "trader/session/trader_gateway.hpp"

#include "test_support.hpp"

namespace bk = fg::books;

namespace fg {
// gtest shows values in their Python form.
void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace fg
using fg::List;
using fg::Record;
using fg::Table;
using fg::Value;
using std::chrono::year_month_day;

namespace {

const double kNan = std::nan("");

Record rec(std::initializer_list<std::pair<const char*, Value>> kv) {
  Record r;
  for (const auto& [k, v] : kv) r.set(Value(k), v);
  return r;
}

year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// A local time of the pinned zone.
bk::SysClock::time_point local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return bk::SysClock::from_time_t(std::mktime(&tm));
}

class Books : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("fg_books_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) { return fgtest::slurp(p); }
  static void set_mtime(const std::string& p, bk::SysClock::time_point t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = bk::SysClock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  std::filesystem::path dir_;
};

Record instrument(const std::string& id, const std::string& product, const std::string& options_type = "0",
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

Record instrument_book(std::initializer_list<Record> list) {
  Record book;
  for (const Record& r : list) book.set(r.at(Value("InstrumentID")), Value(r));
  return book;
}

}  // namespace

// ------------------------------------------------------------------ instruments

TEST_F(Books, DerivedFieldsOfTheInstrumentRecord) {
  const struct {
    const char* expire;
    year_month_day today;
    int64_t rest, pre;
    const char* last_day;
  } cases[] = {
      {"20240115", ymd(2024, 1, 1), 14, -1, "20231231"},  // January expiry: December of the year before
      {"20240315", ymd(2024, 2, 1), 43, 28, "20240229"},  // leap February
      {"20240115", ymd(2024, 1, 20), -5, -20, "20231231"},
      {"20241201", ymd(2024, 10, 1), 61, 60, "20241130"},
      {"", ymd(2024, 1, 1), 0, 0, ""},
      {"2024011", ymd(2024, 1, 1), 0, 0, ""},   // not a %Y%m%d date: taken as empty
      {"20240230", ymd(2024, 1, 1), 0, 0, ""},
  };
  for (const auto& c : cases) {
    Record r = instrument("rb2401", "rb", "0", "1", c.expire);
    bk::add_derived_fields(r, c.today);
    EXPECT_EQ(r.at(Value("expire_rest_days")), Value(static_cast<long long>(c.rest))) << c.expire;
    EXPECT_TRUE(r.at(Value("expire_rest_days")).is_int());
    EXPECT_EQ(r.at(Value("pre_expire_days")), Value(static_cast<long long>(c.pre))) << c.expire;
    EXPECT_EQ(r.at(Value("last_day_pre_expire_month")), Value(c.last_day)) << c.expire;
    // Appended in this order after the front's fields.
    auto keys = r.keys();
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(keys[keys.size() - 4], Value("expire_rest_days"));
    EXPECT_EQ(keys[keys.size() - 1], Value("ins_class"));
  }
}

TEST_F(Books, InstrumentClass) {
  const struct {
    Value options_type;
    const char* product_class;
    const char* cls;
  } cases[] = {
      {Value("1"), "3", "CALL"},  // OptionsType wins over ProductClass
      {Value("2"), "1", "PUT"},
      {Value("0"), "3", "COMB"},
      {Value(std::string(1, '\0')), "3", "COMB"},
      {Value(std::string(1, '\0')), "1", "FUTURE"},
      {Value(1), "1", "CALL"},
      {Value(2), "2", "PUT"},
      {Value(2.0), "2", "PUT"},
      {Value(true), "1", "FUTURE"},
      {Value(), "1", "FUTURE"},
  };
  for (const auto& c : cases) {
    Record r = rec({{"OptionsType", c.options_type}, {"ProductClass", Value(c.product_class)}});
    EXPECT_EQ(bk::ins_class(r), c.cls) << fg::repr(c.options_type);
  }
  EXPECT_THROW(bk::ins_class(rec({{"OptionsType", Value("0")}})), fg::KeyError);
}

TEST_F(Books, CacheFreshnessFollowsTheSettlementMarks) {
  const struct {
    bk::SysClock::time_point written, read;
    bool stale;
    const char* what;
  } cases[] = {
      {local(2024, 3, 4, 17, 30), local(2024, 3, 4, 17, 59), false, "17:30 read 17:59"},
      {local(2024, 3, 4, 17, 30), local(2024, 3, 4, 18, 5), true, "17:30 read 18:05"},
      {local(2024, 3, 4, 20, 0), local(2024, 3, 5, 5, 59), false, "20:00 read 05:59 next day"},
      {local(2024, 3, 4, 20, 0), local(2024, 3, 5, 6, 1), true, "20:00 read 06:01 next day"},
      {local(2024, 3, 4, 17, 0), local(2024, 3, 5, 5, 0), false, "yesterday's 18:00 not tested"},
      {local(2024, 3, 4, 5, 0), local(2024, 3, 5, 4, 59), false, "23 h 59 min counts 0 days"},
      {local(2024, 3, 4, 3, 0), local(2024, 3, 5, 4, 0), true, "25 hours"},
      {local(2024, 3, 4, 7, 0), local(2024, 3, 4, 7, 30), false, "half an hour, no mark"},
      {local(2024, 3, 4, 5, 59), local(2024, 3, 4, 6, 0, 1), true, "06:00 passed"},
      {local(2024, 3, 5, 12, 0), local(2024, 3, 4, 12, 0), false, "from the future"},
  };
  for (const auto& c : cases) {
    auto now = [t = c.read] { return t; };
    EXPECT_EQ(bk::instrument_cache_stale(c.written, now), c.stale) << c.what;
  }
}

TEST_F(Books, InstrumentCacheRoundTrip) {
  auto now = [] { return bk::SysClock::now(); };
  const std::string p = path("ProductProperty.csv");
  auto load = [&](const Record& book) {
    bk::write_instrument_cache(Table::from_records(bk::book_records(book)), p);
    Record loaded;
    Value frame;
    bk::CacheResult res = bk::load_instrument_cache(p, loaded, frame, now);
    EXPECT_EQ(res.status, bk::CacheLoad::Loaded) << res.error;
    EXPECT_TRUE(frame.is_table());
    return loaded;
  };
  Record book;
  for (const char* id : {"rb2405", "000123", "m2409-C-3500"}) {
    Record r = instrument(id, "rb", id[0] == 'm' ? "1" : "0", "1", "20240515");
    bk::add_derived_fields(r, ymd(2024, 3, 4));
    bk::store_or_merge(book, id, r);
  }
  // A classified-instrument record without derived fields: nulls in those columns.
  bk::store_or_merge(book, "sc2406", instrument("sc2406", "sc"));
  Record loaded = load(book);
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded.at(Value("000123")).as_map().keys(), book.at(Value("000123")).as_map().keys());
  const Record& a = loaded.at(Value("000123")).as_map();
  EXPECT_EQ(a.at(Value("InstrumentID")), Value("000123"));  // listed text columns stay text
  EXPECT_EQ(a.at(Value("ProductClass")), Value("1"));
  EXPECT_EQ(a.at(Value("ExpireDate")), Value("20240515"));
  EXPECT_TRUE(a.at(Value("last_day_pre_expire_month")).is_int());  // an unlisted column of digits
  EXPECT_EQ(a.at(Value("last_day_pre_expire_month")), Value(20240430));
  EXPECT_EQ(a.at(Value("PriceTick")), Value(0.2));
  EXPECT_EQ(a.at(Value("expire_rest_days")), Value(72));
  EXPECT_EQ(loaded.at(Value("sc2406")).as_map().at(Value("ins_class")), Value());
  EXPECT_EQ(loaded.at(Value("sc2406")).as_map().at(Value("last_day_pre_expire_month")), Value());

  // An empty text is written as "" and reads back as the empty text, so its column stays text.
  Record r = instrument("c2405", "c", "0", "1", "");
  bk::add_derived_fields(r, ymd(2024, 3, 4));
  bk::store_or_merge(book, "c2405", r);
  loaded = load(book);
  EXPECT_EQ(loaded.at(Value("c2405")).as_map().at(Value("ExpireDate")), Value(""));
  EXPECT_EQ(loaded.at(Value("c2405")).as_map().at(Value("last_day_pre_expire_month")), Value(""));
  EXPECT_EQ(loaded.at(Value("000123")).as_map().at(Value("last_day_pre_expire_month")), Value("20240430"));
}

TEST_F(Books, InstrumentCacheOutcomes) {
  auto now = [] { return bk::SysClock::now(); };
  Record book;
  Value frame;
  const std::string p = path("ProductProperty.csv");
  EXPECT_EQ(bk::load_instrument_cache(p, book, frame, now).status, bk::CacheLoad::Missing);
  std::filesystem::create_directories(p + ".d");
  EXPECT_EQ(bk::load_instrument_cache(p + ".d", book, frame, now).status, bk::CacheLoad::Missing);

  std::ofstream(p) << "InstrumentID,ProductClass\n";
  EXPECT_EQ(bk::load_instrument_cache(p, book, frame, now).status, bk::CacheLoad::Empty);
  EXPECT_TRUE(frame.is_table() && frame.as_table()->is_empty());

  std::ofstream(p) << "InstrumentID,x\nrb1,1\nrb1,2\nrb2,3\n";
  EXPECT_EQ(bk::load_instrument_cache(p, book, frame, now).status, bk::CacheLoad::Loaded);
  EXPECT_EQ(book.size(), 2u);
  EXPECT_EQ(book.at(Value("rb1")).as_map().at(Value("x")), Value(2));  // the later row wins

  set_mtime(p, bk::SysClock::now() - std::chrono::hours(25));
  EXPECT_EQ(bk::load_instrument_cache(p, book, frame, now).status, bk::CacheLoad::Stale);

  const char* bad[] = {"InstrumentID,x\nrb1,1,9\n", "x,y\n1,2\n", "InstrumentID\n\"open\n", ""};
  for (const char* text : bad) {
    std::ofstream(p, std::ios::trunc) << text;
    bk::CacheResult r = bk::load_instrument_cache(p, book, frame, now);
    EXPECT_EQ(r.status, bk::CacheLoad::Failed) << text;
    EXPECT_FALSE(r.error.empty());
  }
  // Rows stored before a failure stay.
  Record partial;
  std::ofstream(p, std::ios::trunc) << "InstrumentID,x\nok1,1\n,2\n";
  EXPECT_EQ(bk::load_instrument_cache(p, partial, frame, now).status, bk::CacheLoad::Failed);
  EXPECT_TRUE(partial.contains(Value("ok1")));
}

// ------------------------------------------------------------------ positions

TEST_F(Books, OneLotKeyWhateverTheTradeTypeSpelling) {
  const struct {
    std::string trade_type;
    const char* suffix;
  } cases[] = {{"#", "0"}, {"0", "0"}, {"", "0"}, {std::string(1, '\0'), "0"}, {"4", "4"}, {"2", "2"}};
  for (const auto& c : cases) {
    Record d = rec({{"InstrumentID", Value("rb2405")}, {"OpenDate", Value("20240301")}, {"Direction", Value("0")},
                    {"TradeID", Value("      1234")}, {"TradeType", Value(c.trade_type)}});
    EXPECT_EQ(bk::lot_key(d), std::string("rb2405202403010      1234") + c.suffix);
  }
  // "#" then "0" for the same lot: one record, updated, keeping what the front sent last.
  Record book;
  Record first = rec({{"InstrumentID", Value("rb")}, {"OpenDate", Value("1")}, {"Direction", Value("0")},
                      {"TradeID", Value("7")}, {"TradeType", Value("#")}, {"Volume", Value(1)}, {"Margin", Value(5.0)}});
  bk::store_or_merge(book, bk::lot_key(first), first);
  Record second = first;
  second.set(Value("TradeType"), Value("0"));
  second.set(Value("Volume"), Value(3));
  second.erase(Value("Margin"));
  bk::store_or_merge(book, bk::lot_key(second), second);
  ASSERT_EQ(book.size(), 1u);
  const Record& lot = book.begin()->second.as_map();
  EXPECT_EQ(lot.at(Value("Volume")), Value(3));
  EXPECT_EQ(lot.at(Value("TradeType")), Value("0"));
  EXPECT_EQ(lot.at(Value("Margin")), Value(5.0));  // keys only the stored record has survive
  Record empty_type = first;
  empty_type.set(Value("TradeType"), Value(""));
  bk::store_or_merge(book, bk::lot_key(empty_type), empty_type);
  EXPECT_EQ(book.begin()->second.as_map().at(Value("TradeType")), Value(""));
}

TEST_F(Books, SummaryAndCombinationKeys) {
  EXPECT_EQ(bk::position_key(rec({{"InstrumentID", Value("rb2405")}, {"PosiDirection", Value("2")},
                                  {"PositionDate", Value("1")}})),
            "rb240521");
  EXPECT_EQ(bk::combine_detail_key(rec({{"ComTradeID", Value("  77")}, {"OpenDate", Value("20240301")},
                                        {"LegID", Value(1)}, {"TradeID", Value("  78")}})),
            "  77202403011  78");
  EXPECT_THROW(bk::position_key(rec({{"InstrumentID", Value("x")}})), fg::KeyError);
}

TEST_F(Books, DetailFramesSortByDateThenNumericId) {
  Record details;
  const struct {
    const char* open_date;
    const char* trade_id;
  } lots[] = {{"20240302", "        10"}, {"20240302", "         9"}, {"20240301", "        11"},
              {"20240302", "       100"}, {"2024030x", "1"}};
  for (const auto& l : lots) {
    Record d = rec({{"InstrumentID", Value("rb")}, {"OpenDate", Value(l.open_date)}, {"Direction", Value("0")},
                    {"TradeID", Value(l.trade_id)}, {"TradeType", Value("0")}, {"Volume", Value(1)}});
    bk::store_or_merge(details, bk::lot_key(d), d);
  }
  Table t = bk::position_detail_frame(details);
  std::vector<std::string> order;
  for (size_t i = 0; i < t.height(); ++i) order.push_back(t.column("TradeID").str_at(i));
  EXPECT_EQ(order, (std::vector<std::string>{"1", "        11", "         9", "        10", "       100"}));
  EXPECT_FALSE(t.has_column("OpenDate_num"));
  EXPECT_FALSE(t.has_column("TradeID_num"));
  EXPECT_TRUE(bk::position_detail_frame(Record()).is_empty());

  Record legs;
  for (const char* id : {" 20", "  3", " 11"}) {
    Record l = rec({{"ComTradeID", Value(id)}, {"OpenDate", Value("20240301")}, {"LegID", Value(0)},
                    {"TradeID", Value(id)}, {"CombInstrumentID", Value("SPD a&b")}});
    bk::store_or_merge(legs, bk::combine_detail_key(l), l);
  }
  Table c = bk::combine_detail_frame(legs);
  EXPECT_EQ(c.column("ComTradeID").str_at(0), "  3");
  EXPECT_EQ(c.column("ComTradeID").str_at(2), " 20");
}

TEST_F(Books, CombinationLegs) {
  const struct {
    const char* id;
    const char* leg1;
    const char* leg2;
  } ok[] = {{"SP m2405&m2409", "m2405", "m2409"}, {"m2405&m2409", "m2405", "m2409"},
            {"SPC a b&c", "b", "c"}};
  for (const auto& c : ok) {
    auto [a, b] = bk::combination_legs(c.id);
    EXPECT_EQ(a, c.leg1);
    EXPECT_EQ(b, c.leg2);
  }
  for (const char* bad : {"rb2405", "a&b&c", "SP a&b c"}) EXPECT_THROW(bk::combination_legs(bad), std::invalid_argument);
}

TEST_F(Books, MarginsAndSubscriptionsFromSummaries) {
  Record sums;
  auto add = [&](const char* id, const char* dir, const char* date, double use, double exch) {
    Record s = rec({{"InstrumentID", Value(id)}, {"PosiDirection", Value(dir)}, {"PositionDate", Value(date)},
                    {"UseMargin", Value(use)}, {"ExchangeMargin", Value(exch)}});
    bk::store_or_merge(sums, bk::position_key(s), s);
  };
  add("rb2405", "2", "1", 100.0, 80.0);
  add("rb2405", "3", "2", 50.0, 40.0);
  add("zz9999", "2", "1", 1.0, 1.0);
  add("rb2405", "1", "1", 7.0, 3.0);  // net: counts only in the exchange margin
  bk::PositionMargins m = bk::position_margins(sums, "rb2405");
  EXPECT_EQ(m.margin_long, 100.0);
  EXPECT_EQ(m.margin_short, 50.0);
  EXPECT_EQ(m.exch_margin, 123.0);
  Record ins = instrument_book({instrument("rb2405", "rb")});
  EXPECT_EQ(fg::repr(Value(bk::subscription_list(sums, ins))), "['rb2405']");
}

TEST_F(Books, FollowUpQueriesOfTheDetailAnswer) {
  Record ins = instrument_book({instrument("rb2405", "rb"), instrument("m2409-C-3500", "m_o", "1"),
                                instrument("m2409-P-3000", "m_o", "2")});
  auto kinds = [](const std::vector<std::pair<std::string, Record>>& f) {
    std::string out;
    for (const auto& [k, r] : f) out += k + fg::repr(Value(r)) + "\n";
    return out;
  };
  EXPECT_EQ(kinds(bk::detail_followups(Table(), ins)),
            "ReqQryInstrumentMarginRate{'no_back': True}\n"
            "ReqQryInstrumentCommissionRate{'no_back': True}\n"
            "ReqQryOptionInstrCommRate{'no_back': True}\n"
            "ReqQryTradingAccount{'no_back': True}\n");
  std::vector<Record> rows = {
      rec({{"InstrumentID", Value("rb2405")}, {"Volume", Value(0)}}),
      rec({{"InstrumentID", Value("m2409-C-3500")}, {"Volume", Value(0)}}),
      rec({{"InstrumentID", Value("rb2405")}, {"Volume", Value(2)}}),
      rec({{"InstrumentID", Value("m2409-P-3000")}, {"Volume", Value(1)}}),
      rec({{"InstrumentID", Value("unknown1")}, {"Volume", Value(1)}}),
      rec({{"InstrumentID", Value("unknown2")}, {"Volume", Value(0)}}),
      rec({{"InstrumentID", Value("rb2405")}, {"Volume", Value(0)}}),
  };
  EXPECT_EQ(kinds(bk::detail_followups(Table::from_records(rows), ins)),
            "ReqQryInstrumentMarginRate{'no_back': True}\n"
            "ReqQryInstrumentCommissionRate{'no_back': True}\n"
            "ReqQryOptionInstrCommRate{'no_back': True}\n"
            "ReqQryInstrumentMarginRate{'InstrumentID': 'rb2405', 'no_back': True}\n"
            "ReqQryInstrumentCommissionRate{'InstrumentID': 'rb2405', 'no_back': True}\n"
            "ReqQryOptionInstrTradeCost{'InstrumentID': 'm2409-C-3500', 'InputPrice': 3500.0, "
            "'UnderlyingPrice': 0, 'HedgeFlag': '1', 'no_back': True}\n"
            "ReqQryOptionInstrCommRate{'no_back': True}\n"
            "ReqQryDepthMarketData{'InstrumentID': 'rb2405', 'no_back': True}\n"
            "ReqQryOptionInstrTradeCost{'InstrumentID': 'm2409-P-3000', 'InputPrice': 3500.0, "
            "'UnderlyingPrice': 0, 'HedgeFlag': '1', 'no_back': True}\n"
            "ReqQryDepthMarketData{'InstrumentID': 'm2409-P-3000', 'no_back': True}\n"
            "ReqQryTradingAccount{'no_back': True}\n");
}

// ------------------------------------------------------------------ orders and trades

TEST_F(Books, OrderAndTradeIds) {
  EXPECT_EQ(bk::order_id_of(rec({{"FrontID", Value(3)}, {"SessionID", Value(-12345)}, {"OrderRef", Value("  17")}})),
            "3_-12345_  17");
  EXPECT_EQ(bk::trade_id_of(rec({{"ExchangeID", Value("SHFE")}, {"OrderSysID", Value("    123")},
                                 {"TradeID", Value("   9")}})),
            "SHFE_    123_   9");
  Record t = rec({{"TradeType", Value(std::string(1, '\0'))}});
  bk::normalise_trade_type(t);
  EXPECT_EQ(t.at(Value("TradeType")), Value("0"));
  Record hash = rec({{"TradeType", Value("#")}});
  bk::normalise_trade_type(hash);
  EXPECT_EQ(hash.at(Value("TradeType")), Value("#"));
}

namespace {
Record trade(const char* sys, const char* tid, const char* ins, int vol, double price, const char* date = "20240301",
             const char* time = "09:00:00") {
  return rec({{"ExchangeID", Value("DCE")}, {"OrderSysID", Value(sys)}, {"TradeID", Value(tid)},
              {"InstrumentID", Value(ins)}, {"Direction", Value("0")}, {"Volume", Value(vol)},
              {"Price", Value(price)}, {"TradeDate", Value(date)}, {"TradeTime", Value(time)}});
}
Record order(const char* sys, const char* ins, int traded, const char* status = "0") {
  return rec({{"ExchangeID", Value("DCE")}, {"OrderSysID", Value(sys)}, {"InstrumentID", Value(ins)},
              {"VolumeTraded", Value(traded)}, {"OrderStatus", Value(status)}});
}
}  // namespace

TEST_F(Books, OrderTradeLinkAndAveragePrice) {
  Record trades;
  for (const Record& t : {trade("1", "a", "m2405", 2, 3500), trade("1", "b", "m2405", 1, 3503),
                          trade("2", "c", "m2405", 2, 3500), trade("2", "d", "m2409", 2, 3450),
                          trade("3", "e", "m2405", 1, 3500)})
    bk::store_or_merge(trades, bk::trade_id_of(t), t);
  const struct {
    Record order;
    size_t trades;
    Value price;
  } cases[] = {
      {order("1", "m2405", 3), 2, Value(3501.0)},
      {order("2", "SP m2405&m2409", 2), 2, Value(50.0)},
      {order("3", "m2405", 2), 0, Value()},  // volumes do not add up
      {order("9", "m2405", 0), 0, Value()},
  };
  for (const auto& c : cases) {
    Record o = c.order;
    o.set(Value("trade_price"), Value(1.0));  // an earlier price stays when nothing is found
    bk::link_order_trades(o, trades);
    EXPECT_EQ(o.at(Value("trades_list")).as_list().size(), c.trades);
    EXPECT_EQ(o.at(Value("trade_price")), c.price.is_none() ? Value(1.0) : c.price);
  }
  Record placeholder = order("1", "m2405", 3, "a");
  bk::link_order_trades(placeholder, trades);
  EXPECT_FALSE(placeholder.contains(Value("trades_list")));
  // The list holds copies: changing the book later does not change them.
  Record o = order("1", "m2405", 3);
  bk::link_order_trades(o, trades);
  trades.begin()->second.as_map().set(Value("Price"), Value(1.0));
  EXPECT_EQ(o.at(Value("trades_list")).as_list()[0].as_map().at(Value("Price")), Value(3500.0));
}

TEST_F(Books, TradeFramesSortByDateTime) {
  Record trades;
  for (const Record& t : {trade("1", "a", "x", 1, 1, "20240302", "09:00:00"), trade("1", "b", "x", 1, 1, "20240301", "21:00:00"),
                          trade("1", "c", "x", 1, 1, "20240301", "09:00:01"), trade("1", "d", "x", 1, 1, "20240301", "21:00:00")})
    bk::store_or_merge(trades, bk::trade_id_of(t), t);
  Table t = bk::trades_frame(trades);
  std::string ids;
  for (size_t i = 0; i < t.height(); ++i) ids += t.column("TradeID").str_at(i);
  EXPECT_EQ(ids, "cbda");  // stable for equal date-times
  // The snapshot writer's variant keeps one row per InstrumentID, Direction, TradeID.
  Record dup = trades;
  Record again = trade("9", "a", "x", 5, 1, "20240301", "08:00:00");
  bk::store_or_merge(dup, bk::trade_id_of(again), again);
  Table u = bk::trades_frame(dup, true);
  EXPECT_EQ(u.height(), 4u);
  EXPECT_EQ(u.column("TradeID").str_at(0), "a");
  EXPECT_EQ(u.column("OrderSysID").str_at(0), "9");
  Record bad;
  Record b = trade("1", "z", "x", 1, 1, "2024-03-01", "09:00:00");
  bk::store_or_merge(bad, bk::trade_id_of(b), b);
  EXPECT_THROW(bk::trades_frame(bad), fg::TableError);
  Table orders = bk::orders_frame(Record());
  EXPECT_TRUE(orders.is_empty());
}

// ------------------------------------------------------------------ account

TEST_F(Books, AccountFiguresAndZeroDivisors) {
  const struct {
    double pre, dep, wd, curr, balance;
    Value option_value;  // None: the last packet has no OptionValue
    double static_balance, risk, market_balance, market_risk;
  } cases[] = {
      {1000, 100, 50, 210, 1050, Value(0.0), 1050, 0.2, 1050, 0.2},
      {1000, 0, 0, 100, 0, Value(0.0), 1000, 0.0, 0.0, 0.0},
      {1000, 0, 0, 100, 0, Value(500.0), 1000, 0.0, 500.0, 0.2},
      {1000, 0, 0, 100, 400, Value(-400.0), 1000, 0.25, 0.0, 0.0},
      {1000, 0, 0, 100, 400, Value(), 1000, 0.25, -1, -1},
  };
  for (const auto& c : cases) {
    Record account = rec({{"keep", Value("me")}});
    Record r = rec({{"PreBalance", Value(c.pre)}, {"Deposit", Value(c.dep)}, {"Withdraw", Value(c.wd)},
                    {"CurrMargin", Value(c.curr)}, {"Balance", Value(c.balance)}});
    if (!c.option_value.is_none()) r.set(Value("OptionValue"), c.option_value);
    Record merged = bk::account_merge(account, r, 1700000000.5);
    EXPECT_EQ(merged.at(Value("static_balance")), Value(c.static_balance));
    EXPECT_EQ(account.at(Value("local_timestamp")), Value(1700000000.5));
    EXPECT_EQ(account.at(Value("keep")), Value("me"));
    bk::account_ratios(account, &merged);
    EXPECT_EQ(account.at(Value("risk_ratio")), Value(c.risk));
    if (c.market_balance >= 0) {
      EXPECT_EQ(account.at(Value("market_balance")), Value(c.market_balance));
      EXPECT_EQ(account.at(Value("market_risk_ratio")), Value(c.market_risk));
    } else {
      EXPECT_FALSE(account.contains(Value("market_balance")));
    }
  }
  // A packet missing a key changes nothing.
  Record account = rec({{"Balance", Value(1.0)}});
  EXPECT_THROW(bk::account_merge(account, rec({{"PreBalance", Value(1.0)}}), 0), fg::KeyError);
  EXPECT_EQ(account.size(), 1u);
  // A last packet without record: the ratios from what was merged so far, market keys kept.
  Record acc2 = rec({{"CurrMargin", Value(10.0)}, {"Balance", Value(40.0)}, {"market_balance", Value(7.0)}});
  bk::account_ratios(acc2, nullptr);
  EXPECT_EQ(acc2.at(Value("risk_ratio")), Value(0.25));
  EXPECT_EQ(acc2.at(Value("market_balance")), Value(7.0));
}

TEST_F(Books, FloatingProfitOfOpenDetails) {
  Record ins = instrument_book({instrument("rb", "rb"), instrument("op", "o", "1"), instrument("nq", "rb")});
  Record quotes;
  quotes.set(Value("rb"), Value(rec({{"LastPrice", Value(3510.0)}, {"LowerLimitPrice", Value(3000.0)},
                                     {"UpperLimitPrice", Value(4000.0)}})));
  quotes.set(Value("op"), Value(rec({{"LastPrice", Value(kNan)}, {"LowerLimitPrice", Value(1.0)},
                                     {"UpperLimitPrice", Value(100.0)}})));
  quotes.set(Value("nq"), Value(rec({{"LastPrice", Value(4000.0)}, {"LowerLimitPrice", Value(3000.0)},
                                     {"UpperLimitPrice", Value(4000.0)}})));
  auto detail = [](const char* id, const char* dir, int vol, double open, const char* date) {
    return rec({{"InstrumentID", Value(id)}, {"Direction", Value(dir)}, {"Volume", Value(vol)},
                {"OpenPrice", Value(open)}, {"OpenDate", Value(date)}, {"LastSettlementPrice", Value(3490.0)},
                {"SettlementPrice", Value(3495.0)}, {"PositionProfitByTrade", Value(-1.0)},
                {"PositionProfitByDate", Value(-1.0)}});
  };
  Record details;
  details.set(Value("a"), Value(detail("rb", "0", 2, 3500.0, "20240304")));  // today: against OpenPrice
  details.set(Value("b"), Value(detail("rb", "1", 1, 3520.0, "20240301")));  // older: LastSettlementPrice
  details.set(Value("c"), Value(detail("nq", "0", 1, 3500.0, "20240301")));  // at the limit: settlement
  details.set(Value("d"), Value(detail("op", "1", 3, 20.0, "20240301")));    // option: total only
  details.set(Value("e"), Value(detail("rb", "0", 0, 1.0, "20240301")));     // closed: nothing
  details.set(Value("f"), Value(detail("gone", "0", 5, 1.0, "20240301")));   // no instrument: left out
  double total = bk::float_profit(details, ins, quotes, "20240304");
  auto get = [&](const char* k, const char* f) { return details.at(Value(k)).as_map().at(Value(f)).as_float(); };
  EXPECT_EQ(get("a", "PositionProfitByTrade"), 2 * 10 * (3510.0 - 3500.0));
  EXPECT_EQ(get("a", "PositionProfitByDate"), (3510.0 - 3500.0) * 2 * 10);
  EXPECT_EQ(get("b", "PositionProfitByTrade"), 1 * 10 * (3510.0 - 3520.0) * -1);
  EXPECT_EQ(get("b", "PositionProfitByDate"), (3510.0 - 3490.0) * 1 * 10 * -1);
  EXPECT_EQ(get("c", "PositionProfitByTrade"), 1 * 10 * (3495.0 - 3500.0));
  EXPECT_EQ(get("d", "PositionProfitByTrade"), -1.0);
  EXPECT_EQ(get("e", "PositionProfitByTrade"), -1.0);
  EXPECT_EQ(get("f", "PositionProfitByTrade"), -1.0);
  EXPECT_EQ(total, 200.0 + 100.0 + -50.0 + 3 * 10 * (3495.0 - 20.0) * -1);
}

// ------------------------------------------------------------------ rates

TEST_F(Books, RatePacketsMergeByInstrumentOrByProduct) {
  Record ins = instrument_book({instrument("m2405", "m"), instrument("m2409", "m"), instrument("rb2405", "rb")});
  auto packet = [](const char* id, double v) {
    return rec({{"InstrumentID", Value(id)}, {"LongMarginRatioByMoney", Value(v)}, {"ShortMarginRatioByMoney", Value(v)},
                {"LongMarginRatioByVolume", Value(0.0)}, {"ShortMarginRatioByVolume", Value(0.0)}, {"Extra", Value(1)}});
  };
  auto rate = [&](const char* id) {
    const Value* v = ins.at(Value(id)).as_map().find(Value("LongMarginRatioByMoney"));
    return v ? *v : Value();
  };
  EXPECT_EQ(bk::merge_rates(ins, packet("m", 0.1), bk::RateKind::Margin), 2u);
  EXPECT_EQ(rate("m2405"), Value(0.1));
  EXPECT_EQ(rate("m2409"), Value(0.1));
  EXPECT_EQ(rate("rb2405"), Value());
  EXPECT_FALSE(ins.at(Value("m2405")).as_map().contains(Value("Extra")));
  EXPECT_EQ(bk::merge_rates(ins, packet("m2409", 0.2), bk::RateKind::Margin), 1u);
  EXPECT_EQ(rate("m2409"), Value(0.2));
  EXPECT_EQ(rate("m2405"), Value(0.1));
  EXPECT_EQ(bk::merge_rates(ins, packet("zz", 0.3), bk::RateKind::Margin), 0u);
  Record missing = packet("m2405", 0.9);
  missing.erase(Value("ShortMarginRatioByVolume"));
  EXPECT_THROW(bk::merge_rates(ins, missing, bk::RateKind::Margin), fg::KeyError);
  EXPECT_EQ(rate("m2405"), Value(0.1));
  // The answer handed to a waiting caller: the last packet's values, or zeros.
  EXPECT_THROW(bk::rate_answer(bk::RateKind::Margin, &missing), fg::KeyError);
  const struct {
    bk::RateKind kind;
    size_t keys;
  } kinds[] = {{bk::RateKind::Margin, 4}, {bk::RateKind::Commission, 6}, {bk::RateKind::OptionTradeCost, 5},
               {bk::RateKind::OptionCommission, 8}};
  for (const auto& k : kinds) {
    Record zero = bk::rate_answer(k.kind, nullptr);
    EXPECT_EQ(zero.size(), k.keys);
    for (const auto& [key, v] : zero) EXPECT_TRUE(v.is_float() && v.as_float() == 0.0);
  }
  Record full = packet("m", 0.5);
  EXPECT_EQ(fg::repr(Value(bk::rate_answer(bk::RateKind::Margin, &full))),
            "{'LongMarginRatioByMoney': 0.5, 'ShortMarginRatioByMoney': 0.5, 'LongMarginRatioByVolume': 0.0, "
            "'ShortMarginRatioByVolume': 0.0}");
  EXPECT_EQ(bk::rate_kind_of("OnRspQryOptionInstrTradeCost"), bk::RateKind::OptionTradeCost);
  EXPECT_FALSE(bk::rate_kind_of("OnRspQryOrder"));
}

// ------------------------------------------------------------------ depth

TEST_F(Books, PriceDecimals) {
  const struct {
    double tick;
    int64_t decs;
  } cases[] = {{0.2, 1}, {0.01, 2}, {0.05, 2}, {0.0001, 4}, {1e-05, 0}, {1.0, 1}, {5.0, 1}, {0.5, 1}, {2.5e-05, 5}};  // "2.5e-05": five characters after the point
  for (const auto& c : cases) EXPECT_EQ(bk::price_decs(c.tick), c.decs) << c.tick;
}

namespace {
Record depth(const char* exch, int volume, double turnover, const char* update_time) {
  Record q = rec({{"InstrumentID", Value("x")}, {"ExchangeID", Value(exch)}, {"LastPrice", Value(3500.0)},
                  {"OpenPrice", Value(3490.0)}, {"ClosePrice", Value(0.0)}, {"HighestPrice", Value(3510.0)},
                  {"LowestPrice", Value(3480.0)}, {"Volume", Value(volume)}, {"Turnover", Value(turnover)},
                  {"UpdateTime", Value(update_time)}, {"AveragePrice", Value(1.0)}, {"TradingDay", Value("19700101")},
                  {"ActionDay", Value("19700101")}});
  for (int l = 1; l <= 5; ++l) {
    std::string n = std::to_string(l);
    q.set(Value("BidPrice" + n), Value(3499.0));
    q.set(Value("BidVolume" + n), Value(l == 2 ? 0 : 5));
    q.set(Value("AskPrice" + n), Value(3501.0));
    q.set(Value("AskVolume" + n), Value(l == 5 ? 0 : 5));
  }
  return q;
}
}  // namespace

TEST_F(Books, DepthSnapshotsAreEnriched) {
  const bk::SysClock::time_point now = local(2024, 3, 4, 9, 30, 5);
  const struct {
    const char* exch;
    int volume;
    double turnover;
    int vm;
    Value options_type;
    double avg;
    const char* cls;
  } cases[] = {
      {"SHFE", 1000, 35000000.0, 10, Value("0"), 3500.0, "FUTURE"},
      {"CZCE", 1000, 35000000.0, 10, Value("0"), 35000.0, "FUTURE"},
      {"DCE", 1000, 0.0, 10, Value(2), kNan, "PUT"},
      {"SHFE", 1000, 35000000.0, 0, Value("1"), kNan, "CALL"},  // no multiplier: no average
      {"SHFE", 0, 0.0, 10, Value("0"), kNan, "FUTURE"},
  };
  for (const auto& c : cases) {
    Record ins = rec({{"VolumeMultiple", Value(c.vm)}, {"PriceTick", Value(0.2)},
                      {"OptionsType", c.options_type}, {"ProductClass", Value("1")}});
    Record q = depth(c.exch, c.volume, c.turnover, "");
    bk::enrich_depth(q, ins, "20240305", now);
    double avg = q.at(Value("AveragePrice")).as_float();
    if (std::isnan(c.avg)) {
      EXPECT_TRUE(std::isnan(avg)) << c.exch << c.volume;
    } else {
      EXPECT_EQ(avg, c.avg) << c.exch;
    }
    EXPECT_EQ(q.at(Value("ins_class")), Value(c.cls));
    EXPECT_EQ(q.at(Value("TradingDay")), Value("20240305"));
    EXPECT_EQ(q.at(Value("ActionDay")), Value("20240304"));
    EXPECT_EQ(q.at(Value("price_decs")), Value(1));
    EXPECT_EQ(q.at(Value("UpdateTime")), Value("09:30:05"));
    EXPECT_TRUE(std::isnan(q.at(Value("BidPrice2")).as_float()));  // untraded levels
    EXPECT_TRUE(std::isnan(q.at(Value("AskPrice5")).as_float()));
    EXPECT_EQ(q.at(Value("BidPrice1")), Value(3499.0));
    EXPECT_EQ(std::isnan(q.at(Value("LastPrice")).as_float()), c.volume == 0);
    EXPECT_EQ(std::isnan(q.at(Value("OpenPrice")).as_float()), c.volume == 0);
  }
  Record ins = rec({{"VolumeMultiple", Value(10)}, {"PriceTick", Value(1.0)}, {"OptionsType", Value("0")},
                    {"ProductClass", Value("1")}});
  Record q = depth("SHFE", 10, 100.0, "10:11:12");
  bk::enrich_depth(q, ins, "20240305", now);
  EXPECT_EQ(q.at(Value("UpdateTime")), Value("10:11:12"));
  Record missing = depth("SHFE", 10, 100.0, "");
  missing.erase(Value("Turnover"));
  EXPECT_THROW(bk::enrich_depth(missing, ins, "20240305", now), fg::KeyError);
  EXPECT_EQ(missing.at(Value("AveragePrice")), Value(1.0));  // nothing changed
}

// ------------------------------------------------------------------ snapshot files

TEST_F(Books, SnapshotsReplaceTheFileInTicketOrderAndFailuresOnlyLog) {
  const std::string p = path("positions.csv");
  Table older = Table::from_records(std::vector<Record>{rec({{"a", Value(1)}})});
  Table newer = Table::from_records(std::vector<Record>{rec({{"a", Value(2)}}), rec({{"a", Value()}})});
  bk::SnapshotFiles& files = bk::snapshot_files();
  uint64_t t1 = files.ticket(p), t2 = files.ticket(p);
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_TRUE(files.write(p, t2, newer, log));
  EXPECT_TRUE(files.write(p, t1, older, log));  // older than what is on disk: dropped
  EXPECT_EQ(read(p), "a\n2\n\n");
  EXPECT_TRUE(lines.empty());
  const std::string bad = path("no/such/dir/order.csv");
  EXPECT_FALSE(files.write_now(bad, newer, log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" -保存文件失败:" + bad), std::string::npos);
  Table nested = Table::from_records(std::vector<Record>{rec({{"trades_list", Value(List{})}})});
  EXPECT_FALSE(files.write_now(p, nested, log));  // a frame that cannot be written: logged
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(read(p), "a\n2\n\n");
}

// ================================================================== against the simulated front

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const bool kSettingsPath = [] {
  fg::set_default_settings_path(FG_SOURCE_DIR "/python/stratafold/settings.json");
  return true;
}();

using fgtest::count_of;
using fgtest::slurp;

// The trader-on-a-front waits here get a longer bound than the shared default.
template <class Pred>
bool eventually(Pred pred) {
  return fgtest::eventually(pred, 30000ms);
}

std::set<std::string> keys_of(const Record& book) {
  std::set<std::string> out;
  for (const auto& [k, v] : book) out.insert(k.as_str());
  return out;
}

// Everything a trader pushed on a channel until it stays quiet for a moment.
std::vector<Value> drain(const std::shared_ptr<fg::ThreadChan>& ch) {
  std::vector<Value> out;
  while (auto v = ch->try_get_for(200ms)) out.push_back(std::move(*v));
  return out;
}

// Standard output of the traders, captured while the object lives (released on every path).
class Captured {
 public:
  Captured() { testing::internal::CaptureStdout(); }
  ~Captured() { text(); }
  const std::string& text() {
    if (!done_) {
      done_ = true;
      out_ = testing::internal::GetCapturedStdout();
    }
    return out_;
  }

 private:
  bool done_ = false;
  std::string out_;
};

// A simulated front with the shipped world (high query limits: these tests are about the books,
// not the rate gate) and traders on it.
struct FrontBooks {
  FrontBooks() {
    CtpApiSettings s = ctp_api_settings();
    s.reconnect_ms = 100;
    ctp_set_api_settings(s);
    fgsim::SimWorld w = fgsim::load_world_file(FG_SOURCE_DIR "/data/simworld.json");
    w.qry_freq = 1000;
    w.ftd_pkg_freq = 1000;
    fgsim::SimFrontOptions so;
    so.tick_ms = 0;
    front = std::make_unique<fgsim::SimFront>(w, so);
    front->start();
    world = front->world();
  }
  ~FrontBooks() {
    for (auto& t : traders) t->close();
    traders.clear();
    front->stop();
    ctp_set_api_settings(CtpApiSettings{});
  }
  fg::TraderGateway& make() {
    fg::TraderGatewayArgs a;
    a.BrokerID = world.broker_id;
    a.UserID = world.investor_id;
    a.Password = world.passwords.begin()->second;
    a.AppID = world.app_id;
    a.AuthCode = world.auth_code;
    a.TradeFrontAddr = front->trade_address();
    a.flowfile = root.string();
    a.FTDmaxsize = std::make_shared<fg::RateTable>(std::initializer_list<std::pair<std::string, int64_t>>{
        {"Session", 1000}, {"ReqQry", 1000}, {"OrderInsert", 6}, {"OrderAction", 6}});
    a.Notify = {{"ans_queue", fg::owner_chan(ans)}, {"rtn_queue", fg::owner_chan(rtn)},
                {"quote_queue", fg::owner_chan(quotes)}};
    a.Subscribequeue = fg::owner_chan(sub);
    a.QVexception_queue = fg::owner_chan(qv);
    a.policy.exit_process = [this](int) { ++exits; };
    traders.push_back(fg::TraderGateway::create(std::move(a)));
    return *traders.back();
  }
  bool ready(std::chrono::milliseconds limit = 60000ms) {
    auto v = ans->try_get_for(limit);
    return v && *v == Value(true);
  }
  std::string log_text(const fg::TraderGateway& t) const {
    return slurp(fg::daily_log_path(t.logfile_, "", fg::log_now()));
  }

  std::unique_ptr<fgsim::SimFront> front;
  fgsim::SimWorld world;
  fgtest::TempDir tmp{"fgbk"};
  fs::path root = tmp.path();
  std::vector<std::unique_ptr<fg::TraderGateway>> traders;
  std::shared_ptr<fg::ThreadChan> ans = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> rtn = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> quotes = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> sub = std::make_shared<fg::ThreadChan>();
  std::shared_ptr<fg::ThreadChan> qv = std::make_shared<fg::ThreadChan>();
  std::atomic<int> exits{0};  // process ends asked for (a refused authentication or login)
};

template <class F>
std::set<std::string> world_keys(const std::vector<F>& records, std::string (*key)(const Record&)) {
  std::set<std::string> out;
  for (const F& f : records) out.insert(key(fg::ctp_record_dict(&f, F::record_info())));
  return out;
}

}  // namespace

TEST(BooksFront, InitialisationFillsEveryBookFromTheFront) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& t = f.make();
  ASSERT_TRUE(f.ready());
  // The closing line follows the ready signal.
  ASSERT_TRUE(eventually([&] { return count_of(f.log_text(t), " -初始化完成\n") == 1; }));
  const std::string out = cap.text();
  EXPECT_EQ(count_of(out, " -初始化完成\n"), 1u);
  EXPECT_TRUE(t.is_login_.load());
  const fg::TraderGateway& ct = t;
  std::lock_guard lk(t.data_lock());

  std::set<std::string> ids;
  for (const auto& i : f.world.instruments) ids.insert(std::string(ctp_text(i.InstrumentID)));
  EXPECT_EQ(keys_of(ct.instrument_book().instruments), ids);
  const Record& call = ct.instrument_book().instruments.at(Value("m2705-C-2900")).as_map();
  EXPECT_EQ(call.at(Value("ins_class")), Value("CALL"));
  EXPECT_EQ(ct.instrument_book().instruments.at(Value("SP m2705&m2709")).as_map().at(Value("ins_class")), Value("COMB"));
  EXPECT_TRUE(call.at(Value("expire_rest_days")).is_int());
  // Rates of the initialisation: the product-level margin answer reached the product's futures.
  const Record& m = ct.instrument_book().instruments.at(Value("m2709")).as_map();
  EXPECT_TRUE(m.contains(Value("LongMarginRatioByMoney")));
  EXPECT_TRUE(ct.instrument_book().instruments.at(Value("rb2705")).as_map().contains(Value("OpenRatioByMoney")));

  EXPECT_EQ(keys_of(ct.orders().books().orders), world_keys(f.world.orders, &bk::order_id_of));
  EXPECT_EQ(keys_of(ct.trades().books().trades), world_keys(f.world.trades, &bk::trade_id_of));
  EXPECT_EQ(keys_of(ct.positions().books().details), world_keys(f.world.details, &bk::lot_key));
  std::set<std::string> legs;
  for (const auto& l : f.world.combine_details)
    if (ids.count(std::string(ctp_text(l.CombInstrumentID))))
      legs.insert(bk::combine_detail_key(fg::ctp_record_dict(&l, CThostFtdcInvestorPositionCombineDetailField::record_info())));
  EXPECT_FALSE(legs.empty());
  EXPECT_EQ(keys_of(ct.positions().books().combine_details), legs);
  EXPECT_FALSE(ct.positions().books().summaries.empty());
  for (const auto& [k, v] : ct.positions().books().summaries) EXPECT_EQ(k.as_str(), bk::position_key(v.as_map()));

  // Orders are asked before trades: at the first initialisation no order finds its trades yet.
  for (const auto& [k, v] : ct.orders().books().orders) {
    EXPECT_TRUE(v.as_map().at(Value("trades_list")).as_list().empty());
    EXPECT_FALSE(v.as_map().contains(Value("trade_price")));
  }

  const Record& acc = ct.accounting().books().account;
  EXPECT_EQ(acc.at(Value("PreBalance")), Value(f.world.account.PreBalance));
  EXPECT_EQ(acc.at(Value("AccountID")), Value(std::string(ctp_text(f.world.account.AccountID))));
  EXPECT_EQ(acc.at(Value("static_balance")), Value(acc.at(Value("PreBalance")).as_float() +
                                                   acc.at(Value("Deposit")).as_float() -
                                                   acc.at(Value("Withdraw")).as_float()));
  EXPECT_TRUE(acc.contains(Value("risk_ratio")));
  EXPECT_TRUE(acc.contains(Value("float_profit")));
  EXPECT_TRUE(ct.accounting().books().frame.is_table());
  EXPECT_EQ(ct.accounting().books().frame.as_table()->height(), 1u);

  // The depth snapshots of held instruments are cached and enriched.
  ASSERT_TRUE(ct.positions().books().quotes.contains(Value("rb2705")));
  const Record& q = ct.positions().books().quotes.at(Value("rb2705")).as_map();
  EXPECT_EQ(q.at(Value("price_decs")), Value(1));
  EXPECT_EQ(q.at(Value("TradingDay")), Value(f.world.trading_day));
  EXPECT_TRUE(ct.positions().books().depth.contains(Value("rb2705")));

  // Frames and files.
  const fs::path dir(t.logfile_);
  for (const char* file : {"ProductProperty.csv", "positiondetail.csv", "positions.csv", "positioncombine.csv",
                           "order.csv", "trade.csv"})
    EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
  Table details = Table::read_csv((dir / "positiondetail.csv").string());
  EXPECT_EQ(details.column_names(), ct.positions().books().details_frame.as_table()->column_names());
  EXPECT_EQ(details.height(), ct.positions().books().details.size());
  const std::string order_csv = slurp(dir / "order.csv");
  EXPECT_EQ(order_csv.find("trades_list"), std::string::npos);
  EXPECT_NE(order_csv.find("order_id"), std::string::npos);
  EXPECT_TRUE(ct.orders().books().frame.as_table()->has_column("trades_list"));
  Record cache;
  Value cache_frame;
  EXPECT_EQ(bk::load_instrument_cache((dir / "ProductProperty.csv").string(), cache, cache_frame,
                                      [] { return bk::SysClock::now(); })
                .status,
            bk::CacheLoad::Loaded);
  EXPECT_EQ(keys_of(cache), ids);

  // Notices: instruments, orders, trades, the account; the subscription of held instruments.
  std::set<std::string> kinds;
  for (const Value& v : drain(f.rtn))
    for (const auto& [k, x] : v.as_map())
      if (k.as_str() != "return") kinds.insert(k.as_str());
  EXPECT_TRUE(kinds.count("instruments") && kinds.count("order") && kinds.count("trade") && kinds.count("account"))
      << fg::repr(Value(List(kinds.begin(), kinds.end())));
  auto subscription = f.sub->try_get_for(1000ms);
  ASSERT_TRUE(subscription);
  std::set<std::string> held;
  for (const Value& id : subscription->as_map().at(Value("Subscribe")).as_list()) held.insert(id.as_str());
  EXPECT_TRUE(held.count("rb2705") && held.count("m2705-C-3000"));
  const std::string log = f.log_text(t);
  EXPECT_EQ(count_of(log, " -查询账户资金成功\n"), 1u);
  EXPECT_EQ(count_of(log, "失败,错误信息:"), 0u);
}

TEST(BooksFront, ReconnectionRerunsTheChainAndKeepsTheInstruments) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& t = f.make();
  ASSERT_TRUE(f.ready());
  const int accounts = f.front->received("ReqQryTradingAccount");
  f.front->stop();
  ASSERT_TRUE(eventually([&] { return t.Disconnected_.load(); }));
  f.front->start();
  ASSERT_TRUE(f.ready());  // a second ready signal
  ASSERT_TRUE(eventually([&] { return count_of(f.log_text(t), " -初始化完成\n") == 2; }));
  const std::string out = cap.text();
  EXPECT_EQ(count_of(out, " -初始化完成\n"), 2u);
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 1);
  EXPECT_GT(f.front->received("ReqQryTradingAccount"), accounts);
  // A loss with a reason outside the code table: "未知错误", and the chain runs a third time.
  ASSERT_EQ(f.front->drop_connections(4660, fgsim::FrontKind::Trade), 1);
  ASSERT_TRUE(f.ready());
  ASSERT_TRUE(eventually([&] { return count_of(f.log_text(t), " -初始化完成\n") == 3; }));
  EXPECT_EQ(count_of(f.log_text(t), " -交易连接失败,错误原因:4660-未知错误\n"), 1u);
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 1);
  std::lock_guard lk(t.data_lock());
  EXPECT_EQ(t.instrument_book().instruments.size(), f.world.instruments.size());
  // The second order answer finds the trades of the first: filled orders are linked now.
  size_t linked = 0;
  for (const auto& [k, v] : t.orders().books().orders) {
    const Record& o = v.as_map();
    if (o.at(Value("VolumeTraded")).as_int() == 0) continue;
    ASSERT_FALSE(o.at(Value("trades_list")).as_list().empty()) << k.as_str();
    EXPECT_TRUE(o.at(Value("trade_price")).is_float());
    ++linked;
  }
  EXPECT_GT(linked, 0u);
  // Rates merged in the first initialisation survive; the per-instrument ones are not asked again.
  EXPECT_TRUE(t.instrument_book().instruments.at(Value("m2709")).as_map().contains(Value("LongMarginRatioByMoney")));
}

TEST(BooksFront, AFreshCacheSparesTheInstrumentQuery) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& first = f.make();
  ASSERT_TRUE(f.ready());
  Record before;
  {
    std::lock_guard lk(first.data_lock());
    before = first.instrument_book().instruments;
  }
  const std::string cache = (fs::path(first.logfile_) / "ProductProperty.csv").string();
  first.close();
  fg::TraderGateway& second = f.make();
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 1);
  {
    std::lock_guard lk(second.data_lock());
    EXPECT_EQ(keys_of(second.instrument_book().instruments), keys_of(before));
    const Record& a = before.at(Value("rb2705")).as_map();
    const Record& b = second.instrument_book().instruments.at(Value("rb2705")).as_map();
    for (const char* k : {"InstrumentID", "ExchangeID", "ProductClass", "OptionsType", "ExpireDate", "PriceTick",
                          "VolumeMultiple", "expire_rest_days", "ins_class"})
      EXPECT_EQ(b.at(Value(k)), a.at(Value(k))) << k;
  }
  second.close();
  // A cache written 25 hours ago is stale: the instruments are asked again.
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - 25 * 3600;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, cache.c_str(), ts, 0), 0);
  f.make();
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 2);
  // A cache file that cannot be parsed: logged, and the instruments are asked again.
  f.traders.back()->close();
  { std::ofstream(cache, std::ios::trunc) << "InstrumentID,x\n1,2,3\n"; }
  fg::TraderGateway& fourth = f.make();
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(f.front->received("ReqQryInstrument"), 3);
  EXPECT_EQ(count_of(f.log_text(fourth), " -本地读取合约属性失败,重新请求,错误原因:\n"), 1u);
}

TEST(BooksFront, WaitedRateAnswers) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& t = f.make();
  ASSERT_TRUE(f.ready());
  {  // a product id: every instrument of the product gets the rates, the caller the answer
    std::lock_guard lk(t.data_lock());
    for (const char* id : {"m2705", "m2709"}) {
      Record& r = t.instrument_book().instruments.at(Value(id)).as_map();
      for (const std::string& k : bk::rate_keys(bk::RateKind::Margin)) r.erase(Value(k));
    }
  }
  auto q = t.sendreq("ReqQryInstrumentMarginRate", Record{{"InstrumentID", "m"}, {"wait_return", true}});
  ASSERT_EQ(t.wait_outcome(q), Value(true));
  auto answer = t.wait_answer(q, 10s);
  ASSERT_TRUE(answer && answer->is_map());
  EXPECT_EQ(answer->as_map().size(), 4u);
  {
    std::lock_guard lk(t.data_lock());
    for (const char* id : {"m2705", "m2709"})
      for (const std::string& k : bk::rate_keys(bk::RateKind::Margin))
        EXPECT_EQ(t.instrument_book().instruments.at(Value(id)).as_map().at(Value(k)), answer->as_map().at(Value(k))) << id;
    // The options of the product's options (another product id) are not touched.
    EXPECT_FALSE(t.instrument_book().instruments.at(Value("m2705-C-2900")).as_map().contains(Value("LongMarginRatioByMoney")));
  }
  // An empty answer: zeros for every key of the kind.
  f.front->script("ReqQryOptionInstrCommRate", {fgsim::AnswerMode::Empty, 0, "", 0, 1});
  auto e = t.sendreq("ReqQryOptionInstrCommRate", Record{{"InstrumentID", "m_o"}, {"wait_return", true}});
  ASSERT_EQ(t.wait_outcome(e), Value(true));
  auto zeros = t.wait_answer(e, 10s);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(fg::repr(*zeros),
            "{'OpenRatioByMoney': 0.0, 'OpenRatioByVolume': 0.0, 'CloseRatioByMoney': 0.0, 'CloseRatioByVolume': 0.0, "
            "'CloseTodayRatioByMoney': 0.0, 'CloseTodayRatioByVolume': 0.0, 'StrikeRatioByMoney': 0.0, "
            "'StrikeRatioByVolume': 0.0}");
  // no_back: the rates are merged, nothing is handed over.
  auto nb = t.sendreq("ReqQryInstrumentMarginRate", Record{{"InstrumentID", "m"}, {"wait_return", true}, {"no_back", true}});
  ASSERT_EQ(t.wait_outcome(nb), Value(true));
  EXPECT_FALSE(t.wait_answer(nb, 300ms));
  // A depth snapshot for a caller: enriched, cached and published.
  drain(f.quotes);
  auto d = t.sendreq("ReqQryDepthMarketData", Record{{"InstrumentID", "au2706"}, {"wait_return", true}});
  ASSERT_EQ(t.wait_outcome(d), Value(true));
  auto snap = t.wait_answer(d, 10s);
  ASSERT_TRUE(snap && snap->is_map());
  EXPECT_EQ(snap->as_map().at(Value("InstrumentID")), Value("au2706"));
  EXPECT_TRUE(snap->as_map().contains(Value("price_decs")));
  auto pushed = f.quotes->try_get_for(5000ms);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->as_map().at(Value("quote")).as_map().at(Value("InstrumentID")), Value("au2706"));
  std::lock_guard lk(t.data_lock());
  EXPECT_TRUE(t.positions().books().quotes.contains(Value("au2706")));
}

// An error answer to a step the initialisation cannot go past: the line, then the owner is told
// through the exception road; nothing waits for a login that cannot come.
TEST(BooksFront, AStalledInitialisationReachesTheOwner) {
  for (const char* kind : {"ReqQryTradingAccount", "ReqSettlementInfoConfirm", "ReqQryInvestorPositionDetail"}) {
    FrontBooks f;
    f.front->script(kind, {fgsim::AnswerMode::Error, 31, "CTP:资金账户不存在", 0, 1});
    Captured cap;
    fg::TraderGateway& t = f.make();
    auto token = f.qv->try_get_for(60000ms);
    const std::string out = cap.text();
    ASSERT_TRUE(token) << kind;
    EXPECT_EQ(*token, Value("exception"));
    EXPECT_FALSE(f.ans->try_get_for(100ms)) << kind;  // no ready signal
    EXPECT_NE(out.find("失败,错误信息:CTP:资金账户不存在"), std::string::npos) << kind;
    EXPECT_NE(f.log_text(t).find(" -初始化无法完成:"), std::string::npos) << kind;
    t.close();
    EXPECT_EQ(f.exits.load(), 0) << kind;
  }
}

// A query of the initialisation that the front never answers: the send thread gives up on it,
// and the owner is told instead of waiting for a login that cannot come.
TEST(BooksFront, AnUnansweredInitialisationReachesTheOwner) {
  struct Reset {
    ~Reset() { fg::runtime_settings().reset(); }
  } reset;
  fg::runtime_settings().set(fg::RuntimeSettings::AnswerTimeout, 0.3);
  fg::runtime_settings().set(fg::RuntimeSettings::Poll, 0.05);
  FrontBooks f;
  f.front->script("ReqQryTradingAccount", {fgsim::AnswerMode::Never, 0, "", 0, 1});
  Captured cap;
  fg::TraderGateway& t = f.make();
  auto token = f.qv->try_get_for(60000ms);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, Value("exception"));
  EXPECT_FALSE(f.ans->try_get_for(100ms));
  const std::string log = f.log_text(t);
  EXPECT_NE(log.find(" -查询账户资金:执行出错,数据丢失"), std::string::npos);
  EXPECT_NE(log.find(" -初始化无法完成:交易前置长时间无应答"), std::string::npos);
  t.close();
  EXPECT_EQ(f.exits.load(), 0);
}

TEST(BooksFront, AnAccountErrorAfterLoginFailsOnlyTheWaitingCaller) {
  FrontBooks f;
  Captured cap;
  fg::TraderGateway& t = f.make();
  ASSERT_TRUE(f.ready());
  f.front->script("ReqQryTradingAccount", {fgsim::AnswerMode::Error, 31, "CTP:查询失败", 0, 1});
  auto q = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(q), Value());
  auto ok = t.sendreq("ReqQryTradingAccount", Record{{"wait_return", true}});
  EXPECT_EQ(t.wait_outcome(ok), Value(true));
  auto answer = t.wait_answer(ok, 10s);
  ASSERT_TRUE(answer && answer->is_map());
  EXPECT_TRUE(answer->as_map().contains(Value("static_balance")));
  EXPECT_FALSE(f.qv->try_get_for(100ms));
  EXPECT_EQ(count_of(f.log_text(t), "请求查询资金账户失败") + count_of(f.log_text(t), "查询账户资金失败,错误信息:CTP:查询失败"), 1u);
}
