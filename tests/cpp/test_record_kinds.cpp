// The table of blank record kinds: names, field order and the defaults each kind's fields take.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "core/textforms.hpp"
#include "platform/records/record_kinds.hpp"
#include "trader/orders/orders.hpp"

using fg::RecordKind;
using fg::Value;

// Each kind's name maps both ways. Its blank record holds the listed count of distinct string
// keys, and the first and last keys pin the table's order.
TEST(RecordKinds, NamesAndFieldsOfEveryKind) {
  const struct {
    RecordKind kind;
    const char* name;
    size_t fields;
    const char* first;
    const char* last;
  } cases[] = {
      {RecordKind::Quote, "Quote", 46, "TradingDay", "BandingLowerPrice"},
      {RecordKind::Account, "Account", 32, "BrokerID", "CurrencyID"},
      {RecordKind::Position, "Position", 38, "pos_long", "CloseTodayRatioByVolume"},
      {RecordKind::Order, "Order", 55, "BrokerID", "order_id"},
      {RecordKind::Trade, "Trade", 28, "BrokerID", "InvestUnitID"},
      {RecordKind::InstrumentProperty, "InstrumentProperty", 31, "InstrumentID", "CombinationType"},
  };
  // Equal sizes mean that every kind in the table has a row here.
  ASSERT_EQ(std::size(cases), fg::kRecordKinds.size());
  for (const auto& c : cases) {
    EXPECT_EQ(fg::record_kind_name(c.kind), c.name);
    EXPECT_EQ(fg::record_kind_named(c.name), c.kind);
    const fg::Record& blank = fg::blank_record(c.kind);
    ASSERT_EQ(blank.size(), c.fields) << c.name;
    // The names go into a set, so a field that appears twice leaves the set one short of the
    // record's size.
    std::set<std::string> names;
    for (const auto& [k, v] : blank) {
      ASSERT_TRUE(k.is_str()) << c.name;
      names.insert(k.as_str());
    }
    EXPECT_EQ(names.size(), c.fields) << c.name << ": a field twice";
    EXPECT_EQ(blank.begin()->first, Value(c.first)) << c.name;
    // blank.end() is stepped back once to reach the last field, so the order is checked at both
    // ends.
    EXPECT_EQ(std::prev(blank.end())->first, Value(c.last)) << c.name;
  }
  // Look-up by name is exact: the lower-case "quote" and the empty name find no kind.
  EXPECT_FALSE(fg::record_kind_named("quote"));
  EXPECT_FALSE(fg::record_kind_named(""));
}

// The defaults keep their kinds: ints stay ints and money floats (0 and 0.0 show apart in notices
// and CSV files), an empty position's prices are NaN.
TEST(RecordKinds, DefaultsKeepTheirKinds) {
  // repr shows each default's kind: "0" for an int, "0.0" for a float, "nan" for an empty
  // position's prices, and quoted text for strings. TradeType's default is the text '0', not the
  // int 0.
  const struct {
    RecordKind kind;
    const char* field;
    const char* repr;
  } cases[] = {
      {RecordKind::Quote, "Volume", "0"},          {RecordKind::Quote, "LastPrice", "0.0"},
      {RecordKind::Quote, "AskVolume5", "0"},      {RecordKind::Quote, "BidPrice3", "0.0"},
      {RecordKind::Quote, "UpdateTime", "''"},     {RecordKind::Account, "SettlementID", "0"},
      {RecordKind::Account, "Balance", "0.0"},     {RecordKind::Position, "pos_long", "0"},
      {RecordKind::Position, "open_price_long", "nan"}, {RecordKind::Position, "strike_price", "nan"},
      {RecordKind::Position, "margin", "0.0"},     {RecordKind::Order, "FrontID", "0"},
      {RecordKind::Order, "SessionID", "0"},       {RecordKind::Order, "LimitPrice", "0.0"},
      {RecordKind::Trade, "TradeType", "'0'"},     {RecordKind::Trade, "Price", "0.0"},
      {RecordKind::InstrumentProperty, "VolumeMultiple", "0"},
      {RecordKind::InstrumentProperty, "UnderlyingMultiple", "0.0"},
  };
  // Each row's field name and kind are added to the failure message, so a failing row can be
  // found.
  for (const auto& c : cases)
    EXPECT_EQ(fg::repr(fg::blank_record(c.kind).at(Value(c.field))), c.repr)
        << fg::record_kind_name(c.kind) << "." << c.field;
}

// The order book's blank order is the table's: one source, one body.
TEST(RecordKinds, TheOrderBookStartsFromTheTable) {
  // The same address: blank_order hands out the table's own record, not a copy of it.
  EXPECT_EQ(&fg::blank_order(), &fg::blank_record(RecordKind::Order));
  // Only a copy is changed; the shared blank must still read 0 afterwards, so a caller that writes
  // has to copy first.
  fg::Record copy = fg::blank_order();
  copy.set(Value("FrontID"), Value(3));
  EXPECT_EQ(fg::blank_record(RecordKind::Order).at(Value("FrontID")), Value(0));
}
