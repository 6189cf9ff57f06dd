// The checks of a back-test's data: one table of hostile inputs (capital, instrument figures,
// frames, replay sources), each refused with the text that names the frame or instrument and
// the field, beside the legal inputs that pass.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backtest/backtest_store.hpp"
#include "backtest/data_checks.hpp"
#include "core/table.hpp"
#include "core/value.hpp"

using fg::Record;
using fg::Table;
using fg::Value;

namespace {

// Their refusal texts show them as "nan" and "inf".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2026-12-14 09:00:<second>
Value at(unsigned second) { return Value(*fg::DateTime::from_civil({2026, 12, 14, 9, 0, second, 0})); }

// Wraps the rows as a shared const table value. The cases rely on a column's type following the
// values given: an all-null LastPrice column is refused as Null, a float TradingDay as Float64.
Value table(const std::vector<Record>& rows) { return Value(std::make_shared<const Table>(Table::from_records(rows))); }

// A row of the recorded format's needed columns (and ctp_datetime) at 09:00:<second>.
Record row(unsigned second, const char* id = "rb2705") {
  // A sound row. second sets datetime and ctp_datetime together, so rows in rising second order
  // pass the ascending-order check, and row(0), row(2), row(1) does not.
  return Record{{"InstrumentID", id},     {"TradingDay", "20261214"}, {"datetime", at(second)},
                {"LastPrice", 3500.0},     {"Volume", 1},              {"ctp_datetime", at(second)}};
}

// Record keys are Values, so each key is compared with Value(key). Every other pair is copied in
// its order.
Record without(Record r, const char* key) {
  Record out;
  for (const auto& [k, v] : r)
    if (k != Value(key)) out.set(k, v);
  return out;
}

Record with(Record r, const char* key, Value v) {
  // set replaces the value if the key exists and adds it otherwise. That serves both to corrupt a
  // needed column and to add an optional one such as ActionDay.
  r.set(Value(key), std::move(v));
  return r;
}

// Two sorted rows at seconds 0 and 1, so the altered column is the only fault in the frame.
std::vector<Record> rows_without(const char* key) { return {without(row(0), key), without(row(1), key)}; }
// Both rows get the same value, so a per-row check reports row 0.
std::vector<Record> rows_with(const char* key, Value v) { return {with(row(0), key, v), with(row(1), key, v)}; }

// A sound instrument under "rb2705", the name every refusal text quotes. The named field is then
// overwritten or added, making it the only fault.
Record instrument(const char* field, Value v) {
  Record f{{"ExchangeID", "SHFE"}, {"VolumeMultiple", 10}, {"PriceTick", 1.0}, {"OptionsType", ""},
           {"OpenRatioByMoney", 0.09}, {"OpenRatioByVolume", 3.3}};
  f.set(Value(field), std::move(v));
  return Record{{"rb2705", Value(std::move(f))}};
}

// Type expects fg::TypeError and Value expects std::invalid_argument; the loop below picks the
// catch by this.
enum class Outcome { Passes, Type, Value };

struct Case {
  const char* name;
  std::function<void()> check;
  Outcome outcome;
  // Compared with what() in full, so any change to a refusal text must be made here too.
  std::string message;  // the whole text of the refusal
};

// Appended to each refusal for a missing needed column.
const std::string kNeeds = " (a back-test frame needs InstrumentID, TradingDay, datetime and LastPrice)";

}  // namespace

// A frame without InstrumentID is named by index alone, since the instrument cannot be read; with
// it, the name follows the index, as in data_dfs[1] (au2706).
TEST(DataChecks, HostileDataIsRefusedByNameAndLegalDataPasses) {
  using fg::check_balance, fg::check_instruments, fg::check_frames, fg::check_sources;
  // Each case holds one fault, or none for a passing case, so a refusal can be matched to the
  // single field it names.
  const Case cases[] = {
      // The starting capital.
      {"balance float", [] { check_balance(Value(2000000.0)); }, Outcome::Passes, ""},
      {"balance 0 (a legal, if idle, run)", [] { check_balance(Value(0)); }, Outcome::Passes, ""},
      {"balance text", [] { check_balance(Value("abc")); }, Outcome::Type, "balance must be a number, not str"},
      {"balance None", [] { check_balance(Value()); }, Outcome::Type, "balance must be a number, not NoneType"},
      {"balance bool", [] { check_balance(Value(true)); }, Outcome::Type, "balance must be a number, not bool"},
      {"balance negative", [] { check_balance(Value(-1.0)); }, Outcome::Value,
       "balance must be a finite amount not below 0, not -1.0"},
      {"balance NaN", [] { check_balance(Value(kNaN)); }, Outcome::Value,
       "balance must be a finite amount not below 0, not nan"},
      {"balance inf", [] { check_balance(Value(kInf)); }, Outcome::Value,
       "balance must be a finite amount not below 0, not inf"},

      // Instrument figures.
      {"instrument sound", [] { check_instruments(instrument("StrikePrice", Value(0.0))); }, Outcome::Passes, ""},
      {"instrument without figures", [] { check_instruments(Record{{"x", Value(Record{{"ExchangeID", "SHFE"}})}}); },
       Outcome::Passes, ""},
      {"OpenRatioByMoney -1", [] { check_instruments(instrument("OpenRatioByMoney", Value(-1))); }, Outcome::Value,
       "instrument 'rb2705': OpenRatioByMoney must be a finite number not below 0, not -1"},
      {"OpenRatioByVolume NaN", [] { check_instruments(instrument("OpenRatioByVolume", Value(kNaN))); },
       Outcome::Value, "instrument 'rb2705': OpenRatioByVolume must be a finite number not below 0, not nan"},
      {"PriceTick inf", [] { check_instruments(instrument("PriceTick", Value(kInf))); }, Outcome::Value,
       "instrument 'rb2705': PriceTick must be a finite number not below 0, not inf"},
      {"VolumeMultiple 0", [] { check_instruments(instrument("VolumeMultiple", Value(0))); }, Outcome::Value,
       "instrument 'rb2705': VolumeMultiple must be a finite number above 0, not 0"},
      {"VolumeMultiple text", [] { check_instruments(instrument("VolumeMultiple", Value("10"))); }, Outcome::Type,
       "instrument 'rb2705': VolumeMultiple must be a number, not str"},
      {"FixedMargin None", [] { check_instruments(instrument("FixedMargin", Value())); }, Outcome::Type,
       "instrument 'rb2705': FixedMargin must be a number, not NoneType"},
      {"fields no mapping", [] { check_instruments(Record{{"rb2705", Value(fg::List{Value(1)})}}); }, Outcome::Type,
       "the fields of instrument 'rb2705' must be a mapping, not list"},
      // The trader's own table: every entry sizes its lots (a blank record's VolumeMultiple is 0,
      // which would value every lot at 0 and hold no margin). The data object may hold one without.
      {"trader: instrument sound", [] { fg::check_trader_instruments(instrument("StrikePrice", Value(0.0))); },
       Outcome::Passes, ""},
      {"trader: no VolumeMultiple",
       [] { fg::check_trader_instruments(Record{{"rb2705", Value(Record{{"ExchangeID", "SHFE"}, {"PriceTick", 1.0}})}}); },
       Outcome::Value,
       "instrument 'rb2705' has no VolumeMultiple (a back-test instrument needs VolumeMultiple, a finite number "
       "above 0)"},
      {"trader: VolumeMultiple 0", [] { fg::check_trader_instruments(instrument("VolumeMultiple", Value(0))); },
       Outcome::Value, "instrument 'rb2705': VolumeMultiple must be a finite number above 0, not 0"},
      {"trader: VolumeMultiple None", [] { fg::check_trader_instruments(instrument("VolumeMultiple", Value())); },
       Outcome::Type, "instrument 'rb2705': VolumeMultiple must be a number, not NoneType"},

      // Frames (data_dfs).
      {"frame sound", [] { check_frames({table({row(0), row(1)})}); }, Outcome::Passes, ""},
      {"frame with an integer LastPrice", [] { check_frames({table(rows_with("LastPrice", Value(3500)))}); },
       Outcome::Passes, ""},
      {"frame with a text ctp_datetime",
       [] { check_frames({table(rows_with("ctp_datetime", Value("2026-12-14T09:00:00")))}); }, Outcome::Passes, ""},
      {"frame empty", [] { check_frames({table({})}); }, Outcome::Passes, ""},
      {"frame without InstrumentID", [] { check_frames({table(rows_without("InstrumentID"))}); }, Outcome::Value,
       "data_dfs[0] has no column InstrumentID" + kNeeds},
      {"frame without TradingDay", [] { check_frames({table(rows_without("TradingDay"))}); }, Outcome::Value,
       "data_dfs[0] (rb2705) has no column TradingDay" + kNeeds},
      {"frame without datetime", [] { check_frames({table(rows_without("datetime"))}); }, Outcome::Value,
       "data_dfs[0] (rb2705) has no column datetime" + kNeeds},
      {"frame without prices", [] { check_frames({table(rows_without("LastPrice"))}); }, Outcome::Value,
       "data_dfs[0] (rb2705) has no column LastPrice" + kNeeds},
      {"second frame named", [] { check_frames({table({row(0)}), table({without(row(0, "au2706"), "TradingDay")})}); },
       Outcome::Value, "data_dfs[1] (au2706) has no column TradingDay" + kNeeds},
      // A day as its eight-digit integer (a CSV read without a schema) is read as its text.
      {"integer TradingDay", [] { check_frames({table(rows_with("TradingDay", Value(20261214)))}); },
       Outcome::Passes, ""},
      {"integer ActionDay", [] { check_frames({table(rows_with("ActionDay", Value(20261211)))}); }, Outcome::Passes,
       ""},
      {"integer TradingDay of seven digits", [] { check_frames({table(rows_with("TradingDay", Value(2026121)))}); },
       Outcome::Value,
       "data_dfs[0] (rb2705): column TradingDay holds 2026121 in row 0 (a day given as an integer has eight "
       "digits, YYYYMMDD)"},
      // A text day likewise: eight digits, or the days merge (a "2026121" and a "20261215" are two).
      {"text TradingDay of seven digits", [] { check_frames({table({row(0), with(row(1), "TradingDay", Value("2026121"))})}); },
       Outcome::Value,
       "data_dfs[0] (rb2705): column TradingDay holds '2026121' in row 1 (a day given as a text has eight digits, "
       "YYYYMMDD)"},
      {"text TradingDay with dashes", [] { check_frames({table(rows_with("TradingDay", Value("2026-12-14")))}); },
       Outcome::Value,
       "data_dfs[0] (rb2705): column TradingDay holds '2026-12-14' in row 0 (a day given as a text has eight "
       "digits, YYYYMMDD)"},
      {"text TradingDay of eight characters not all digits",
       [] { check_frames({table(rows_with("TradingDay", Value("2026121a")))}); }, Outcome::Value,
       "data_dfs[0] (rb2705): column TradingDay holds '2026121a' in row 0 (a day given as a text has eight "
       "digits, YYYYMMDD)"},
      {"text ActionDay of nine digits", [] { check_frames({table(rows_with("ActionDay", Value("202612110")))}); },
       Outcome::Value,
       "data_dfs[0] (rb2705): column ActionDay holds '202612110' in row 0 (a day given as a text has eight "
       "digits, YYYYMMDD)"},
      // An integer ActionDay is read as its text just as TradingDay is, so it is held to the
      // same eight digits; one digit too many is refused as one too few (in whichever row).
      {"integer ActionDay of seven digits", [] { check_frames({table(rows_with("ActionDay", Value(2026121)))}); },
       Outcome::Value,
       "data_dfs[0] (rb2705): column ActionDay holds 2026121 in row 0 (a day given as an integer has eight "
       "digits, YYYYMMDD)"},
      {"integer TradingDay of nine digits in row 1",
       [] {
         // Row 0 holds a good eight-digit integer and row 1 holds nine digits, so the refusal must
         // name row 1: the digit count is checked row by row.
         check_frames({table({with(row(0), "TradingDay", Value(20261214)),
                              with(row(1), "TradingDay", Value(202612140))})});
       },
       Outcome::Value,
       "data_dfs[0] (rb2705): column TradingDay holds 202612140 in row 1 (a day given as an integer has eight "
       "digits, YYYYMMDD)"},
      {"integer ActionDay of nine digits", [] { check_frames({table(rows_with("ActionDay", Value(202612110)))}); },
       Outcome::Value,
       "data_dfs[0] (rb2705): column ActionDay holds 202612110 in row 0 (a day given as an integer has eight "
       "digits, YYYYMMDD)"},
      {"float TradingDay", [] { check_frames({table(rows_with("TradingDay", Value(20261214.0)))}); }, Outcome::Type,
       "data_dfs[0] (rb2705): column TradingDay must be String or an integer type (YYYYMMDD), not Float64"},
      // The price limits and PreSettlementPrice: all three or none.
      {"frame with the upper limit alone", [] { check_frames({table(rows_with("UpperLimitPrice", Value(3800.0)))}); },
       Outcome::Value,
       "data_dfs[0] (rb2705) has no column LowerLimitPrice (a frame with price limits needs UpperLimitPrice, "
       "LowerLimitPrice and PreSettlementPrice: a price outside the limits is valued at PreSettlementPrice)"},
      {"frame with the lower limit alone", [] { check_frames({table(rows_with("LowerLimitPrice", Value(3200.0)))}); },
       Outcome::Value,
       "data_dfs[0] (rb2705) has no column UpperLimitPrice (a frame with price limits needs UpperLimitPrice, "
       "LowerLimitPrice and PreSettlementPrice: a price outside the limits is valued at PreSettlementPrice)"},
      {"frame with limits without PreSettlementPrice",
       [] {
         // Both limits are present but not PreSettlementPrice, so the missing third is the one
         // named.
         std::vector<Record> rows = rows_with("UpperLimitPrice", Value(3800.0));
         for (Record& r : rows) r.set(Value("LowerLimitPrice"), Value(3200.0));
         check_frames({table(rows)});
       },
       Outcome::Value,
       "data_dfs[0] (rb2705) has no column PreSettlementPrice (a frame with price limits needs UpperLimitPrice, "
       "LowerLimitPrice and PreSettlementPrice: a price outside the limits is valued at PreSettlementPrice)"},
      {"frame with all three",
       [] {
         // With all three columns the limits are complete and the frame passes.
         std::vector<Record> rows = rows_with("UpperLimitPrice", Value(3800.0));
         for (Record& r : rows) r.set(Value("LowerLimitPrice"), Value(3200.0));
         for (Record& r : rows) r.set(Value("PreSettlementPrice"), Value(3500.0));
         check_frames({table(rows)});
       },
       Outcome::Passes, ""},
      {"frame with PreSettlementPrice alone", [] { check_frames({table(rows_with("PreSettlementPrice", Value(1.0)))}); },
       Outcome::Passes, ""},
      {"text LastPrice", [] { check_frames({table(rows_with("LastPrice", Value("3500")))}); }, Outcome::Type,
       "data_dfs[0] (rb2705): column LastPrice must be a number type (Float64 or Int64), not String"},
      {"LastPrice all null", [] { check_frames({table(rows_with("LastPrice", Value()))}); }, Outcome::Type,
       "data_dfs[0] (rb2705): column LastPrice must be a number type (Float64 or Int64), not Null"},
      {"text AskPrice1", [] { check_frames({table(rows_with("AskPrice1", Value("x")))}); }, Outcome::Type,
       "data_dfs[0] (rb2705): column AskPrice1 must be a number type (Float64 or Int64), not String"},
      {"text datetime", [] { check_frames({table(rows_with("datetime", Value("2026-12-14 09:00:00")))}); },
       Outcome::Type, "data_dfs[0] (rb2705): column datetime must be Datetime, not String"},
      {"null datetime", [] { check_frames({table({row(0), with(row(1), "datetime", Value()), row(2)})}); },
       Outcome::Value, "data_dfs[0] (rb2705): datetime is null in row 1 (every quote needs its instant)"},
      {"unsorted frame", [] { check_frames({table({row(0), row(2), row(1)})}); }, Outcome::Value,
       "data_dfs[0] (rb2705): datetime is not in ascending order (row 2 lies before row 1); sort the frame by "
       "datetime"},
      {"frame no table", [] { check_frames({Value(1)}); }, Outcome::Type,
       "data_dfs[0] must be a polars DataFrame, not int"},

      // Replay sources given as tables (quote_dfs).
      {"sources of one length, blank steps",
       [] {
         // Blank steps have an empty InstrumentID and null day, instant and price. Both sources
         // have two steps and pass, while a named step with a null datetime is refused further
         // down.
         Record blank{{"InstrumentID", ""}, {"TradingDay", Value()}, {"datetime", Value()}, {"LastPrice", Value()}};
         check_sources({table({row(0), blank}), table({blank, row(1, "au2706")})});
       },
       Outcome::Passes, ""},
      // A blank step names no instrument and carries no day: its "" is not a day of another length.
      {"sources with a blank step whose TradingDay is empty",
       [] {
         // The same, but with TradingDay "" rather than null. The empty text is not held to eight
         // digits.
         Record blank{{"InstrumentID", ""}, {"TradingDay", ""}, {"datetime", Value()}, {"LastPrice", Value()}};
         check_sources({table({row(0), blank}), table({blank, row(1, "au2706")})});
       },
       Outcome::Passes, ""},
      {"source step of another day length",
       [] { check_sources({table({row(0), with(row(1), "TradingDay", Value("2026-12-14"))})}); }, Outcome::Value,
       "quote_dfs[0] (rb2705): column TradingDay holds '2026-12-14' in row 1 (a day given as a text has eight "
       "digits, YYYYMMDD)"},
      // The replay ends with the shortest source.
      {"sources of 3 and 2 rows", [] { check_sources({table({row(0), row(1), row(2)}), table({row(0), row(1)})}); },
       Outcome::Passes, ""},
      {"a source without rows beside one with rows", [] { check_sources({table({row(0)}), table({})}); },
       Outcome::Value,
       "quote_dfs[1] has no rows and quote_dfs[0] (rb2705) 1: the replay ends with the shortest source, so nothing "
       "would be replayed"},
      {"sources without rows", [] { check_sources({table({}), table({})}); }, Outcome::Passes, ""},
      {"source row without its instant", [] { check_sources({table({with(row(0), "datetime", Value()), row(1)})}); },
       Outcome::Value, "quote_dfs[0] (rb2705): datetime is null in row 0 (every quote needs its instant)"},
      {"source without InstrumentID", [] { check_sources({table(rows_without("InstrumentID"))}); }, Outcome::Value,
       "quote_dfs[0] has no column InstrumentID" + kNeeds},
  };
  for (const Case& c : cases) {
    // Puts the case's name on any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
      case Outcome::Passes:
        EXPECT_NO_THROW(c.check());
        break;
      case Outcome::Type:
        // If check returns normally, the missing refusal is reported. An exception of another type
        // is not caught here, escapes the loop and ends the test.
        try {
          c.check();
          ADD_FAILURE() << "not refused";
        } catch (const fg::TypeError& e) {
          // The type of the refusal alone is not enough; its whole text must match.
          EXPECT_EQ(std::string(e.what()), c.message);
        }
        break;
      case Outcome::Value:
        try {
          c.check();
          ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& e) {
          EXPECT_EQ(std::string(e.what()), c.message);
        }
        break;
    }
  }
}

// check_backtest_data checks the store as a whole: balance, instruments and frames. Each step
// below leaves exactly one faulty input.
TEST(DataChecks, TheStoreIsCheckedWholeForTheTradersConstruction) {
  fg::BackTestStore store;
  store.set_balance(Value(20000.0));
  store.set_symbol_infos(instrument("VolumeMultiple", Value(10)));
  store.set_data_dfs({table({row(0), row(1)})});
  EXPECT_NO_THROW(fg::check_backtest_data(store));
  // The same two rows reversed break the datetime order.
  store.set_data_dfs({table({row(1), row(0)})});
  EXPECT_THROW(fg::check_backtest_data(store), std::invalid_argument);
  // The frames are cleared, so the next refusals come from the instruments alone.
  store.set_data_dfs({});
  store.set_symbol_infos(instrument("OpenRatioByMoney", Value(-1)));
  EXPECT_THROW(fg::check_backtest_data(store), std::invalid_argument);
  // check_instruments lets this instrument pass, but the store check refuses it for lacking
  // VolumeMultiple, as check_trader_instruments does.
  store.set_symbol_infos(Record{{"rb2705", Value(Record{{"ExchangeID", "SHFE"}})}});
  EXPECT_THROW(fg::check_backtest_data(store), std::invalid_argument);
  // The instruments are cleared so that the text balance is the only input left to refuse, as a
  // TypeError.
  store.set_symbol_infos(Record{});
  store.set_balance(Value("abc"));
  EXPECT_THROW(fg::check_backtest_data(store), fg::TypeError);
}
