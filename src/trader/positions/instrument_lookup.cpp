// Instrument and option lookups over the instrument frame.
#include "trader/positions/instrument_lookup.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "core/textforms.hpp"
#include "trader/common/books.hpp"
#include "trader/common/sort_by_date.hpp"

namespace fg::books {

namespace {

const double kNan = std::nan("");

Value table_value(Table t) { return Value(std::make_shared<const Table>(std::move(t))); }

// A value that holds no table reads as one shared empty table, so every lookup takes its
// empty-frame branch before reading any column.
const Table& frame_of(const Value& v) {
  static const Table empty;
  return v.is_table() ? *v.as_table() : empty;
}

// Cell `i` of `col` is the text `s`.
bool text_at(const Column& col, size_t i, std::string_view s) {
  // Null cells and cells of a non-text column never match, whatever `s` is.
  return !col.is_null(i) && col.dtype() == DType::String && col.str_at(i) == s;
}

std::unordered_set<std::string> text_set(const List& ids) {
  std::unordered_set<std::string> out;
  // Ids that are not text are dropped, so they can never match a cell.
  for (const Value& v : ids)
    if (v.is_str()) out.insert(v.as_str());
  return out;
}

bool in_set(const Column& col, size_t i, const std::unordered_set<std::string>& set) {
  return !col.is_null(i) && col.dtype() == DType::String && set.count(std::string(col.str_at(i)));
}

// OptionsType "1" is a call and "2" a put, as the CALL and PUT filters below map them.
bool is_option_row(const Column& type, size_t i) { return text_at(type, i, "1") || text_at(type, i, "2"); }

// The ids of a ProductID or InstrumentID argument: a text is a one-element list (none when empty).
List id_list(const Value& v, bool keep_empty) {
  // keep_empty lets symbol_info look up the empty text as an id; a value that is neither text,
  // sequence nor set becomes a one-element list.
  if (v.is_str()) return (v.as_str().empty() && !keep_empty) ? List{} : List{v};
  if (v.is_sequence() || v.is_set()) return v.as_list();
  return List{v};
}

}  // namespace

Value symbols_info(const Value& frame_value, const Value& ProductID, const Value& ExchangeID,
                   const Value& ProductClass, const Value& OptionsType, const Value& min_expire_rest_days,
                   const Value& max_expire_rest_days) {
  const Table& f = frame_of(frame_value);
  const List ids = id_list(ProductID, false);
  const std::string exchange = ExchangeID.is_str() ? ExchangeID.as_str() : plain(ExchangeID);
  const std::string cls = ProductClass.is_str() ? ProductClass.as_str() : "";
  const bool classed = cls == "Future" || cls == "Option" || cls == "Combination";
  // No narrowing asked: the same frame value the caller passed comes back unfiltered.
  if (!classed && exchange.empty() && ids.empty()) return frame_value;
  if (f.is_empty()) return table_value(f);
  const Column& phase = f.column("InstLifePhase");
  const Column& exch = f.column("ExchangeID");
  const Column& product = f.column("ProductID");
  const Column& pclass = f.column("ProductClass");
  const Column& otype = f.column("OptionsType");
  const std::unordered_set<std::string> products = text_set(ids);
  // Listed means InstLifePhase "1", and on the given exchange when one is given.
  auto listed = [&](size_t i) { return text_at(phase, i, "1") && (exchange.empty() || text_at(exch, i, exchange)); };
  auto of_product = [&](size_t i) { return in_set(product, i, products); };
  std::vector<bool> mask(f.height(), false);
  if (cls == "Future" || cls == "Combination") {
    // Futures are ProductClass "1", combinations "3".
    const char* want = cls == "Future" ? "1" : "3";
    for (size_t i = 0; i < f.height(); ++i)
      mask[i] = listed(i) && (ids.empty() || of_product(i)) && text_at(pclass, i, want);
  } else if (cls == "Option") {
    if (ids.empty()) {
      for (size_t i = 0; i < f.height(); ++i) mask[i] = listed(i) && is_option_row(otype, i);
    } else {
      const Column& iid = f.column("InstrumentID");
      const Column& under = f.column("UnderlyingInstrID");
      std::unordered_set<std::string> futures;
      // The products' listed futures are gathered first, so options can be matched by underlying
      // as well as by their own ProductID.
      for (size_t i = 0; i < f.height(); ++i)
        if (listed(i) && of_product(i) && text_at(pclass, i, "1") && !iid.is_null(i)) futures.insert(std::string(iid.str_at(i)));
      for (size_t i = 0; i < f.height(); ++i) {
        if (!is_option_row(otype, i)) continue;
        // Example: for product "x" with listed futures x1 and x2, an option is kept when it is
        // listed and its underlying is x1 or x2, or when its ProductID is "x" whatever its life
        // phase; with no such futures only the ProductID match counts.
        mask[i] = futures.empty() ? of_product(i) : ((listed(i) && in_set(under, i, futures)) || of_product(i));
      }
    }
    const std::string ot = OptionsType.is_str() ? OptionsType.as_str() : "";
    // Any other OptionsType text leaves the option rows unnarrowed.
    if (ot == "CALL" || ot == "PUT")
      for (size_t i = 0; i < f.height(); ++i) mask[i] = mask[i] && text_at(otype, i, ot == "CALL" ? "1" : "2");
  } else {
    for (size_t i = 0; i < f.height(); ++i) mask[i] = listed(i) && (ids.empty() || of_product(i));
  }
  const bool open_lo = min_expire_rest_days.is_none(), open_hi = max_expire_rest_days.is_none();
  const double lo = open_lo ? 0.0 : min_expire_rest_days.as_float();
  const double hi = open_hi ? 0.0 : max_expire_rest_days.as_float();
  if (!open_lo || !open_hi) {
    const Column& rest = f.column("expire_rest_days");
    for (size_t i = 0; i < f.height(); ++i) {
      if (!mask[i]) continue;
      const Value d = rest.get(i);
      // Both bounds are inclusive: with 5 and 30, rows at 5 and 30 stay and 31 goes; once any
      // bound is given, a row whose expire_rest_days is not a number is dropped.
      mask[i] = d.is_number() && (open_lo || lo <= d.as_float()) && (open_hi || d.as_float() <= hi);
    }
  }
  return table_value(sort_by_date(f.filter(mask)));
}

Value symbol_info(const Record& instruments, const Value& frame_value, const Value& InstrumentID,
                  const Value& to_dicts) {
  const bool dicts = to_dicts.truthy();
  // A text id with to_dicts reads the instrument book directly and never touches the frame.
  if (InstrumentID.is_str() && dicts) {
    const Value* rec = instruments.find(InstrumentID);
    return rec ? *rec : Value(Record{});
  }
  const Table& f = frame_of(frame_value);
  if (f.is_empty()) return dicts ? Value(List{}) : table_value(f);
  // With keep_empty an empty text id stays in the set, matching only cells holding the empty text.
  const std::unordered_set<std::string> wanted = text_set(id_list(InstrumentID, true));
  const Column& iid = f.column("InstrumentID");
  std::vector<bool> mask(f.height());
  for (size_t i = 0; i < f.height(); ++i) mask[i] = in_set(iid, i, wanted);
  Table rows = f.filter(mask);
  if (!dicts) return table_value(std::move(rows));
  List out;
  for (size_t i = 0; i < rows.height(); ++i) out.push_back(Value(rows.row(i)));
  return Value(std::move(out));
}

Value symbol_option(const Value& frame_value, const Value& UnderlyingInstrID, const Value& OptionsType) {
  const Table& f = frame_of(frame_value);
  if (f.is_empty()) return Value(List{});
  const Column& under = f.column("UnderlyingInstrID");
  const Column& phase = f.column("InstLifePhase");
  const Column& otype = f.column("OptionsType");
  const std::string ot = OptionsType.is_str() ? OptionsType.as_str() : "";
  std::vector<bool> mask(f.height());
  for (size_t i = 0; i < f.height(); ++i) {
    bool type_ok = ot == "CALL" ? text_at(otype, i, "1") : ot == "PUT" ? text_at(otype, i, "2") : is_option_row(otype, i);
    mask[i] = !under.is_null(i) && under.get(i) == UnderlyingInstrID && text_at(phase, i, "1") && type_ok;
  }
  const Table chain = sort_by_date(f.filter(mask));
  List out;
  if (chain.is_empty()) return Value(std::move(out));
  // Distinct expiries in ascending order (dates by day number, texts by their bytes; the empty
  // text first).
  const Column& exp = chain.column("ExpireDate");
  std::map<std::pair<int64_t, std::string>, std::vector<size_t>> groups;
  for (size_t i = 0; i < chain.height(); ++i) {
    // Key order: null expiries first (INT64_MIN), then text expiries (INT64_MIN + 1, ordered by
    // their bytes), then date or integer expiries by their number.
    std::pair<int64_t, std::string> key{INT64_MIN, ""};
    if (!exp.is_null(i)) {
      if (exp.dtype() == DType::Date || exp.dtype() == DType::Int64) key.first = exp.int_at(i);
      else key = {INT64_MIN + 1, plain(exp.get(i))};
    }
    groups[key].push_back(i);
  }
  for (const auto& [key, rows] : groups) {
    Table g = chain.take(rows).sort({{"StrikePrice"}});
    // Each group, sorted by StrikePrice, gets a row_index column placed before all its other
    // columns.
    std::vector<Column> cols{Column::row_index("row_index", g.height())};
    for (const Column& c : g.columns()) cols.push_back(c);
    out.push_back(table_value(Table::from_columns(std::move(cols), g.height())));
  }
  return Value(std::move(out));
}

Value option_level(const Value& underlying_price, const Value& price_level, const Value& group_option,
                   bool off_chain_level) {
  const Table& g = frame_of(group_option);
  if (g.is_empty()) return Value();
  const Column& otype = g.column("OptionsType");
  bool calls = true, puts = true;
  for (size_t i = 0; i < g.height(); ++i) {
    calls = calls && text_at(otype, i, "1");
    puts = puts && text_at(otype, i, "2");
  }
  // A mixed group, or one with a type other than "1" or "2", is neither all calls nor all puts and
  // answers None.
  if (!calls && !puts) return Value();
  const double price = underlying_price.as_float();
  const Column& strike = g.column("StrikePrice");
  size_t target = g.height();
  // The first strike at or above the price; the rows are taken as sorted by strike, as
  // symbol_option returns them.
  for (size_t i = 0; i < g.height(); ++i) {
    const Value s = strike.get(i);
    if (s.is_number() && s.as_float() >= price) {
      target = i;
      break;
    }
  }
  if (target == g.height()) return Value();
  const double at = strike.get(target).as_float();
  long long index = 0;
  double spread = kNan;
  if (target > 0) {
    const Value pre = strike.get(target - 1);
    if (!pre.is_number() || pre.is_bool()) return Value();
    const double up = at - price, down = price - pre.as_float();
    // Nearest strike, ties to the lower: strikes 100 and 110 with price 105 give up 5 and down 5,
    // so index is the 100 row and spread 10; at price 107, up 3 below down 7 picks the 110 row.
    index = up >= down ? static_cast<long long>(target) - 1 : static_cast<long long>(target);
    spread = at - pre.as_float();
  }
  const long long level = price_level.as_int();
  // Calls count toward lower rows and puts toward higher: a call at index 3 with level 1 lands on
  // row 2, a put on row 4.
  const long long pos = calls ? index - level : index + level;
  const size_t last = g.height() - 1;
  if (pos < 0 || pos > static_cast<long long>(g.height()) - 1) {
    if (!off_chain_level) return Value();
    const Value empty("");
    // Expiry fields are taken from the last row of the group, off the chain as on it.
    return Value(Record{{Value("option"), empty},
                        {Value("strike_price"), empty},
                        {Value("expire_rest_days"), g.cell(last, "expire_rest_days")},
                        {Value("ExpireDate"), g.cell(last, "ExpireDate")},
                        {Value("spread"), empty}});
  }
  const Value option = g.cell(static_cast<size_t>(pos), "InstrumentID");
  // Without off_chain_level, an option id that is not a non-empty text answers None.
  if (!off_chain_level && (!option.is_str() || option.as_str().empty())) return Value();
  return Value(Record{{Value("option"), option},
                      {Value("strike_price"), Value(strike.get(static_cast<size_t>(pos)).as_float())},
                      {Value("expire_rest_days"), g.cell(last, "expire_rest_days")},
                      {Value("ExpireDate"), g.cell(last, "ExpireDate")},
                      {Value("spread"), Value(spread)}});
}

bool multiple_of_decimal(const Value& dividend, const Value& divisor) {
  auto infinite = [](const Value& v) {
    if (v.is_number()) return std::isinf(v.as_float());
    if (v.is_str()) return std::isinf(std::strtod(v.as_str().c_str(), nullptr));
    return false;
  };
  // Infinity is checked on numbers and on texts parsed with strtod, so an infinite text is caught
  // before the decimal test.
  if (infinite(dividend) || infinite(divisor)) return false;
  try {
    return is_multiple_of_decimal(dividend, divisor);
  } catch (const std::domain_error&) {
    return false;  // a zero divisor
  }
}

}  // namespace fg::books
