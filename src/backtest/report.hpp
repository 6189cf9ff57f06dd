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
};

// Builds the report from `result_rows` (a copy of the result rows, in append order): the result
// table, the summary with the risk metrics merged in, `<result_file>/backtest_result.csv`, the
// summary printed, the finishing step. Returns the summary; an empty record when the result
// table has no rows (then nothing is written, printed or called). A failed write is reported
// through `log` and the summary is still printed.
Record write_report(const List& result_rows, const BackTestStore& store, const ReportHooks& hooks,
                    const std::function<void(const std::string&)>& log);

}  // namespace fg
