// The lock-step replay of a back-test and the hand-over to its report.
#include "backtest/replay.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <time.h>
#include <utility>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/quote_layout.hpp"
#include "trader/common/console_writer.hpp"
#include "platform/records/record_kinds.hpp"

namespace fg {

namespace {

using Clock = std::chrono::steady_clock;

// The time the progress lines' flushes are spaced by, read at every step: the coarse monotonic
// clock where there is one (a read of the time the kernel last stamped, with no hardware timer
// read: a few milliseconds of grain, far below the flush's spacing), else the steady clock.
std::chrono::nanoseconds flush_clock() noexcept {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
#endif
  return Clock::now().time_since_epoch();
}

// The tag of the replay whose report this thread runs (none on every other thread).
thread_local const void* report_tag = nullptr;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The end of the run: the data object's hooks (the live chart closed, then the report) on a
// thread of their own, which holds all it uses. The report is part of the run, so the replay's
// worker (and with it close(), which joins that worker, and the interpreter's exit, which closes
// every gateway) waits for it whether or not a stop was asked: for the data object's own steps
// (file, metrics, chart) until they end; where the owner's code runs in them, for at most the
// report_wait_s setting, after which a hook still running (Python code that sleeps, a print to a
// pipe nobody reads) is logged and left. The thread lets go of what it holds before it says it is
// done, so nothing of it is left to drop once the waiter has moved on; when it is left, it reaches
// nothing of the trader.
Record report_in_turn(const ReplayDesk& d, const List& results) {
  struct Tail {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Record summary;
  };
  auto tail = std::make_shared<Tail>();
  const auto log = d.log ? d.log : [](const std::string&) {};
  std::thread([tail, results = results, store = d.store, hooks = d.hooks, log, tag = d.tag]() mutable {
    report_tag = tag;
    Record summary;
    try {
      if (hooks.close_chart) hooks.close_chart();
    } catch (const std::exception& e) {
      log(now_str() + " -回测图表收尾出错:" + e.what() + "\n");
    }
    try {
      summary = write_report(results, *store, hooks, log);
    } catch (const std::exception& e) {
      log(now_str() + " -回测结果报告出错:" + e.what() + "\n");
    }
    hooks = {};
    store.reset();
    results.clear();
    {
      std::lock_guard lk(tail->mu);
      tail->summary = std::move(summary);
      tail->done = true;
    }
    tail->cv.notify_all();
  }).detach();
  std::unique_lock lk(tail->mu);
  const auto bound = runtime_settings().duration(RuntimeSettings::ReportWait);
  if (!d.hooks.owner_code) {
    tail->cv.wait(lk, [&] { return tail->done; });
  } else if (!tail->cv.wait_for(lk, bound, [&] { return tail->done; })) {
    const double seconds = std::chrono::duration<double>(bound).count();
    log(now_str() + " -回测结果报告的数据对象调用已运行" + repr_float(seconds) + "秒仍未结束,不再等待\n");
    return {};
  }
  return tail->summary;
}

}  // namespace

std::vector<std::string> DroppedRows::lines() const {
  std::vector<std::string> out;
  for (const Tally& t : tallies_) {
    std::string line = " -回测数据丢弃:quote_dfs[" + std::to_string(t.source) + "]";
    if (!t.instrument.empty()) line += "(" + t.instrument + ")";
    line += "有" + std::to_string(t.count) + "行因" + t.field + "缺失或不是数值未回放,例如";
    for (size_t n = 0; n < t.samples.size(); ++n) line += (n ? "、" : "") + t.samples[n];
    line += t.count > t.samples.size() ? "等\n" : "\n";
    out.push_back(std::move(line));
  }
  return out;
}

void DroppedRows::note(size_t source, std::string_view field, size_t step, const Record& row) {
  Tally* t = nullptr;
  for (Tally& x : tallies_)
    if (x.source == source && x.field == field) t = &x;
  if (!t) {
    const Value* id = row.find(literal_key<"InstrumentID">());
    tallies_.push_back(Tally{source, std::string(field), id && id->is_str() ? id->as_str() : std::string(), 0, {}});
    t = &tallies_.back();
  }
  ++t->count;
  if (t->samples.size() < kDroppedSamples) {
    std::string sample = "第" + std::to_string(step + 1) + "步";
    if (const Value* when = row.find(literal_key<"datetime">()); when && !when->is_none()) {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "(" + a temporary string.
      sample += '(';
      sample += str(*when);
      sample += ')';
    }
    t->samples.push_back(std::move(sample));
  }
}

bool on_report_thread(const void* tag) noexcept { return tag && report_tag == tag; }

ReplayConsole stdout_console() {
  // The lines gather here and leave through the console writer at each flush: a reader of
  // standard output that stalls never holds up the replay (nor, through it, close()).
  auto pending = std::make_shared<std::string>();
  return ReplayConsole{[pending](std::string_view text) { pending->append(text); },
                       [pending] {
                         if (pending->empty()) return;
                         console_write(*pending);
                         pending->clear();
                       },
                       [](Clock::time_point deadline, std::stop_token stop) {
                         // In slices, so that a stop is seen between them.
                         constexpr std::chrono::milliseconds kSlice{20};
                         for (;;) {
                           if (console_flush(kSlice)) return true;
                           if (stop.stop_requested() || Clock::now() >= deadline) return false;
                         }
                       }};
}

std::string progress_figure(std::size_t n, std::size_t L) {
  // The rounded share times 100 in doubles shows noise (0.0085 * 100 is 0.8500000000000001): the
  // figure is taken as whole hundredths of a percent and divided once, so its shortest repr is the
  // two-decimal figure itself.
  const double hundredths = std::nearbyint(py_round(static_cast<double>(n) / static_cast<double>(L), 4) * 10000);
  return repr_float(hundredths / 100);
}

const std::string& ProgressLines::line(std::size_t n) {
  constexpr std::uint64_t kHalves = 20000;  // half units of the fourth decimal in 1
  constexpr std::uint64_t kMostSteps = std::uint64_t{1} << 38;
  std::uint64_t span = UINT64_MAX;
  if (L_ > 0 && L_ < kMostSteps && n % L_ * kHalves % L_ != 0) span = n * kHalves / L_;
  if (span == UINT64_MAX || span != span_) {
    line_ = "\r回测行情发送进度:" + progress_figure(n, L_) + "%\r";
    span_ = span;
  }
  return line_;
}

namespace {

// The end notice as the engine forwards the end marker.
Value end_notice() {
  return Value(Record{{literal_key<"backtestfinished">(), literal_key<"backtestfinished">()},
                      {literal_key<"return">(), Value(true)}});
}

// The rows of a replay fed to the engine one after the other, each once the owner is done with
// the one before. Lives where the replay started it and stays there (its cursor reads `rows`).
class Feeder {
 public:
  Feeder(ReplayDesk& d, std::stop_token stop)
      : d_(d),
        stop_(std::move(stop)),
        rows_(d.store->replay_rows()),
        at_(rows_.cursor()),
        quotes_(rows_.sources()),
        progress_(0) {
    const Value axis = d_.store->union_time();
    L_ = axis.is_table() ? axis.as_table()->height() : 0;
    progress_ = ProgressLines(L_);
    last_flush_ = flush_clock();
  }

  // The engine is done with every item fed so far (a row's notices out, the marker forwarded).
  bool engine_done(Clock::time_point deadline) {
    return d_.wait_engine ? d_.wait_engine(fed_, deadline, stop_) : d_.quote_queue->wait_empty(deadline, stop_);
  }
  bool requests_done(Clock::time_point deadline) { return !d_.wait_requests || d_.wait_requests(deadline, stop_); }

  // The owner's turn is over once the engine is done with the row before (its notices out), the
  // owner came back for its next quote notice (or, on a channel that cannot tell, took every one)
  // and its requests are answered; in that order, as the owner puts its requests before it comes
  // back. False only once stopped.
  bool owner_done(Clock::time_point deadline) {
    if (!engine_done(deadline)) return false;
    if (d_.owner_quotes && !d_.owner_quotes->wait_asked(deadline, stop_)) return false;
    return requests_done(deadline);
  }

  enum class Fed { Row, End, Stopped };
  // Feeds the next row the engine can take, once `ready` (the owner's turn over) is true: Row
  // then; End once every row is fed (nothing waited for); Stopped when `ready` was false. The row
  // is made while the owner still reacts to the one before (reading the data values nothing):
  // only its feeding waits for the owner.
  template <class Ready>
  Fed feed_next(const Ready& ready) {
    if (!more()) return Fed::End;
    // A stop asked while the owner came back (a failed channel of the owner's stops the run, and
    // the owner's next ask follows the failure): no row after it, or the rows a run ends on would
    // hang on which of the two the waits saw first.
    if (!ready() || stop_.stop_requested()) return Fed::Stopped;
    pending_ = false;
    ++fed_;
    last_fed_ = at_.source();
    Record& quote = quotes_[last_fed_];
    // The engine, which takes the row inside this put when it runs on this thread, need not look
    // at it again: it was checked above, and nobody writes it until the next row of its source.
    const QuoteCheckedScope checked(quote, true, true);
    d_.quote_queue->put(Value(quote));
    return Fed::Row;
  }

  // Makes the next row the engine can take, unless it is made already: false when no row is left.
  bool more() {
    while (!pending_) {
      if (!at_.next()) return false;
      show_until(at_.step());
      const std::size_t k = at_.source();
      Record& quote = quotes_[k];
      if (!rows_.fill(at_, quote)) continue;
      // A row the engine could not take is tallied here, not fed: one log line per source and
      // reason at the end instead of the whole row once per row.
      if (const std::string_view why = quote_defect(quote, true, true); !why.empty()) {
        dropped_.note(k, why, at_.step(), quote);
        continue;
      }
      pending_ = true;
    }
    return true;
  }

  // The steps' closing lines, once every row is fed.
  void close_lines(double t0) {
    show_until(rows_.steps());
    const double minutes = (wall_seconds() - t0) / 60;
    d_.console.write("回测行情发送完毕,数据总量:" + std::to_string(L_ * (rows_.steps() > 0 ? rows_.sources() : 0)) +
                     ",用时:" + repr_float(minutes) + "分钟\n");
    d_.console.flush();
    if (d_.log)
      for (const std::string& line : dropped_.lines()) d_.log(now_str() + line);
    if (rows_.steps() == 0 && d_.log)
      d_.log(now_str() + " -回测数据为空:没有可回放的行情(数据对象的data_dfs/quote_dfs无数据行),回测没有结果\n");
  }

  // The end marker, put on the trader's quote channel (the engine forwards it as the end notice).
  void feed_marker() {
    d_.quote_queue->put(Value(Record{{literal_key<"backtestfinished">(), literal_key<"backtestfinished">()}}));
    ++fed_;
    marker_fed_ = true;
  }
  bool marker_fed() const noexcept { return marker_fed_; }
  // The last row fed (none: nullptr).
  const Record* last_row() const { return last_fed_ == SIZE_MAX ? nullptr : &quotes_[last_fed_]; }

 private:
  // A step's progress line is written once the cursor has passed it.
  void show_until(std::size_t step) {
    for (; shown_ < step; ++shown_) {
      if (L_ == 0) continue;  // no figure to show without the axis' length
      d_.console.write(progress_.line(shown_ + 1));
      const auto now = flush_clock();
      if (now - last_flush_ >= kProgressFlush) {
        d_.console.flush();
        last_flush_ = now;
      }
    }
  }

  ReplayDesk& d_;
  std::stop_token stop_;
  const ReplayRows rows_;
  // The steps are walked with a cursor per source: a source without a row at a step (a blank row
  // of an aligned source) is not read there and waits for nothing.
  ReplayRows::Cursor at_;
  // Each source's row is written over the record of its previous row: once the engine has let
  // go of that one (at once when it runs on the feeding thread), nothing is allocated for a row.
  std::vector<Record> quotes_;
  std::size_t L_ = 0;
  ProgressLines progress_;
  std::size_t shown_ = 0;
  std::chrono::nanoseconds last_flush_{};
  DroppedRows dropped_;
  std::uint64_t fed_ = 0;  // items put on the trader's quote channel
  std::size_t last_fed_ = SIZE_MAX;  // the source of the last row fed: quotes_[last_fed_] holds it
  bool pending_ = false;  // the cursor's row is made and waits to be fed
  bool marker_fed_ = false;
};

// The replay's rows fed from inside the owner's asks: the owner's quote channel runs this step
// when a get of the owner's finds it empty, on the owner's thread. The owner came back for its
// next notice, so once the engine is done with the row before (its notices out, and none of them
// waiting for the owner) and the owner's requests are answered, the next row goes in, and its
// notices are on the owner's channel when the step returns. The replay's worker meanwhile sleeps
// until the rows run out, a step fails or a stop is asked.
class AskerSteps final : public ChanStep {
 public:
  AskerSteps(Feeder& feeder, const std::shared_ptr<OwnerChan>& owner, std::stop_token stop)
      : feeder_(feeder), owner_(owner), stop_(std::move(stop)) {}

  bool step() noexcept override {
    if (over_.load(std::memory_order_acquire)) return false;
    try {
      const auto forever = Clock::time_point::max();
      if (!feeder_.engine_done(forever)) return false;  // stopped
      // The row before's notices came after the owner looked (an engine of its own thread): the
      // owner takes them first.
      if (!owner_->empty()) return true;
      const Feeder::Fed fed = feeder_.feed_next([&] { return feeder_.requests_done(forever); });
      if (fed == Feeder::Fed::Stopped) return false;
      // The next row is made before the get returns, so the step that fed the last row knows
      // it: the replay's worker then takes over for the end at once, and its closing lines come
      // while the owner reacts to the last row, as on the worker's own road.
      if (fed == Feeder::Fed::End || !feeder_.more()) end(nullptr);
      return fed == Feeder::Fed::Row;
    } catch (...) {
      end(std::current_exception());
      return false;
    }
  }

  // Waits until the rows ran out (true) or a stop was asked (false); rethrows what a step raised.
  bool wait(const std::stop_token& stop) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, stop, [&] { return over_.load(std::memory_order_relaxed); });
    if (failure_) std::rethrow_exception(failure_);
    return over_.load(std::memory_order_relaxed);
  }

 private:
  void end(std::exception_ptr failure) {
    {
      std::lock_guard lk(mu_);
      failure_ = std::move(failure);
      over_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  Feeder& feeder_;
  std::shared_ptr<OwnerChan> owner_;
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> over_{false};
  std::exception_ptr failure_;
};

}  // namespace

Record replay(ReplayDesk& d, std::stop_token stop) {
  const double t0 = wall_seconds();
  Feeder feeder(d, stop);
  // Stopped before the end notice went out: the owner's waiting get ends with it all the same.
  auto stopped = [&]() -> Record {
    if (d.owner_quotes && !feeder.marker_fed()) d.owner_quotes->put_unless_stopped(end_notice(), stop);
    return {};
  };
  // Cut short by a failed channel of the owner's: no more rows, but the end notice, the end row
  // and the report of the rows replayed.
  const auto cut_short = [&] { return d.failed && d.failed(); };
  bool cut = false;
  bool asked_road = false;
  if (d.owner_quotes && d.steps_in_asks && d.owner_quotes->tells_asks()) {
    // The owner's quote channel runs the rows' steps inside its gets (a thread channel): the
    // replay costs the owner's thread only, with no hand-off per row.
    auto steps = std::make_shared<AskerSteps>(feeder, d.owner_quotes, stop);
    if (d.owner_quotes->attach_step(steps)) {
      asked_road = true;
      bool over = false;
      {
        // Detached however the wait ends, before the feeder goes on here: a step running on the
        // owner's thread ends first.
        struct Detach {
          OwnerChan& chan;
          ~Detach() { chan.detach_step(); }
        } detach{*d.owner_quotes};
        over = steps->wait(stop);
      }
      if (!over && !(cut = cut_short())) return stopped();
    }
  }
  if (!asked_road)
    while (true) {
      const Feeder::Fed fed = feeder.feed_next([&] { return feeder.owner_done(Clock::time_point::max()); });
      if (fed == Feeder::Fed::Stopped && !(cut = cut_short())) return stopped();
      if (fed != Feeder::Fed::Row) break;
    }
  if (cut)
    d.console.flush();  // the steps' lines so far: the closing line would say every row went out
  else
    feeder.close_lines(t0);

  // Every row is replayed: from here on the report is part of the run, and a stop (close() as
  // the owner leaves) ends the waits below but not the report. The end notice goes out once the
  // owner's reaction to the last row is booked, after the console text queued so far: a reader
  // of the output sees it before anything the owner prints on the end notice.
  feeder.owner_done(Clock::time_point::max());
  if (d.console.drain) d.console.drain(Clock::now() + kConsoleDrainWait, stop);
  if (stop.stop_requested()) {
    if (cut) {
      if (d.end_orders) d.end_orders();
      try {
        stopped();
      } catch (const std::exception&) {
        // The owner's quote channel failed on the end notice too: the trader was told of the
        // failure and logged it; the report of the rows replayed is made all the same.
      }
    } else {
      stopped();
    }
  } else {
    if (d.end_orders) d.end_orders();
    feeder.feed_marker();
  }
  d.store->set_data_dfs({});
  // The report covers every row and every order: it starts once the engine has forwarded the
  // marker, the owner has taken it and the owner's requests are answered, each waited for a
  // bounded time should the owner or the engine not get there.
  if (!feeder.engine_done(Clock::now() + kEndMarkerWait) && !stop.stop_requested() && d.log)
    d.log(now_str() + " -回测行情结束标记未及转发,结果报告按现有记录生成\n");
  if (d.owner_quotes && !d.owner_quotes->wait_empty(Clock::now() + kEndMarkerWait, stop) &&
      !stop.stop_requested() && d.log)
    d.log(now_str() + " -回测行情结束通知未被取走,结果报告按现有记录生成\n");
  if (!feeder.requests_done(Clock::now() + kEndMarkerWait) && !stop.stop_requested() && d.log)
    d.log(now_str() + " -回测操作请求未及应答,结果报告按现有记录生成\n");
  if (d.end_row)
    if (const Record* last = feeder.last_row()) {
      try {
        d.end_row(*last);
      } catch (const std::exception& e) {
        if (d.log) d.log(now_str() + " -回测期末结果行出错:" + e.what() + "\n");
      }
    }
  const List results = d.result_rows ? d.result_rows() : List{};
  return report_in_turn(d, results);
}

}  // namespace fg
