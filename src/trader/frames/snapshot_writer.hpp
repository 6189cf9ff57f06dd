// The snapshot writer: on an "order" token it rebuilds the order frame twin and order.csv, on a
// "trade" token the trade, position-detail and combination-detail twins and their files.
//
// Threads and locks: run() is the worker body of the trader's snapshot thread. data_lock is held
// only to copy the books' rows (record copies share their bodies, so this is one pass of
// reference counts) and to install the new twins; the frames are built and the files written
// outside it. A kept frame is its twin: the rows a snapshot changed are written into it under
// the lock when no reader holds it and the edits are small (KeptFrame::commit_in_place), else
// into a copy made outside the lock that replaces it. Tokens that queue up while a rebuild runs, or within the spacing after one, are
// taken together: each file is rebuilt once, from the books as they are then. A twin is installed only when no other writer replaced
// it since the rows were taken (the response dispatcher rebuilds the same twins from newer books);
// files keep the order of their tickets (SnapshotFiles). A file is written through a temporary
// file renamed over it; a snapshot that cannot be built or written is logged and the worker goes
// on. An empty book leaves its file as it was and gets an empty twin.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "trader/common/change_marks.hpp"
#include "trader/frames/kept_frame.hpp"
#include "platform/channels/thread_chan.hpp"

namespace fg {

// The books the writer reads and the twins it replaces; all guarded by `lock` (data_lock). A book
// left null is never written (its tokens are taken and do nothing). A book
// given with its change marks is followed by parts (a kept frame patched by the marked rows and
// the records appended since); a book without them is rebuilt whole at every snapshot.
struct SnapshotBooks {
  std::recursive_mutex* lock = nullptr;
  const Record* orders = nullptr;
  Value* orders_frame = nullptr;
  const Record* trades = nullptr;
  Value* trades_frame = nullptr;
  const Record* details = nullptr;
  Value* details_frame = nullptr;
  const Record* combine_details = nullptr;
  Value* combine_frame = nullptr;
  ChangeMarks* order_marks = nullptr;
  ChangeMarks* trade_marks = nullptr;
  ChangeMarks* detail_marks = nullptr;  // groups: InstrumentID
  ChangeMarks* combine_marks = nullptr;
};

// How long one rebuild held data_lock: to take the rows (all the steps of the take together),
// to install the twins, and the longest single hold.
struct SnapshotHold {
  std::chrono::nanoseconds take{0}, install{0}, longest{0};
};

class SnapshotWriter {
 public:
  // `folder` is the trader's log folder; `log` writes a line to the daily log (printing it when
  // asked) and takes data_lock itself. `spacing` is the least time between two rebuilds of one
  // kind while tokens keep coming (none: a rebuild at every token taken); `cpu_share` the part of
  // one core the rebuilds may take while they are spaced (0: no bound).
  SnapshotWriter(SnapshotBooks books, std::string folder, std::function<void(const std::string&, bool)> log,
                 std::chrono::nanoseconds spacing = std::chrono::milliseconds(100), double cpu_share = 0.1);

  // Worker body: until the stop token. Tokens "order" and "trade" ask for their rebuild, any
  // other item is ignored. A kind rebuilt less than `spacing` ago (or less than the multiple of
  // the CPU time of its last rebuild that keeps both kinds within `cpu_share`, when that is
  // longer) waits for the rest of it and then serves every token that came meanwhile with one
  // rebuild: at most one rebuild of a file per spacing while tokens keep coming, and at most
  // `cpu_share` of a core for books of any size. A stop token is taken within 100 ms during
  // such a wait; the rebuilds asked for before it are then done at once, so the files end with
  // the books as they were at the stop. The twins follow the books with the same delay.
  void run(ThreadChan& in);

  // One rebuild each (what run() does for a token). Never throws: a failure is logged. Each sets
  // when run() may next rebuild its kind, so a rebuild made before run() (the first snapshot)
  // spaces the first one run() makes.
  SnapshotHold write_orders();
  SnapshotHold write_trades();

  // Rebuilds done so far (for tests and benchmarks).
  std::size_t order_rebuilds() const noexcept { return order_rebuilds_.load(); }
  std::size_t trade_rebuilds() const noexcept { return trade_rebuilds_.load(); }
  // The longest single data_lock hold of the rebuilds so far (for benchmarks).
  std::chrono::nanoseconds longest_hold() const noexcept { return std::chrono::nanoseconds(longest_hold_.load()); }
  // The kept frame of a book followed by parts: 0 orders, 1 trades, 2 lots, 3 combination rows
  // (read it from the snapshot thread, or after it ended).
  const KeptFrame& kept(int book) const noexcept { return kept_[book]; }
  // Other limits for the kept frames than KeptFrame::kInPlaceCells (per data_lock hold) and
  // kSpareRatio (for tests, before run()).
  void set_frame_limits(std::size_t in_place_cells, std::size_t spare_ratio) noexcept {
    in_place_cells_ = in_place_cells;
    for (KeptFrame& k : kept_) k.set_spare_ratio(spare_ratio);
  }

  std::string order_path() const;
  std::string trade_path() const;
  std::string detail_path() const;
  std::string combine_path() const;

 private:
  SnapshotBooks b_;
  std::string folder_;
  std::function<void(const std::string&, bool)> log_;
  std::chrono::nanoseconds spacing_;
  double cpu_share_;
  std::atomic<std::size_t> order_rebuilds_{0}, trade_rebuilds_{0};
  std::atomic<std::int64_t> longest_hold_{0};
  void note(const SnapshotHold& h);
  // When each kind (0 orders, 1 trades) may next be rebuilt while tokens keep coming: `spacing_`
  // after the start of its last rebuild, or 2 / `cpu_share_` times that rebuild's CPU time when
  // that is longer. Set by the rebuild itself, on the snapshot thread.
  std::chrono::steady_clock::time_point due_[2]{};
  void space(int kind, std::chrono::steady_clock::time_point start, std::chrono::nanoseconds cpu_at_start);
  // The rows taken of each book (orders, trades, lots, combination rows). Kept from one rebuild to
  // the next, so taking the rows under data_lock never waits for fresh memory to be mapped.
  std::vector<Record::Entry> buffers_[4];
  // The frames of the books followed by parts, and what a snapshot took of each.
  KeptFrame kept_[4];
  KeptFrame::Taken taken_[4];
  std::size_t in_place_cells_ = KeptFrame::kInPlaceCells;
};

}  // namespace fg
