// The back-test result report: result table, summary, result file, hand-over to the data object.
#include "backtest/report.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/calendar.hpp"
#include "core/literal_key.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "trader/common/console_writer.hpp"
#include "trader/frames/snapshot_files.hpp"

namespace fg {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMicrosPerDay = int64_t{86'400} * 1'000'000;

const char* const kColumns[] = {"ctp_datetime", "TradingDay", "InstrumentID", "Direction", "CombOffsetFlag",
                                "LimitPrice", "VolumeTraded", "win", "profit", "PreBalance", "Balance",
                                "Available", "PositionProfit", "float_profit", "CloseProfit", "CurrMargin",
                                "Commission", "risk_ratio"};

// A date or date-time as microseconds since the epoch (a date at its midnight), as the frame
// library compares a date-time column with either; TypeError for anything else.
int64_t instant_of(const Value& v, const char* what) {
  if (v.is_datetime()) return v.as_datetime().micros;
  if (v.is_date()) return int64_t{v.as_date().days} * kMicrosPerDay;
  throw TypeError(std::string(what) + " must be a date-time, not " + v.type_name());
}

// Python's a - b for numbers: int - int stays an int, anything else is a float.
Value minus(const Value& a, const Value& b) {
  if ((a.is_int() || a.is_bool()) && (b.is_int() || b.is_bool())) return Value(a.as_int() - b.as_int());
  return Value(a.as_float() - b.as_float());
}

// The frame library's float sum: the first (n mod 128) values one after the other, the rest in
// pairwise blocks of 128, each block summed in 16 lanes. Its figures are the summary's, so a
// mean here has the same bits as the one the strategy would compute from the result table.
double lanes_sum(const double* f, size_t n) {
  constexpr size_t kBlock = 128, kLanes = 16;
  if (n > kBlock) {
    const size_t split = n / 2 / kBlock * kBlock;
    return lanes_sum(f, split) + lanes_sum(f + split, n - split);
  }
  double acc[kLanes] = {};
  for (size_t i = 0; i < n; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) acc[j] += f[i + j];
  for (size_t width = kLanes; width > 4; width /= 2)
    for (size_t j = 0; j < width / 2; ++j) acc[j] += acc[width / 2 + j];
  return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

double frame_sum(const std::vector<double>& values) {
  const size_t head = values.size() % 128;
  double sum = 0.0;
  for (size_t i = 0; i < head; ++i) sum += values[i];
  if (values.size() > head) sum += lanes_sum(values.data() + head, values.size() - head);
  return sum;
}

// The column's numbers at `rows` (a null counts as 0 in the sum, not in the count), as the frame
// library's mean reads them; None when no row holds a number.
Value column_mean(const Column& c, const std::vector<size_t>& rows) {
  std::vector<double> values;
  values.reserve(rows.size());
  size_t count = 0;
  for (size_t r : rows) {
    const Value v = c.get(r);
    if (v.is_none()) {
      values.push_back(0.0);
      continue;
    }
    values.push_back(v.as_float());
    ++count;
  }
  if (count == 0) return Value();
  return Value(frame_sum(values) / static_cast<double>(count));
}

// The column's largest value over every row (nulls left out; NaN left out unless nothing else is
// there), in the column's own type; None for a column of nulls.
Value column_max(const Column& c) {
  Value best;
  bool only_nan = false;
  for (size_t r = 0; r < c.size(); ++r) {
    const Value v = c.get(r);
    if (v.is_none()) continue;
    if (v.is_float() && std::isnan(v.as_float())) {
      if (best.is_none()) only_nan = true;
      continue;
    }
    if (best.is_none() || only_nan || v.as_float() > best.as_float()) best = v;
    only_nan = false;
  }
  if (only_nan) return Value(kNaN);
  return best;
}

bool equals(const Column& c, size_t r, const Value& v) { return c.get(r) == v; }

// The 18 columns of the result table, in order; a column no row holds is a column of nulls.
Table result_columns(const Table& all) {
  std::vector<Column> cols;
  cols.reserve(std::size(kColumns));
  for (const char* name : kColumns) {
    if (all.has_column(name)) {
      cols.push_back(all.column(name));
    } else {
      Column c(name, DType::Null);
      for (size_t r = 0; r < all.height(); ++r) c.push_null();
      cols.push_back(std::move(c));
    }
  }
  return Table::from_columns(std::move(cols), all.height());
}

// Rows at or after `start`, sorted by ctp_datetime (a row without one drops out).
Table in_period(const Table& t, const Value& start) {
  const int64_t from = instant_of(start, "start_datetime");
  const Column& when = t.column("ctp_datetime");
  std::vector<bool> keep(t.height(), false);
  for (size_t r = 0; r < t.height(); ++r) {
    const Value v = when.get(r);
    if (!v.is_none()) keep[r] = instant_of(v, "ctp_datetime") >= from;
  }
  return t.filter(keep).sort({SortKey{"ctp_datetime"}});
}

std::string result_path(const std::string& folder) {
  std::filesystem::path p(folder);
  p /= "backtest_result.csv";
  return p.string();
}

}  // namespace

Record summarize(const List& result_rows, const Table& table, const Value& start, const Value& end) {
  const Record& first = result_rows.front().as_map();
  const Record& last = result_rows.back().as_map();
  const Value opening = first.at(Value("PreBalance"));
  const Value closing = last.at(Value("Balance"));
  const Value profit = minus(closing, opening);

  const Column& win = table.column("win");
  const Column& gain = table.column("profit");
  const Column& offset = table.column("CombOffsetFlag");
  std::vector<size_t> closes, wins, losses;
  for (size_t r = 0; r < table.height(); ++r) {
    if (win.is_null(r)) continue;
    closes.push_back(r);
    if (equals(win, r, Value(1))) wins.push_back(r);
    if (equals(win, r, Value(-1))) losses.push_back(r);
  }

  // Days of the period, rounded down as a time difference counts them.
  const int64_t span = instant_of(end, "end_datetime") - instant_of(start, "start_datetime");
  const int64_t days = span / kMicrosPerDay - (span % kMicrosPerDay < 0 ? 1 : 0);
  const double base = opening.as_float();
  // Undefined for a period shorter than a day or no opening equity: NaN, not a division error.
  const double annual = days == 0 || base == 0.0
                            ? kNaN
                            : profit.as_float() / base * 365.0 / static_cast<double>(days);

  const Value rate = closes.empty() ? Value(0)
                                    : Value(static_cast<double>(wins.size()) / static_cast<double>(closes.size()));
  Value mean_win = column_mean(gain, wins);
  const double w = mean_win.is_none() || mean_win.as_float() == 0.0 ? 0.0 : mean_win.as_float();
  const Value mean_loss = column_mean(gain, losses);
  const double ratio =
      mean_loss.is_none() || mean_loss.as_float() == 0.0 ? kNaN : -(w / mean_loss.as_float());

  std::vector<size_t> every(table.height());
  for (size_t r = 0; r < every.size(); ++r) every[r] = r;
  const Value open_text("Open");
  int64_t opens = 0, closings = 0;
  for (size_t r = 0; r < table.height(); ++r)
    if (equals(offset, r, open_text)) ++opens;
  for (size_t r : closes)
    if (!offset.is_null(r) && !equals(offset, r, open_text)) ++closings;

  Record s;
  s.set(Value("期初权益"), opening);
  s.set(Value("期末权益"), closing);
  s.set(Value("利润总额"), profit);
  s.set(Value("手续费总额"), column_max(table.column("Commission")));
  s.set(Value("平均年化收益率"), Value(annual));
  s.set(Value("胜率"), rate);
  s.set(Value("盈亏比"), Value(ratio));
  s.set(Value("风险度均值"), column_mean(table.column("risk_ratio"), every));
  s.set(Value("开仓次数"), Value(opens));
  s.set(Value("平仓次数"), Value(closings));
  return s;
}

Table result_table(const List& result_rows, const Value& start) {
  std::vector<const Record*> rows;
  std::vector<Record> read;  // rows whose ctp_datetime was a text, with it read as a date-time
  read.reserve(result_rows.size());
  rows.reserve(result_rows.size());
  for (const Value& v : result_rows) {
    const Record& r = v.as_map();
    const Value* when = r.find(literal_key<"ctp_datetime">());
    // A fill on a quote whose ctp_datetime is an ISO text: the row takes the instant it names,
    // so that it sorts and compares with the day rows (date-times).
    if (when && when->is_str())
      if (std::optional<DateTime> at = parse_iso_datetime(when->as_str())) {
        read.push_back(r);
        read.back().set(literal_key<"ctp_datetime">(), Value(*at));
        rows.push_back(&read.back());
        continue;
      }
    rows.push_back(&r);
  }
  return in_period(result_columns(Table::from_records(rows)), start);
}

Record write_report(const List& result_rows, const BackTestStore& store, const ReportHooks& hooks,
                    const std::function<void(const std::string&)>& log) {
  auto say = [&log](const std::string& line) {
    if (log) log(now_str() + line);
  };
  // Only the opening row: nothing was filled or replayed, so there is nothing to report (and no
  // period to cut it to when the data set had no date-times).
  bool events = false;
  for (size_t r = 1; r < result_rows.size() && !events; ++r) {
    const Value* when = result_rows[r].as_map().find(literal_key<"ctp_datetime">());
    events = when && !when->is_none();
  }
  if (!events) {
    if (!result_rows.empty()) say(" -回测没有成交也没有行情结果行(数据集为空?),不生成结果报告\n");
    return Record{};
  }
  const Value start = store.start_datetime();
  if (start.is_none()) throw TypeError("the data object's start_datetime is None: the period of the report is unknown");
  auto table = std::make_shared<const Table>(result_table(result_rows, start));
  if (table->is_empty()) return Record{};
  const Value frame(table);
  Record summary = summarize(result_rows, *table, start, store.end_datetime());

  // The file first: what a hook does (fail, take long) cannot lose it.
  const std::string folder = store.result_file();
  const std::string path = result_path(folder);
  try {
    if (!folder.empty()) std::filesystem::create_directories(folder);
    table->write_csv(path);
  } catch (const std::exception& e) {
    if (log) log(books::snapshot_failure_line(path, e.what()));
  }

  if (hooks.risk_metrics) {
    try {
      summary.update(hooks.risk_metrics(frame));
    } catch (const std::exception& e) {
      say(std::string(" -回测风险指标计算出错,结果不含风险指标:") + e.what() + "\n");
    }
  }
  console_write_line("回测结果:\n" + repr(Value(summary)));
  if (!store.draw_line() && hooks.finish_backtest) {
    try {
      hooks.finish_backtest(frame);
    } catch (const std::exception& e) {
      say(std::string(" -回测收尾出错:") + e.what() + "\n");
    }
  }
  return summary;
}

}  // namespace fg
