// The back-test trader: the one trader (TraderGateway) built under the back-test policy over a
// BackTestStore. This file is its host: it builds the gateway, seeds its books from the store
// (instruments, flat positions, the account, the first result row) and gives the policy's hooks
// their bodies (the seed, the quote snapshot from the store's first rows, the order entry, which
// is the simulated fill of order_fill.hpp over the trader's components).
//
// Threads and locks: create() runs on the caller's thread; the seed runs there before any worker
// exists. The quote snapshot runs on whichever thread asks for a quote (the dispatcher, an order
// entry, a strategy thread), inside get_quote's hold of data_lock; it reads the store (its own
// leaf lock). The result rows are kept by the result book (its own lock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backtest/backtest_store.hpp"
#include "backtest/order_fill.hpp"
#include "backtest/replay.hpp"
#include "backtest/report.hpp"
#include "backtest/result_book.hpp"
#include "core/value.hpp"
#include "frame/gateway_common.hpp"
#include "platform/channels/owner_chan.hpp"
#include "trader/common/trader_policy.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

struct BackTestTraderArgs {
  std::shared_ptr<BackTestStore> store;  // instruments, capital, frames (required)
  THOST_TE_RESUME_TYPE PrivateTopic = THOST_TERT_QUICK;
  THOST_TE_RESUME_TYPE PublicTopic = THOST_TERT_QUICK;
  std::shared_ptr<RateTable> FTDmaxsize;  // kept as given; null: a fresh default table
  std::shared_ptr<OwnerChan> Reqqueue;
  std::vector<std::pair<std::string, std::shared_ptr<OwnerChan>>> Notify;
  std::vector<std::shared_ptr<OwnerChan>> MarketDataqueue;
  std::shared_ptr<OwnerChan> Subscribequeue;
  std::shared_ptr<OwnerChan> quote_queue;  // null: no quote engine and no replay
  std::shared_ptr<OwnerChan> QVexception_queue;
  std::string s;         // last segment of the log and flow folders
  std::string flowfile;  // root of the folders; empty: the current folder
  std::optional<bool> ProductionMode = true;
  // The clock of the books and of the texts handed to the strategy; empty: the system clock.
  books::NowFn now;
  // Takes each equity point of a fill while the data object draws, after data_lock is released
  // (a Python override of push_draw_data); empty: the store keeps the point.
  std::function<void(const Record& point)> push_draw_data;
  // The data object's calls at the end of the replay (risk metrics, finishing step, closing
  // chart call); empty members are skipped.
  ReportHooks report;
  // How the query road reads and sends an item a host put in its own form, and how the process
  // ends after a refused authentication or login (TraderGatewayArgs, TraderPolicy::exit_process).
  std::function<Value(const Value&)> read_outer_item;
  std::function<std::function<int(std::int64_t)>(const Value&)> outer_item_send;
  std::function<void(int)> exit_process;
  // Where the replay's console lines go.
  ReplayConsole console = stdout_console();
};

class BackTestTrader {
 public:
  // Checks the data (data_checks.hpp: balance, instrument figures, data_dfs frames) and the
  // instrument table, builds the gateway, seeds it (its notices pushed), makes its folders
  // ("日志记录路径:" printed), starts its workers and sends the ready signal. Throws what the data
  // checks throw (naming the frame or instrument and the field), std::invalid_argument
  // (ValueError, naming the instrument and the field) for a plain instrument without
  // OpenRatioByMoney or OpenRatioByVolume, an option whose fields lack one of its cost fields
  // (FixedMargin first, then OpenRatioByMoney), a combination whose leg has no record (naming
  // both), or for a folder segment `s` that holds
  // a separator or ".." (all before anything is sent); TypeError when an instrument's fields are
  // no mapping; std::invalid_argument for a Notify that gives 'quote_queue' without
  // 'rtn_queue' (no notice would ever reach that channel); what the seed meets otherwise; FileError when a folder cannot be made (the seed's
  // notices are out by then). Nothing is left running after a failure.
  static std::unique_ptr<BackTestTrader> create(BackTestTraderArgs args);
  ~BackTestTrader();
  BackTestTrader(const BackTestTrader&) = delete;
  BackTestTrader& operator=(const BackTestTrader&) = delete;

  TraderGateway& gateway() noexcept { return *gateway_; }
  const TraderGateway& gateway() const noexcept { return *gateway_; }
  const std::shared_ptr<BackTestStore>& store() const noexcept { return store_; }
  // The data object's calls that the replay's end and its report make (write_report).
  const ReportHooks& report_hooks() const noexcept { return report_; }

  // `_result_data`: the result rows so far (a copy).
  List result_data() const { return results_.rows(); }

  // The quote snapshot of `id` when the cache has nothing usable: a blank Quote merged with the
  // first row of the instrument's frame (with price_decs, ins_class and AveragePrice) once that
  // row has been replayed (shown()), or a blank quote holding only the id when no frame starts
  // with it or the replay has not given it yet: a back-test shows no row before its time, so an
  // instrument (a spread too) has no quote until the replay has given its first row, and the
  // quote engine still finds that row new and sends its notice. get_quote (its caller, holding
  // data_lock) keeps it as the cache entry. It waits for nothing: it reads the instrument and
  // position books (data_lock, re-entrant) and the store (its leaf lock). KeyError for a matched
  // quote whose instrument record or one of its fields VolumeMultiple, PriceTick, OptionsType is
  // missing.
  Value quote_snapshot(const std::string& id);

  // Stops and joins every worker, and ends a replay running on a caller's thread; idempotent
  // (the destructor calls it). A report whose data-object hook is still running (Python code
  // that sleeps, a print to a pipe nobody reads) is not waited for: the replay logs that and
  // ends, and the report's own thread finishes without the trader (replay.hpp). Called on the
  // report's own thread (a hook of the data object that closes the trader), it asks every worker
  // to stop and returns at once: the worker that waits for the report could not be joined there;
  // so does the gateway's close() on one of the trader's own threads (an owner's channel put).
  // A later close() (the owner's, the interpreter's exit, the destructor) joins them.
  void close();

  // `backtest_quote` called by the owner: the replay and its report on the caller's thread
  // (which must hold no data_lock), returning the report's summary. The replay runs once per
  // trader: whoever starts it first runs it, and the replay worker, which starts with the trader,
  // is almost always first. Throws std::runtime_error, before anything is fed, while a replay
  // runs or once one has run, and for a trader without a quote channel (no quote engine would
  // take the rows).
  Record replay_here();

  // The summary of the finished replay's report (empty until then, or when it had no rows), and
  // a wait for the replay worker to finish its report: false at the deadline.
  Record summary() const;
  bool wait_report(std::chrono::steady_clock::time_point deadline) const;
  // A replay has begun and its report has not ended yet: the report's thread may still call the
  // data object's hooks (a close() made from inside one of them returns before it ends; a hook
  // that outlasted the report wait goes on, and the hooks after it run once it returns).
  bool report_running() const;

  // Why the replay has given `id` no price the fill could trade at: empty when the data set
  // holds a first row of it that has been replayed (shown()); else the refusal's reason in
  // brackets, telling an instrument the data set lacks from one whose first row the replay has
  // not given yet. The caller holds data_lock, or may take it (any thread).
  std::string unpriced(const std::string& id) const;

  // The quote engine's new trading day (TraderPolicy::new_trading_day): appends the day row
  // made from the account and the quote; returns the equity point's push when the data object
  // draws. Called with data_lock held by the engine, and without it for the end row (end_row).
  std::function<void()> day_row(const Record& quote, const Record& account, const std::string& day);

 private:
  BackTestTrader() = default;
  void seed();
  // The replay worker's body (TraderPolicy::replay): the replay, unless one has begun already.
  void run_replay(std::stop_token stop);
  // Takes the one turn of the replay: false when a replay has begun already.
  bool claim_replay();
  // The replay and its report once the turn is taken.
  Record replay_claimed(std::stop_token stop);
  // The quote engine is done with one more item of its channel (TraderPolicy::item_done); the
  // replay waits until it is done with the first n (ReplayDesk::wait_engine).
  void item_done();
  bool wait_items_done(std::uint64_t n, std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  // The end row: the account as the run ends, as a day row of the last row fed.
  void end_row(const Record& last);
  // A put onto a channel of the owner's raised (WatchedChan): the first such failure is logged
  // with its text (a Python error's traceback) and ends the run: the replay feeds no more rows,
  // puts the end notice on the owner's quote channel and makes the end row and the report. The
  // log line promises the report only where a replay is to make one (not in the construction,
  // which the error ends when it is raised on the constructing thread, nor without a quote
  // channel, nor once the report is made). Any
  // thread; takes no lock of the trader.
  void channel_failed(const std::string& text);
  // The end notice met a put that raised (WatchedChan): logs whether it went in by the channel's
  // standard put after all. Any thread; takes no lock of the trader.
  void end_notice_failed(bool delivered, const std::string& kind);

  // Whether the first row `row` of instrument `id` has been replayed, so it may be shown. With a
  // replay (a quote channel): once the quote engine has taken a quote of `id`, which it does
  // under data_lock in the same hold that caches the quote, so a snapshot never stands in the
  // cache before the engine has the row (the row's notice is never lost to an unchanged look),
  // and another instrument's row of the same instant fed before it shows nothing of it. An id
  // the owner unsubscribed
  // (only an id without an instrument record can be) is passed over by the engine and never
  // shown. Without a replay nothing moves the back-test on: it stands at the data's first
  // instant and shows the rows of that instant (a row without a date-time, or a data set without
  // an axis, counts as there). The caller holds data_lock, or may take it.
  bool shown(const std::string& id, const Record& row) const;

  std::function<void(const Record& point)> push_draw_data_;
  ReplayConsole console_;
  mutable std::mutex replay_mu_;
  mutable std::condition_variable_any replay_cv_;
  std::atomic<std::uint64_t> items_done_{0};
  std::atomic<int> items_waiters_{0};  // wait_items_done calls parked or about to park
  bool replay_begun_ = false;   // replay_mu_
  bool reported_ = false;       // replay_mu_
  std::stop_source caller_stop_;  // ends a replay on a caller's thread (close())
  std::stop_source run_stop_;     // replay_mu_: the running replay's, which channel_failed stops
  std::atomic<bool> channel_failed_{false};
  // create() has returned it. Until then a failure raised on builder_ (the thread in create(),
  // set before any worker starts, read-only after) leaves the constructor and nothing runs; one
  // raised on a worker (the quote engine puts once the login flag is set, which is before create()
  // returns) ends the run as any later one does, with its report.
  std::atomic<bool> built_{false};
  std::thread::id builder_;
  bool replays_ = false;            // it has a quote channel: a replay runs and makes the report
  bool ended_ = false;  // data_lock: the run has ended, no order is filled (FillDesk::ended)
  Record summary_;              // replay_mu_
  // Held by every copy of the report's hooks the replay handed on; expired once none is left.
  std::weak_ptr<void> hooks_in_use_;  // replay_mu_

  std::shared_ptr<BackTestStore> store_;
  ResultBook results_;
  ReportHooks report_;
  std::unique_ptr<TraderGateway> gateway_;
  std::unique_ptr<FillDesk> desk_;  // over the gateway's components; made before it starts
  // Every channel the trader puts onto for the owner (Notify, MarketDataqueue) is an unbounded
  // thread channel: the owner's asks may run the replay's steps (ReplayDesk::steps_in_asks).
  bool steps_in_asks_ = false;
};

}  // namespace fg
