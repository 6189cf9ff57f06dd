// Instrument and option lookups over the instrument frame, the decimal tick test, and the date
// and row-index columns they need.
#include <gtest/gtest.h>

#include <memory>

#include "trader/common/sort_by_date.hpp"
#include "trader/positions/instrument_lookup.hpp"

#include "book_rules_support.hpp"

using namespace booktest;

namespace {

// Wraps the rows in a shared const Table held by a Value, the frame form that the lookups take.
Value frame(const std::vector<Record>& rows) { return Value(std::make_shared<const Table>(Table::from_records(rows))); }

// Builds one instrument row, by default on DCE with InstLifePhase "1". In the cases below,
// ProductClass "1", "2" and "3" answer Future, Option and Combination, and OptionsType "1" and "2"
// answer CALL and PUT.
Record ins(const char* id, const char* product, const char* cls, const char* type, const char* under, double strike,
           const char* expire, int rest, const char* exch = "DCE", const char* phase = "1") {
  return rec({{"InstrumentID", Value(id)}, {"ExchangeID", Value(exch)}, {"ProductID", Value(product)},
              {"ProductClass", Value(cls)}, {"OptionsType", Value(type)}, {"UnderlyingInstrID", Value(under)},
              {"InstLifePhase", Value(phase)}, {"StrikePrice", Value(strike)}, {"ExpireDate", Value(expire)},
              {"expire_rest_days", Value(rest)}});
}

// Lists InstrumentID in row order, so the comparisons below also check the order of the results.
std::vector<std::string> ids_of(const Value& v) {
  std::vector<std::string> out;
  const Table& t = *v.as_table();
  for (size_t i = 0; i < t.height(); ++i) out.push_back(t.cell(i, "InstrumentID").as_str());
  return out;
}

// rb2709 and x_o-C-1 have phase "0". x_o-C-1's underlying "nosuch" is in no row, and m2705-C-3100
// expires first among the m2705 calls.
std::vector<Record> world() {
  return {ins("m2709", "m", "1", "0", "", 0.0, "20240915", 200),
          ins("m2705", "m", "1", "0", "", 0.0, "20240515", 70),
          ins("m2705-C-3000", "m_o", "2", "1", "m2705", 3000.0, "20240410", 40),
          ins("m2705-C-2900", "m_o", "2", "1", "m2705", 2900.0, "20240410", 40),
          ins("m2705-P-2900", "m_o", "2", "2", "m2705", 2900.0, "20240410", 40),
          ins("m2709-C-3000", "m_o", "2", "1", "m2709", 3000.0, "20240810", 160),
          ins("m2705-C-3100", "m_o", "2", "1", "m2705", 3100.0, "20240310", 10),
          ins("rb2705", "rb", "1", "0", "", 0.0, "20240515", 70, "SHFE"),
          ins("rb2709", "rb", "1", "0", "", 0.0, "20240915", 200, "SHFE", "0"),
          ins("SP m2705&m2709", "m", "3", "0", "", 0.0, "20240515", 70),
          ins("x_o-C-1", "x_o", "2", "1", "nosuch", 1.0, "20240101", 0, "CZCE", "0")};
}

}  // namespace

TEST_F(Books, SymbolsInfoFilters) {
  const Value f = frame(world());
  // z and far are passed as the bounds of a window. With 0 and 400 they leave out no row of
  // world(), whose expire_rest_days run from 0 to 200.
  const Value z(0), far(400);
  const struct {
    Value product;
    const char* exch;
    const char* cls;
    const char* type;
    std::vector<std::string> want;
    const char* why;
  } cases[] = {
      {Value("rb"), "", "Future", "", {"rb2705"}, "listed futures of a product; rb2709 is not trading"},
      {Value(List{Value("rb"), Value("m")}), "", "Future", "", {"m2705", "rb2705", "m2709"}, "two products, by expiry"},
      {Value("m"), "", "Option", "PUT", {"m2705-P-2900"}, "puts whose underlying is a listed m future"},
      {Value("m"), "", "Option", "", {"m2705-C-3100", "m2705-C-3000", "m2705-C-2900", "m2705-P-2900", "m2709-C-3000"},
       "all options of the m futures"},
      {Value("x_o"), "", "Option", "CALL", {"x_o-C-1"}, "an option product without futures: no listing test"},
      {Value(""), "SHFE", "", "", {"rb2705"}, "one exchange's listed instruments"},
      {Value(""), "", "Combination", "", {"SP m2705&m2709"}, "combinations"},
  };
  for (const auto& c : cases) {
    // Each case fixes product, exchange, class and type. An empty text leaves that filter off.
    const Value r = bk::symbols_info(f, c.product, Value(c.exch), Value(c.cls), Value(c.type), z, far);
    EXPECT_EQ(ids_of(r), c.want) << c.why;
  }
  // The default window is [0, 0]; all defaults give the frame itself.
  EXPECT_TRUE(ids_of(bk::symbols_info(f, Value(""), Value("SHFE"), Value(""), Value(""), z, z)).empty());
  // With every filter off, the result is the very table that was given, not a copy.
  EXPECT_EQ(bk::symbols_info(f, Value(""), Value(""), Value(""), Value(""), z, z).as_table(), f.as_table());
  // Sorted results carry ExpireDate as dates.
  const Value r = bk::symbols_info(f, Value("rb"), Value(""), Value("Future"), Value(""), z, far);
  // Results that get sorted come back with ExpireDate converted from text to Date.
  EXPECT_EQ(r.as_table()->column("ExpireDate").dtype(), fg::DType::Date);
  EXPECT_EQ(r.as_table()->cell(0, "ExpireDate"), Value(*fg::Date::from_civil(2024, 5, 15)));
  // Before the instruments load: an empty frame, an empty list.
  const Value none(std::make_shared<const Table>());
  // A frame with no columns gives an empty frame, not an error.
  EXPECT_TRUE(bk::symbols_info(none, Value("rb"), Value(""), Value("Future"), Value(""), z, far).as_table()->is_empty());
  EXPECT_TRUE(bk::symbol_option(none, Value("m2705"), Value("CALL")).as_list().empty());
}

TEST_F(Books, SymbolInfoForms) {
  const Value f = frame(world());
  Record book;
  // The book maps each InstrumentID to its own whole record.
  for (const Record& r : world()) book.set(r.at(Value("InstrumentID")), Value(r));
  EXPECT_EQ(bk::symbol_info(book, f, Value("rb2705"), Value(true)), book.at(Value("rb2705")));
  // An unknown id gives an empty record.
  EXPECT_EQ(bk::symbol_info(book, f, Value("nosuch"), Value(true)), Value(Record{}));
  // Asked for a list, a duplicate is answered once and an unknown id is dropped, leaving one
  // entry.
  const Value two = bk::symbol_info(book, f, Value(List{Value("rb2705"), Value("nosuch"), Value("rb2705")}), Value(true));
  ASSERT_EQ(two.as_list().size(), 1u);
  EXPECT_EQ(two.as_list()[0].as_map().at(Value("ExpireDate")), Value("20240515"));  // no date conversion
  // With false, the answer is a frame of rows taken from f instead of a record from the book.
  EXPECT_EQ(ids_of(bk::symbol_info(book, f, Value("m2705"), Value(false))), std::vector<std::string>{"m2705"});
}

TEST_F(Books, OptionChainsByExpiry) {
  // The m2705 calls make two chains by expiry: 3100 on 20240310 first, then 2900 and 3000 on
  // 20240410, in that order of strike.
  const Value chains = bk::symbol_option(frame(world()), Value("m2705"), Value("CALL"));
  ASSERT_EQ(chains.as_list().size(), 2u);
  const Table& first = *chains.as_list()[0].as_table();
  EXPECT_EQ(ids_of(chains.as_list()[0]), std::vector<std::string>{"m2705-C-3100"});
  const Table& second = *chains.as_list()[1].as_table();
  EXPECT_EQ(ids_of(chains.as_list()[1]), (std::vector<std::string>{"m2705-C-2900", "m2705-C-3000"}));
  // Each chain gets a leading row_index column of UInt32, counted from 0 within the chain.
  EXPECT_EQ(second.columns()[0].name(), "row_index");
  EXPECT_EQ(second.columns()[0].dtype(), fg::DType::UInt32);
  EXPECT_EQ(second.cell(1, "row_index"), Value(1));
  EXPECT_EQ(first.width(), second.width());
  // rb2705 has no options, so an empty type still gives an empty list.
  EXPECT_TRUE(bk::symbol_option(frame(world()), Value("rb2705"), Value("")).as_list().empty());
}

TEST_F(Books, OptionLevelAroundTheMoney) {
  // Builds one expiry's chain with ids o0, o1 and so on, in the order of the strikes given.
  auto chain = [](const char* type, std::vector<double> strikes) {
    std::vector<Record> rows;
    int k = 0;
    for (double s : strikes)
      rows.push_back(rec({{"InstrumentID", Value("o" + std::to_string(k++))}, {"OptionsType", Value(type)},
                          {"StrikePrice", Value(s)}, {"expire_rest_days", Value(30)}, {"ExpireDate", Value("20240410")}}));
    return frame(rows);
  };
  // Strikes 100 apart, which is the spread expected below.
  const Value calls = chain("1", {5000, 5100, 5200, 5300});
  const struct {
    double price;
    int level;
    double strike;  // 0: None
  } cases[] = {{5160, 0, 5200}, {5160, 1, 5100}, {5160, -1, 5300}, {5160, 3, 0},
               {5150, 0, 5100},  // a tie goes to the lower strike
               {4000, 0, 5000}, {6000, 0, 0}};
  for (const auto& c : cases) {
    const Value r = bk::option_level(Value(c.price), Value(c.level), calls);
    if (c.strike == 0) {
      EXPECT_TRUE(r.is_none()) << c.price << " " << c.level;
      continue;
    }
    ASSERT_TRUE(r.is_map()) << c.price << " " << c.level;
    EXPECT_EQ(r.as_map().at(Value("strike_price")), Value(c.strike)) << c.price << " " << c.level;
    if (c.price != 4000) EXPECT_EQ(r.as_map().at(Value("spread")), Value(100.0));
  }
  // The lowest strike, with nothing below it, gets NaN for its spread.
  EXPECT_TRUE(std::isnan(bk::option_level(Value(4000.0), Value(0), calls).as_map().at(Value("spread")).as_float()));
  // ExpireDate is answered as the chain holds it: a date from a chain sorted by date.
  EXPECT_EQ(bk::option_level(Value(5160), Value(0), calls).as_map().at(Value("ExpireDate")), Value("20240410"));
  // sort_by_date turns ExpireDate into Date values, and option_level returns the value as the
  // chain holds it.
  const Value dated = frame(fg::sort_by_date(*calls.as_table()).to_records());
  EXPECT_EQ(bk::option_level(Value(5160), Value(0), dated).as_map().at(Value("ExpireDate")),
            Value(*fg::Date::from_civil(2024, 4, 10)));
  // Puts move up for positive levels.
  const Value puts = chain("2", {1, 2, 3, 4, 5});
  // 3.9 is nearest strike 4 (o3). For puts, level 1 moves up to 5 (o4), while level 2 and level -4
  // fall outside the strikes and give None.
  EXPECT_EQ(bk::option_level(Value(3.9), Value(1), puts).as_map().at(Value("option")), Value("o4"));
  EXPECT_TRUE(bk::option_level(Value(3.9), Value(2), puts).is_none());
  EXPECT_TRUE(bk::option_level(Value(3.9), Value(-4), puts).is_none());
  // Calls and puts together: no type, no answer.
  std::vector<Record> mixed = {rec({{"InstrumentID", Value("a")}, {"OptionsType", Value("1")}, {"StrikePrice", Value(1.0)},
                                    {"expire_rest_days", Value(1)}, {"ExpireDate", Value("x")}}),
                               rec({{"InstrumentID", Value("b")}, {"OptionsType", Value("2")}, {"StrikePrice", Value(2.0)},
                                    {"expire_rest_days", Value(1)}, {"ExpireDate", Value("x")}})};
  // One call and one put in the same frame give no type, so the answer is None.
  EXPECT_TRUE(bk::option_level(Value(1.5), Value(0), frame(mixed)).is_none());
}

TEST_F(Books, MultipleOfDecimal) {
  const struct {
    Value a, b;
    bool want;
  } cases[] = {{Value(3805.2), Value(0.2), true},  {Value(3805.3), Value(0.2), false},
               {Value(0.1 + 0.2), Value(0.1), false}, {Value(0.3), Value(0.1), true},
               {Value(5), Value(0.2), true},          {Value(kNan), Value(0.2), false},
               {Value(1.0), Value(0.0), false},       {Value(1.0), Value(INFINITY), false},
               {Value(INFINITY), Value(0.2), false},  {Value("3805.2"), Value("0.2"), true}};
  // 0.1 + 0.2 is stored as a double slightly above 0.3, so it is no decimal multiple of 0.1 while
  // 0.3 is. A zero step and non-finite values give false, and numbers given as texts are accepted.
  for (const auto& c : cases) EXPECT_EQ(bk::multiple_of_decimal(c.a, c.b), c.want) << fg::repr(c.a) << " " << fg::repr(c.b);
}

TEST_F(Books, SortByDateAndDateColumns) {
  Table t = Table::from_records(std::vector<Record>{rec({{"ExpireDate", Value("20240515")}, {"n", Value(1)}}),
                                                    rec({{"ExpireDate", Value("20240229")}, {"n", Value(2)}})});
  // Rows are ordered by ascending date, so row n = 2, 20240229, comes first, and the column
  // becomes Date.
  Table s = fg::sort_by_date(t);
  EXPECT_EQ(s.cell(0, "n"), Value(2));
  EXPECT_EQ(s.cell(0, "ExpireDate"), Value(*fg::Date::from_civil(2024, 2, 29)));
  // An empty text keeps the frame as it is.
  Table e = Table::from_records(std::vector<Record>{rec({{"ExpireDate", Value("20240515")}}), rec({{"ExpireDate", Value("")}})});
  // An empty text in the column leaves it as String.
  EXPECT_EQ(fg::sort_by_date(e).column("ExpireDate").dtype(), fg::DType::String);
  // 20240230 is no calendar date, so the sort throws instead of skipping the row.
  EXPECT_THROW(fg::sort_by_date(Table::from_records(std::vector<Record>{rec({{"ExpireDate", Value("20240230")}})})),
               fg::TableError);
  // Dates write to CSV and cast to text in ISO form.
  EXPECT_EQ(s.select({"ExpireDate"}).to_csv(), "ExpireDate\n2024-02-29\n2024-05-15\n");
  EXPECT_EQ(s.column("ExpireDate").cast(fg::DType::String).str_at(1), "2024-05-15");
  // A row index counts from 0, so row 2 holds 2 once cast to Int64.
  EXPECT_EQ(fg::Column::row_index("i", 3).cast(fg::DType::Int64).int_at(2), 2);
}
