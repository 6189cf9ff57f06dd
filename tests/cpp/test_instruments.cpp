// The instrument rules: derived expiry fields, instrument class, and the instrument cache file
// (freshness marks, round trip, load outcomes). Times are local times of Asia/Shanghai.
#include <gtest/gtest.h>

#include "trader/common/instruments.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

// Each case traces the derived fields from the expiry and today. For 20240315 read on 2024-02-01,
// the month before expiry ends 20240229, so pre_expire_days is 28 and expire_rest_days is 28 + 15
// = 43. An expiry that does not parse gives 0, 0 and "".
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
    // The day counts must come back as integers, not floats that merely compare equal.
    EXPECT_TRUE(r.at(Value("expire_rest_days")).is_int());
    EXPECT_EQ(r.at(Value("pre_expire_days")), Value(static_cast<long long>(c.pre))) << c.expire;
    EXPECT_EQ(r.at(Value("last_day_pre_expire_month")), Value(c.last_day)) << c.expire;
    // Appended in this order after the front's fields.
    auto keys = r.keys();
    // Only the first and last of the four appended keys are checked: expire_rest_days first,
    // ins_class last.
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(keys[keys.size() - 4], Value("expire_rest_days"));
    EXPECT_EQ(keys[keys.size() - 1], Value("ins_class"));
  }
}

// An OptionsType of 1 or 2, as text, int or float, gives CALL or PUT whatever ProductClass says.
// Anything else ("0", a NUL character, true, null) falls through to ProductClass: "3" gives COMB
// and "1" gives FUTURE.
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
    // repr names the OptionsType in a failure, since values such as "\0" and 1 print alike
    // otherwise.
    EXPECT_EQ(bk::ins_class(r), c.cls) << fg::repr(c.options_type);
  }
  // With no call or put to decide, a missing ProductClass raises KeyError rather than yielding a
  // default class.
  EXPECT_THROW(bk::ins_class(rec({{"OptionsType", Value("0")}})), fg::KeyError);
}

// By the cases, a cache goes stale when a whole day has passed, or when 06:00 or 18:00 of the
// reading day falls after the write. So 17:00 read at 05:00 the next day stays fresh, because only
// the reading day's marks are tested. A write time later than the read counts as fresh.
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
    // A fixed clock is injected so each case reads at exactly its chosen moment.
    auto now = [t = c.read] { return t; };
    EXPECT_EQ(bk::instrument_cache_stale(c.written, now), c.stale) << c.what;
  }
}

TEST_F(Books, InstrumentCacheRoundTrip) {
  auto now = [] { return bk::SysClock::now(); };
  const std::string p = path("ProductProperty.csv");
  // Each call rewrites the whole book to the file and reads it back into a fresh record, so every
  // load starts from the file alone.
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
    // Today 2024-03-04 and expiry 20240515 give expire_rest_days 27 + 30 + 15 = 72 and
    // last_day_pre_expire_month 20240430, checked below.
    bk::add_derived_fields(r, ymd(2024, 3, 4));
    bk::store_or_merge(book, id, r);
  }
  // A classified-instrument record without derived fields: nulls in those columns.
  bk::store_or_merge(book, "sc2406", instrument("sc2406", "sc"));
  Record loaded = load(book);
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded.at(Value("000123")).as_map().keys(), book.at(Value("000123")).as_map().keys());
  const Record& a = loaded.at(Value("000123")).as_map();
  // Without its column being listed as text, "000123" would read back as the integer 123.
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
  // Now that the column holds text, the value that read back as the integer 20240430 above reads
  // back as text.
  EXPECT_EQ(loaded.at(Value("000123")).as_map().at(Value("last_day_pre_expire_month")), Value("20240430"));
}

TEST_F(Books, InstrumentCacheOutcomes) {
  auto now = [] { return bk::SysClock::now(); };
  Record book;
  Value frame;
  const std::string p = path("ProductProperty.csv");
  EXPECT_EQ(bk::load_instrument_cache(p, book, frame, now).status, bk::CacheLoad::Missing);
  std::filesystem::create_directories(p + ".d");
  // A directory at the path counts as Missing, the same as no file at all.
  EXPECT_EQ(bk::load_instrument_cache(p + ".d", book, frame, now).status, bk::CacheLoad::Missing);

  // A header with no rows is Empty, not Failed, and still leaves an empty table in frame.
  std::ofstream(p) << "InstrumentID,ProductClass\n";
  EXPECT_EQ(bk::load_instrument_cache(p, book, frame, now).status, bk::CacheLoad::Empty);
  EXPECT_TRUE(frame.is_table() && frame.as_table()->is_empty());

  std::ofstream(p) << "InstrumentID,x\nrb1,1\nrb1,2\nrb2,3\n";
  EXPECT_EQ(bk::load_instrument_cache(p, book, frame, now).status, bk::CacheLoad::Loaded);
  EXPECT_EQ(book.size(), 2u);
  EXPECT_EQ(book.at(Value("rb1")).as_map().at(Value("x")), Value(2));  // the later row wins

  // The file's modification time serves as its write time, so 25 hours back passes a whole day.
  set_mtime(p, bk::SysClock::now() - std::chrono::hours(25));
  EXPECT_EQ(bk::load_instrument_cache(p, book, frame, now).status, bk::CacheLoad::Stale);

  // The cases are a row longer than the header, no InstrumentID column, an unclosed quote, and a
  // file with no header at all. An empty file therefore fails, unlike a header-only one.
  const char* bad[] = {"InstrumentID,x\nrb1,1,9\n", "x,y\n1,2\n", "InstrumentID\n\"open\n", ""};
  for (const char* text : bad) {
    std::ofstream(p, std::ios::trunc) << text;
    bk::CacheResult r = bk::load_instrument_cache(p, book, frame, now);
    EXPECT_EQ(r.status, bk::CacheLoad::Failed) << text;
    EXPECT_FALSE(r.error.empty());
  }
  // Rows stored before a failure stay.
  Record partial;
  // Rows go into the caller's record as they are read, so ok1 stays after the empty id in the next
  // row fails the load.
  std::ofstream(p, std::ios::trunc) << "InstrumentID,x\nok1,1\n,2\n";
  EXPECT_EQ(bk::load_instrument_cache(p, partial, frame, now).status, bk::CacheLoad::Failed);
  EXPECT_TRUE(partial.contains(Value("ok1")));
}

