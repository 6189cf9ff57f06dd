// The result report of a back-test run: the result table, its file, the summary and the hand-over
// to the data object's own finishing step.
//
// The report works on one copy of the result rows, taken by the caller under the mutual exclusion
// that guards the appends; rows appended later are not in it. It takes no lock of the trader and
// runs on the caller's thread.
#pragma once

#include <functional>
#include <string>

#include "backtest/backtest_store.hpp"
#include "core/table.hpp"
#include "core/value.hpp"

namespace fg {

// Calls on the data object that may run Python. The binding sets them from the data object; each
// is called without data_lock held and takes the GIL inside. An empty hook is skipped.
struct ReportHooks {
  // The data object's risk metrics of the result table (merged into the summary).
  std::function<Record(const Value& result_table)> risk_metrics;
  // The data object's finishing step; called once, after the file and the summary, when no live
  // chart is being drawn.
  std::function<void(const Value& result_table)> finish_backtest;
  // Closes the data object's live chart: push_draw_data with four none values.
  std::function<void()> close_chart;
  // Whether any of the calls above is the owner's own code (a subclass's override, say) rather
  // than the data object's built-in steps: only then is the wait for the report bounded.
  bool owner_code = false;
};

// The result table: the 18 columns of the rows (types inferred over all rows; a key a row lacks,
// or a column no row holds, gives nulls), the rows whose ctp_datetime is at or after `start`,
// sorted by it (stable). TypeError when `start` or a row's ctp_datetime is no date-time or date.
Table result_table(const List& result_rows, const Value& start);

// The ten summary entries, in order, from the whole list (its first and last rows) and the
// result table (not empty). The types are Python's: the equities as the rows hold them, the
// fees in the column's type, `胜率` the integer 0 without closes, the counts integers. The annual
// return is NaN for a period under one day or no opening equity; the means are the frame
// library's (same summation order, so the same bits).
Record summarize(const List& result_rows, const Table& table, const Value& start, const Value& end);

// Builds the report from `result_rows` (a copy of the result rows, in append order): the result
// table, `<result_file>/backtest_result.csv`, the summary with the risk metrics merged in, the
// summary printed (through the console writer), the finishing step. The file is written before
// any hook runs, so a hook that fails cannot lose it; a hook's failure is logged through `log`
// and the report goes on (the summary then without the risk metrics). Returns the summary; an
// empty record when the result table has no rows (then nothing is written, printed or called),
// logging why when the rows hold no event at all (an empty data set). The file goes through the
// one atomic replace (folder made when missing); a failed write is reported through `log` with
// the snapshot-failure line and the summary is still printed. TypeError when start_datetime is
// None while there are events. A text ctp_datetime in ISO form counts as the instant it names.
// Call it without data_lock: the hooks run Python.
Record write_report(const List& result_rows, const BackTestStore& store, const ReportHooks& hooks,
                    const std::function<void(const std::string&)>& log);

}  // namespace fg
