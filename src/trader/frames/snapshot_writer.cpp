// The snapshot writer: frame twins and CSV snapshots rebuilt from copies of the books' rows.
#include "trader/frames/snapshot_writer.hpp"

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/table.hpp"
#include "frame/gateway_common.hpp"
#include "trader/frames/snapshot_files.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/trades/trade_rules.hpp"

namespace fg {

namespace {

using Clock = std::chrono::steady_clock;

// One book rebuilt into its twin and its file.
struct Job {
  const Record* book;
  Value* twin;
  std::string path;
  Table (*build)(const Record&);
  // Taken under data_lock: the book's entries (copies of its keys and records that share their
  // bodies; no hashing, so the hold is one pass of reference counts), into the writer's buffer
  // for this book.
  std::vector<Record::Entry>* rows;
  bool file_without_trades_list = false;
  // A book followed by parts: its marks, its kept frame and what was taken of it.
  ChangeMarks* marks = nullptr;
  KeptFrame* kept = nullptr;
  KeptFrame::Taken* taken = nullptr;
  const Table* twin_at_take = nullptr;
  std::uint64_t ticket = 0;
  // Built outside it (a kept frame's is taken at the install: its edits may still be pending):
  std::shared_ptr<const Table> frame;
  bool built = false;
};

const Table* table_of(const Value& v) { return v.is_table() ? v.as_table().get() : nullptr; }

// Copies the book's entries. Each copy bumps a record body's reference count, a cache miss on a
// big book; the bodies a few entries ahead are fetched meanwhile so the misses overlap.
void take_entries(const Record& book, std::vector<Record::Entry>& out) {
  const auto& entries = book.entries();
  constexpr std::size_t kAhead = 16;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size() && entries[i + kAhead].second.is_map())
      entries[i + kAhead].second.as_map().prefetch();
    out.push_back(entries[i]);
  }
}

// A book of the taken entries, in book order (built outside the lock).
Record book_of(std::vector<Record::Entry>& rows) {
  Record r;
  r.reserve(rows.size());
  for (auto& [k, v] : rows) r.append_new(std::move(k), std::move(v));
  rows.clear();
  return r;
}

Table trade_frame(const Record& trades) { return books::trades_frame(trades, true); }

}  // namespace

SnapshotWriter::SnapshotWriter(SnapshotBooks books, std::string folder,
                               std::function<void(const std::string&, bool)> log, std::chrono::nanoseconds spacing,
                               double cpu_share)
    : b_(books),
      folder_(std::move(folder)),
      log_(std::move(log)),
      spacing_(spacing),
      cpu_share_(cpu_share),
      kept_{KeptFrame(FrameRule{FrameRule::Order::Book, "", "", "trades_list"}),
            KeptFrame(FrameRule{FrameRule::Order::LastTradeByTime, "", "", ""}),
            KeptFrame(FrameRule{FrameRule::Order::DateAndId, "TradeID", "InstrumentID", ""}),
            KeptFrame(FrameRule{FrameRule::Order::DateAndId, "ComTradeID", "", ""})} {}

std::string SnapshotWriter::order_path() const { return (std::filesystem::path(folder_) / "order.csv").string(); }
std::string SnapshotWriter::trade_path() const { return (std::filesystem::path(folder_) / "trade.csv").string(); }
std::string SnapshotWriter::detail_path() const {
  return (std::filesystem::path(folder_) / "positiondetailtrade.csv").string();
}
std::string SnapshotWriter::combine_path() const {
  return (std::filesystem::path(folder_) / "positioncombinetrade.csv").string();
}

namespace {

// Records a step of a take copies under data_lock: a hold of some tens of microseconds, so a
// fill or a quote waiting for the lock waits that long at most, whatever the size of the book.
constexpr std::size_t kRowsPerHold = 512;
// Pause between two steps: long enough for a thread woken by the release to take the lock.
constexpr auto kBetweenHolds = std::chrono::microseconds(20);

// Takes the rows of the jobs, in steps of data_lock holds (see KeptFrame::take_step). The last
// step completes every job in one hold, so the files are of one moment, as a take in one hold
// makes them; that hold also takes their tickets and twins. A book without marks is taken whole
// in that hold. Writers that keep marking what a take copied already would keep it going: after
// as many steps as the books asked for at first and 64 more, the rest is taken in one hold.
void take_rows(const std::vector<Job*>& jobs, std::recursive_mutex& lock, SnapshotHold& hold, bool whole) {
  for (Job* j : jobs)
    if (j->kept) j->taken->clear();
  std::size_t steps = 0, last_step = static_cast<std::size_t>(-1);
  for (;;) {
    bool done = true;
    {
      std::lock_guard lk(lock);
      const auto t0 = Clock::now();  // the hold, not the wait for it
      std::size_t budget = steps >= last_step ? static_cast<std::size_t>(-1) : kRowsPerHold;
      std::size_t rows = 0;
      for (Job* j : jobs) {
        rows += j->book->size();
        if (j->kept && !j->kept->take_step(*j->book, *j->marks, *j->taken, budget, whole)) done = false;
      }
      if (steps == 0) last_step = rows / kRowsPerHold + 64;
      if (done)
        for (Job* j : jobs) {
          if (!j->kept) take_entries(*j->book, *j->rows);
          if (j->kept || !j->rows->empty()) j->ticket = books::snapshot_files().ticket(j->path);
          j->twin_at_take = table_of(*j->twin);
        }
      const auto held = Clock::now() - t0;
      hold.take += held;
      hold.longest = std::max<std::chrono::nanoseconds>(hold.longest, held);
    }
    if (done) return;
    ++steps;
    for (Job* j : jobs)
      if (j->kept) j->kept->between_steps(*j->taken);
    std::this_thread::sleep_for(kBetweenHolds);
  }
}

// Takes the rows, builds, installs and writes each job in turn; returns the lock holds. The kept
// frames' edits made in place in the install's hold write or shift at most `in_place_cells`.
SnapshotHold rebuild(std::vector<Job>& jobs, std::recursive_mutex& lock,
                     const std::function<void(const std::string&, bool)>& log, std::size_t in_place_cells) {
  SnapshotHold hold;
  {
    std::vector<Job*> all;
    for (Job& j : jobs) all.push_back(&j);
    take_rows(all, lock, hold, false);
  }
  for (Job& j : jobs) {
    try {
      if (j.kept) {
        if (!j.kept->apply(*j.taken)) {
          // The columns changed: the frame starts over from the whole book.
          take_rows({&j}, lock, hold, true);
          j.kept->apply(*j.taken);
        }
      } else {
        j.frame = std::make_shared<const Table>(j.build(book_of(*j.rows)));
      }
      j.built = true;
    } catch (const std::exception& e) {
      log(books::snapshot_failure_line(j.path, e.what()), true);
    }
    if (j.kept) {
      // The copies go before the lock is taken again. A patch's room stays for the next; a whole
      // take's (the book's size, which the patches after it never fill) is let go.
      const bool whole = j.taken->whole;
      j.taken->clear();
      if (whole) j.taken->release_room();
    }
    j.rows->clear();
  }
  std::vector<Value> replaced;  // the old twins die after the lock, not under it
  // A kept frame's edits are made in the installed twin itself, under the lock, when no reader
  // holds it and they are cheap; else in a copy, outside the lock, installed after it.
  std::vector<Job*> copies;
  auto install = [&](Job& j) {
    if (j.kept) j.frame = j.kept->twin();
    if (table_of(*j.twin) == j.twin_at_take && table_of(*j.twin) != j.frame.get()) {  // else a newer twin is there
      replaced.push_back(std::move(*j.twin));
      *j.twin = Value(j.frame);
    }
    if (j.kept) j.frame.reset();  // the frame's holders: the writer and the twin
  };
  auto timed_install = [&](auto&& step) {
    std::lock_guard lk(lock);
    const auto t0 = Clock::now();
    step();
    const auto held = Clock::now() - t0;
    hold.install += held;
    hold.longest = std::max<std::chrono::nanoseconds>(hold.longest, held);
  };
  // A commit that throws leaves its job's twin and file as they were (the log says why, once
  // the lock is let go of); its frame starts over from the whole book at the next take.
  std::vector<std::string> failures;
  auto committed = [&](Job& j, auto&& commit) {
    try {
      return commit();
    } catch (const std::exception& e) {
      j.built = false;
      failures.push_back(books::snapshot_failure_line(j.path, e.what()));
      return false;
    }
  };
  timed_install([&] {
    std::size_t cells = in_place_cells;
    for (Job& j : jobs) {
      if (!j.built) continue;
      if (!j.kept || committed(j, [&] { return j.kept->commit_in_place(*j.twin, cells); }))
        install(j);
      else if (j.built)
        copies.push_back(&j);
    }
  });
  for (Job* j : copies) committed(*j, [&] { j->kept->commit_copy(); return true; });
  std::erase_if(copies, [](const Job* j) { return !j->built; });
  if (!copies.empty()) {
    timed_install([&] {
      for (Job* j : copies) install(*j);
    });
  }
  replaced.clear();
  for (const std::string& line : failures) log(line, true);
  for (Job& j : jobs) {
    if (!j.built || (j.kept ? j.kept->empty() : j.frame->is_empty())) continue;
    auto to_log = [&log](const std::string& line) { log(line, true); };
    if (j.kept && j.kept->file_writable()) {
      books::snapshot_files().write_text(j.path, j.ticket, j.kept->file_pieces(), to_log);
    } else {
      // The table writer refuses a column of nested values with the error the log shows.
      const Table& frame = j.kept ? j.kept->frame() : *j.frame;
      const Table file = j.file_without_trades_list ? frame.drop({"trades_list"}) : frame;
      books::snapshot_files().write(j.path, j.ticket, file, to_log);
    }
  }
  return hold;
}

}  // namespace

namespace {

// A job whose book comes with change marks follows it by parts.
void follow(Job& j, ChangeMarks* marks, KeptFrame& kept, KeptFrame::Taken& taken) {
  if (!marks) return;
  j.marks = marks;
  j.kept = &kept;
  j.taken = &taken;
}

}  // namespace

void SnapshotWriter::note(const SnapshotHold& h) {
  if (h.longest.count() > longest_hold_.load()) longest_hold_.store(h.longest.count());
}

namespace {

// CPU time of the calling thread, user and kernel (the kernel's part is most of writing a big
// file: copying it into the page cache, handing it to the disk, dropping the file it replaces).
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

void SnapshotWriter::space(int kind, Clock::time_point start, std::chrono::nanoseconds cpu_at_start) {
  // A writer given no spacing rebuilds at every token it takes.
  if (spacing_.count() <= 0) {
    due_[kind] = Clock::time_point{};
    return;
  }
  // Two kinds, each rebuilt at most once per 2 / share times its own CPU time, take `share`
  // between them. The CPU is all of this thread's from the start of the rebuild: the take, the
  // frame, the file and the twin the install lets go of; a whole build is counted too, so a big
  // book's first snapshot spaces the next one as far as it cost.
  const std::chrono::nanoseconds cpu = thread_cpu() - cpu_at_start;
  const double stretch = cpu_share_ > 0.0 ? 2.0 / cpu_share_ : 0.0;
  due_[kind] = start + std::max<std::chrono::nanoseconds>(
                           spacing_, std::chrono::nanoseconds(static_cast<std::int64_t>(stretch * static_cast<double>(cpu.count()))));
}

SnapshotHold SnapshotWriter::write_orders() {
  const auto start = Clock::now();
  const auto cpu = thread_cpu();
  std::vector<Job> jobs;
  jobs.push_back(Job{b_.orders, b_.orders_frame, order_path(), &books::orders_frame, &buffers_[0], true});
  follow(jobs.back(), b_.order_marks, kept_[0], taken_[0]);
  SnapshotHold h = rebuild(jobs, *b_.lock, log_, in_place_cells_);
  note(h);
  ++order_rebuilds_;
  space(0, start, cpu);
  return h;
}

SnapshotHold SnapshotWriter::write_trades() {
  const auto start = Clock::now();
  const auto cpu = thread_cpu();
  std::vector<Job> jobs;
  // A book not given is not written.
  if (b_.trades) {
    jobs.push_back(Job{b_.trades, b_.trades_frame, trade_path(), &trade_frame, &buffers_[1]});
    follow(jobs.back(), b_.trade_marks, kept_[1], taken_[1]);
  }
  if (b_.details) {
    jobs.push_back(Job{b_.details, b_.details_frame, detail_path(), &books::position_detail_frame, &buffers_[2]});
    follow(jobs.back(), b_.detail_marks, kept_[2], taken_[2]);
  }
  if (b_.combine_details) {
    jobs.push_back(
        Job{b_.combine_details, b_.combine_frame, combine_path(), &books::combine_detail_frame, &buffers_[3]});
    follow(jobs.back(), b_.combine_marks, kept_[3], taken_[3]);
  }
  SnapshotHold h = jobs.empty() ? SnapshotHold{} : rebuild(jobs, *b_.lock, log_, in_place_cells_);
  note(h);
  ++trade_rebuilds_;
  space(1, start, cpu);
  return h;
}

void SnapshotWriter::run(ThreadChan& in) {
  // A kind asked for again before its due time (see due_) waits, and every token that comes
  // meanwhile is served by the one rebuild that follows.
  bool orders = false, trades = false, orders_first = false, stop = false;
  auto note = [&](const Value& v) {
    if (is_exception_token(v)) {
      stop = true;
    } else if (v.is_str() && v.as_str() == "order") {
      if (!trades) orders_first = true;
      orders = true;
    } else if (v.is_str() && v.as_str() == "trade") {
      trades = true;
    }
  };
  auto rebuild_orders = [&] {
    write_orders();
    orders = false;
  };
  auto rebuild_trades = [&] {
    write_trades();
    trades = false;
  };
  Clock::time_point& next_orders = due_[0];
  Clock::time_point& next_trades = due_[1];
  for (;;) {
    if (!orders && !trades) {
      note(in.get());
    } else {
      Clock::time_point due = Clock::time_point::max();
      if (orders) due = std::min(due, next_orders);
      if (trades) due = std::min(due, next_trades);
      // The tokens wait in the channel meanwhile: taking each as it comes would wake this thread
      // for every fill. They are taken every 100 ms at most, so a stop token ends a long wait
      // that soon.
      const auto now = Clock::now();
      if (now < due) std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(100)));
    }
    // Every token already waiting is served by the same rebuild.
    while (!stop)
      if (std::optional<Value> more = in.try_get_for(std::chrono::nanoseconds(0)))
        note(*more);
      else
        break;
    const auto now = Clock::now();
    // The stop token ends the waiting: what was asked before it is written now.
    const bool do_orders = orders && (stop || now >= next_orders);
    const bool do_trades = trades && (stop || now >= next_trades);
    if (do_orders && (orders_first || !do_trades)) rebuild_orders();
    if (do_trades) rebuild_trades();
    if (do_orders && orders) rebuild_orders();
    if (!orders) orders_first = false;
    if (stop && !orders && !trades) return;
  }
}

}  // namespace fg
