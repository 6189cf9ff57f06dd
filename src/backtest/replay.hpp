// The lock-step replay of a back-test: the recorded quotes fed one row at a time into the trader's
// quote channel, each once the strategy has reacted to the one before; the progress and closing
// lines on the console; then the end-of-replay marker, the data object's frames emptied, the end
// row, its live chart closed and the result report.
//
// The pace: a row goes out only once the quote engine is done with the row before (its notices
// out), the owner has come back for its next quote notice and every request the owner put on its
// operation channel is answered. So an order decided on a quote is booked before the next row
// revalues anything, the notices taken with a quote hold that quote's figures, and the same data
// and strategy give the same result in every run, however busy the machine. The owner comes
// back when it asks its quote channel for a notice it does not hold (a get of any kind, or a look
// at an empty channel: thread_chan.hpp, the consumer's asks). A channel that cannot tell that
// (a Python object with get, a process channel) is waited on until it is empty, as the first
// replay did: the owner's reaction to a notice then runs beside the next row. The end marker goes
// out once the owner's reaction to the last row is booked and the console text queued so far is
// written out; the report reads the rows once the owner has taken the marker and its requests
// are answered, and the end row (the account as the run ends) is appended before it.
//
// Where the rows are fed: when the owner's quote channel tells its owner's asks (a thread
// channel), the replay hands it the step that feeds the next row (OwnerChan::attach_step), and the
// owner's get that finds the channel empty runs it on the owner's thread: once the engine is done
// with the row before and the owner's requests are answered, the next row goes into the trader's
// quote channel, the engine takes it inside that put (on the same thread, when the owner's
// channels are thread channels) and its notices are on the owner's channels when the get looks
// again. A back-test then runs on the owner's thread alone, with no hand-off per row; the replay
// worker sleeps until the rows run out or a stop is asked, then takes back the step and goes on
// with the end. On any other owner channel (or none) the worker feeds the rows itself, paced as
// above. A stop before the end notice went out puts the end notice straight on the owner's quote
// channel, so a get of the owner's that waits there ends.
//
// Threads and locks: replay() is the body of the replay worker `testquote`; it holds no lock of
// the trader while it waits or writes, reads the store (its own leaf lock) and never takes the
// GIL itself (nor does the step on the owner's thread: a binding runs it without the GIL). The console lines leave through the console writer, which never blocks. The chart's
// closing call and the report run on a thread of their own that holds what they use (the store,
// the hooks, a copy of the rows, the log). Once every row is replayed the report is part of the
// run: the replay waits for that thread whether or not `stop` is requested, until it ends, or,
// where the owner's code runs in the hooks (ReportHooks::owner_code), for at most the
// report_wait_s setting, so such a hook that takes longer (Python code, a print to a pipe nobody
// reads) holds up close() and the process's exit no longer than that; the thread then ends on
// its own. A close() called on that thread (a hook of the owner's) asks for the stop and
// returns (on_report_thread). Every wait of the replay proper is woken by what it waits for and
// ends once `stop` is requested. When the trader's quote channel and the owner's channels are
// thread channels, the quote engine runs inside the put, on the feeding thread: a row has been
// taken in and its notices are out when the put returns. The rows are built straight from the sources' columns (ReplayRows), each
// over its source's previous row, and walked with a cursor per source: a blank row of an aligned
// source is neither made nor waited for, so a step costs only the rows it has.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/backtest_store.hpp"
#include "backtest/report.hpp"
#include "core/value.hpp"
#include "platform/channels/owner_chan.hpp"

namespace fg {

// Where the console lines go. Each progress line is written whole as it is made; flush() is
// called at most once per kProgressFlush while the steps run, and once after the closing line.
// drain (may be empty) waits until what was flushed has reached the console: true then, false at
// the deadline or once `stop` is requested.
struct ReplayConsole {
  std::function<void(std::string_view text)> write;
  std::function<void()> flush;
  std::function<bool(std::chrono::steady_clock::time_point deadline, std::stop_token stop)> drain;
};
// Standard output through the console writer (console_writer.hpp): the lines written gather and
// leave at each flush, in order with the trader's other console text, never blocking.
ReplayConsole stdout_console();

inline constexpr std::chrono::milliseconds kProgressFlush{50};
// How long the end waits for the quote engine to forward the end marker, for the owner to take
// it and for the owner's requests to be answered, each, before the report goes on with the rows
// it has (an owner that does not read its quote channel any more must not hold the run).
inline constexpr std::chrono::seconds kEndMarkerWait{10};
// How long the end notice waits for the console text queued before it to be written out (a
// reader of standard output that stalls holds it no longer).
inline constexpr std::chrono::seconds kConsoleDrainWait{2};

struct ReplayDesk {
  std::shared_ptr<BackTestStore> store;
  // The trader's quote channel (the engine's input) and the owner's quote channel (null: the
  // owner gave none, and the replay is paced by the engine alone).
  std::shared_ptr<OwnerChan> quote_queue;
  std::shared_ptr<OwnerChan> owner_quotes;
  // Whether the owner's asks may run the rows' steps (see the top): only where nothing a step
  // does can wait for the owner's own thread, that is where every channel the trader puts onto
  // for the owner is an unbounded thread channel (a full bounded one, or a Python object the
  // engine's own thread waits on, would wait for the very thread that runs the step).
  bool steps_in_asks = false;
  // Waits until the quote engine is done with the first `n` items put on quote_queue (a row's
  // notices out, the marker forwarded): true then, false at the deadline or once `stop` is
  // requested. Empty: the replay waits for quote_queue to be empty instead.
  std::function<bool(std::uint64_t n, std::chrono::steady_clock::time_point deadline, std::stop_token stop)>
      wait_engine;
  // Waits until every request the owner put on its operation channel is answered (true), or the
  // deadline or `stop` (false); empty: nothing to wait for.
  std::function<bool(std::chrono::steady_clock::time_point deadline, std::stop_token stop)> wait_requests;
  // Appends the end row: the account as the run ends, as a day row made at `last`, the last row
  // fed. Empty: none.
  std::function<void(const Record& last)> end_row;
  // Whether a channel of the owner's failed (its put raised): once it is true and `stop` has
  // been requested, the run ends before its last row with the end notice, the end row and the
  // report of the rows so far. Empty: never.
  std::function<bool()> failed;
  // Called once the run has ended, before the end notice goes out (the last row replayed, or a
  // failed channel of the owner's), not after close(): from its return no order is filled, so
  // the report is what the run booked. Empty: nothing.
  std::function<void()> end_orders;
  // A copy of the result rows, taken under the exclusion that guards their appends.
  std::function<List()> result_rows;
  // Who runs the replay: the report's thread carries it (on_report_thread).
  const void* tag = nullptr;
  ReportHooks hooks;
  // Writes a log line (console and daily log). Outlives the trader: the report's thread may still
  // use it after close().
  std::function<void(const std::string&)> log;
  ReplayConsole console = stdout_console();
};

// The replayed rows the quote engine could not take (quote_defect: a field missing or no number),
// kept per source and reason: a count and the first kDroppedSamples steps, so a million bad rows
// make one log line, not a million whole rows.
inline constexpr std::size_t kDroppedSamples = 3;
class DroppedRows {
 public:
  // Row `step` (from 0) of source `source` (from 0) was not fed because of `field`.
  void note(std::size_t source, std::string_view field, std::size_t step, const Record& row);
  // One line per source and reason, in the order first met, without the time stamp:
  // " -回测数据丢弃:quote_dfs[k](id)有N行因<field>缺失或不是数值未回放,例如第s步(datetime)、...[等]\n"
  // (steps from 1; "等" when more rows were dropped than the samples show).
  std::vector<std::string> lines() const;

 private:
  struct Tally {
    std::size_t source;
    std::string field;
    std::string instrument;  // of the first row dropped
    std::size_t count;
    std::vector<std::string> samples;
  };
  std::vector<Tally> tallies_;
};

// The progress figure of step n of L, as its line shows it: n / L rounded half-even to four
// decimals on the exact double, as a percent with two decimals in Python's shortest repr (7/10:
// "70.0", 1/3: "33.33", 29/100: "29.0", 17/2000: "0.85"), free of the noise the product
// 0.29 * 100 would carry.
std::string progress_figure(std::size_t n, std::size_t L);

// The progress lines of a replay of L steps, "\r回测行情发送进度:" + progress_figure(n, L) + "%\r",
// asked for step after step: the figure is worked out again only where n / L may round to
// another value. Between two neighbouring multiples of half a unit of the fourth decimal no
// rounding boundary lies, and n / L stays more than 1 / (20000 L) from each, far beyond the
// double's error, so every n strictly inside one such span shows the same figure; an n on a
// multiple (a tie, or a figure met exactly) is worked out on its own. Past 2^38 steps every
// figure is worked out.
class ProgressLines {
 public:
  explicit ProgressLines(std::size_t L) : L_(L) {}
  // The line of step n (1 <= n <= L); valid until the next call.
  const std::string& line(std::size_t n);

 private:
  std::size_t L_;
  std::string line_;
  std::uint64_t span_ = UINT64_MAX;  // the span the line was made for (none at first)
};

// Whether the calling thread is the report's thread of the replay whose desk carries `tag`.
bool on_report_thread(const void* tag) noexcept;

// The replay, then the report (see the top of this file). Returns the report's summary (empty
// when the result table has no rows, when stopped before every row was replayed, or when the
// owner's code in the report outlasted report_wait_s). A run without any
// step says so in the log. A failing hook or report is logged, not raised. A row whose InstrumentID
// is missing, empty or None is not fed (nothing waits for it; a blank row of an aligned source is
// not read at all), nor is a row the engine could not take (tallied for the log). The
// progress line still counts every step of the axis and the closing line L times the number of
// sources. Without an owner quote channel the replay waits for the engine and the owner's
// requests alone. Stopped before the end notice went out, it puts the end notice on the owner's
// quote channel (without waiting for room) and returns an empty summary; stopped because a
// channel of the owner's failed (ReplayDesk::failed), it puts the end notice there too and goes
// on with the end row and the report of the rows replayed.
Record replay(ReplayDesk& desk, std::stop_token stop);

}  // namespace fg
