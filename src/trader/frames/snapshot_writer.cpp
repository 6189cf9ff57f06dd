// The snapshot writer: frame twins and CSV snapshots rebuilt from copies of the books' rows.
#include "trader/frames/snapshot_writer.hpp"

#include <filesystem>
#include <memory>
#include <optional>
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
  bool file_without_trades_list = false;
  // Taken under data_lock: the book's entries (copies of its keys and records that share their
  // bodies; no hashing, so the hold is one pass of reference counts).
  std::vector<Record::Entry> rows;
  const Table* twin_at_take = nullptr;
  std::uint64_t ticket = 0;
  // Built outside it:
  std::shared_ptr<const Table> frame;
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
                               std::function<void(const std::string&, bool)> log)
    : b_(books), folder_(std::move(folder)), log_(std::move(log)) {}

std::string SnapshotWriter::order_path() const { return (std::filesystem::path(folder_) / "order.csv").string(); }
std::string SnapshotWriter::trade_path() const { return (std::filesystem::path(folder_) / "trade.csv").string(); }
std::string SnapshotWriter::detail_path() const {
  return (std::filesystem::path(folder_) / "positiondetailtrade.csv").string();
}
std::string SnapshotWriter::combine_path() const {
  return (std::filesystem::path(folder_) / "positioncombinetrade.csv").string();
}

namespace {

// Takes the rows, builds, installs and writes each job in turn; returns the two lock holds.
SnapshotHold rebuild(std::vector<Job>& jobs, std::recursive_mutex& lock,
                     const std::function<void(const std::string&, bool)>& log) {
  SnapshotHold hold;
  {
    const auto t0 = Clock::now();
    std::lock_guard lk(lock);
    for (Job& j : jobs) {
      take_entries(*j.book, j.rows);
      j.twin_at_take = table_of(*j.twin);
      if (!j.rows.empty()) j.ticket = books::snapshot_files().ticket(j.path);
    }
    hold.take = Clock::now() - t0;
  }
  for (Job& j : jobs) {
    try {
      j.frame = std::make_shared<const Table>(j.build(book_of(j.rows)));
    } catch (const std::exception& e) {
      log(books::snapshot_failure_line(j.path, e.what()), true);
    }
    j.rows = {};  // the copies go before the lock is taken again
  }
  std::vector<Value> replaced;  // the old twins die after the lock, not under it
  {
    const auto t0 = Clock::now();
    std::lock_guard lk(lock);
    for (Job& j : jobs)
      if (j.frame && table_of(*j.twin) == j.twin_at_take) {  // else a newer twin is already there
        replaced.push_back(std::move(*j.twin));
        *j.twin = Value(j.frame);
      }
    hold.install = Clock::now() - t0;
  }
  replaced.clear();
  for (Job& j : jobs) {
    if (!j.frame || j.frame->is_empty()) continue;
    const Table file = j.file_without_trades_list ? j.frame->drop({"trades_list"}) : *j.frame;
    books::snapshot_files().write(j.path, j.ticket, file, [&log](const std::string& line) { log(line, true); });
  }
  return hold;
}

}  // namespace

SnapshotHold SnapshotWriter::write_orders() {
  std::vector<Job> jobs;
  jobs.push_back(Job{b_.orders, b_.orders_frame, order_path(), &books::orders_frame, true});
  SnapshotHold h = rebuild(jobs, *b_.lock, log_);
  ++order_rebuilds_;
  return h;
}

SnapshotHold SnapshotWriter::write_trades() {
  std::vector<Job> jobs;
  jobs.push_back(Job{b_.trades, b_.trades_frame, trade_path(), &trade_frame});
  jobs.push_back(Job{b_.details, b_.details_frame, detail_path(), &books::position_detail_frame});
  jobs.push_back(Job{b_.combine_details, b_.combine_frame, combine_path(), &books::combine_detail_frame});
  SnapshotHold h = rebuild(jobs, *b_.lock, log_);
  ++trade_rebuilds_;
  return h;
}

void SnapshotWriter::run(ThreadChan& in) {
  for (;;) {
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
    note(in.get());
    // Every token already waiting is served by the same rebuild.
    while (!stop)
      if (std::optional<Value> more = in.try_get_for(std::chrono::nanoseconds(0)))
        note(*more);
      else
        break;
    if (orders && orders_first) write_orders();
    if (trades) write_trades();
    if (orders && !orders_first) write_orders();
    if (stop) return;
  }
}

}  // namespace fg
