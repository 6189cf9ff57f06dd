// The lock-step replay of a back-test and the hand-over to its report.
#include "backtest/replay.hpp"

#include <cstdio>
#include <utility>

#include "core/textforms.hpp"
#include "platform/records/record_kinds.hpp"

namespace fg {

namespace {

using Clock = std::chrono::steady_clock;

const Value kMarker = Value::key("backtestfinished");

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ReplayConsole stdout_console() {
  return ReplayConsole{[](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
                       [] { std::fflush(stdout); }};
}

std::string progress_figure(std::size_t n, std::size_t L) {
  return repr_float(py_round(static_cast<double>(n) / static_cast<double>(L), 4) * 100);
}

Record replay(ReplayDesk& d, std::stop_token stop) {
  BackTestStore& store = *d.store;
  const Value axis = store.union_time();
  const std::size_t L = axis.is_table() ? axis.as_table()->height() : 0;
  const double t0 = wall_seconds();
  const ReplayRows rows = store.replay_rows();
  const std::size_t steps = rows.steps();
  auto last_flush = Clock::now();
  auto wait_turn = [&] {
    // The owner's channel first, then the engine's: a row goes out only when the owner has taken
    // every quote notice so far and the engine the row before. False only once stopped.
    while (d.owner_quotes && !d.owner_quotes->wait_empty(Clock::time_point::max(), stop))
      if (stop.stop_requested()) return false;
    while (!d.quote_queue->wait_empty(Clock::time_point::max(), stop))
      if (stop.stop_requested()) return false;
    return true;
  };
  // Each source's row is written over the record of its previous row: once the engine has let go
  // of that one (at once when it runs on this thread), nothing is allocated for a row.
  std::vector<Record> quotes(rows.sources());
  // The steps are walked with a cursor per source: a source without a row at a step (a blank row
  // of an aligned source) is not read there and waits for nothing. A step's progress line is
  // written once the cursor has passed it.
  std::size_t shown = 0;
  auto show_until = [&](std::size_t step) {
    for (; shown < step; ++shown) {
      if (L == 0) continue;  // no figure to show without the axis' length
      d.console.write("\r回测行情发送进度:" + progress_figure(shown + 1, L) + "%\r");
      const auto now = Clock::now();
      if (now - last_flush >= kProgressFlush) {
        d.console.flush();
        last_flush = now;
      }
    }
  };
  for (ReplayRows::Cursor at = rows.cursor(); at.next();) {
    show_until(at.step());
    if (!wait_turn()) return {};
    Record& quote = quotes[at.source()];
    if (!rows.fill(at, quote)) continue;
    d.quote_queue->put(Value(quote));
  }
  show_until(steps);
  const double minutes = (wall_seconds() - t0) / 60;
  d.console.write("回测行情发送完毕,数据总量:" + std::to_string(L * (steps > 0 ? rows.sources() : 0)) + ",用时:" + repr_float(minutes) +
                  "分钟\n");
  d.console.flush();

  d.quote_queue->put(Value(Record{{kMarker, kMarker}}));
  store.set_data_dfs({});
  if (d.hooks.close_chart) d.hooks.close_chart();

  // The report covers every replayed row: it starts once the engine has forwarded the marker
  // (after the last row's day row), or after a bounded wait should the engine not get there.
  if (d.wait_end_forwarded && !d.wait_end_forwarded(Clock::now() + kEndMarkerWait, stop)) {
    if (stop.stop_requested()) return {};
    if (d.log) d.log(now_str() + " -回测行情结束标记未及转发,结果报告按现有记录生成\n");
  }
  if (stop.stop_requested()) return {};
  const List results = d.result_rows ? d.result_rows() : List{};
  return write_report(results, store, d.hooks, d.log ? d.log : [](const std::string&) {});
}

}  // namespace fg
