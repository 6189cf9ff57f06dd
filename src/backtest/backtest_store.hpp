// The back-test data object's contents, held in C++: instruments, starting capital, the per-
// instrument frames, the replay sources and their time axis, the period, the result folder, the
// chart switch and the equity points kept so far.
//
// `stratafold.backtest.BackTest` is a thin Python view over one store, so the back-test trader's
// construction, its look-ups, its fills and the replay read it on their own threads without the
// GIL. Every member takes the store's own mutex for a moment and nothing else: it is a leaf lock,
// never held while waiting for data_lock or the GIL, so any thread may call in, data_lock held or
// not. Reads hand out copies (records share their body until written; tables are immutable and
// shared), so a reader keeps a consistent value while a writer replaces the member.
//
// Frames are held as their columns (HeldFrame): a frame handed in through the Arrow C data
// interface is read in place but for its fixed-width cells, which are copied once (their producer
// may only borrow them), a Table's columns are shared, and only a column of a kind that cannot be
// read in place is converted, once (converted_bytes() counts both). No other copy of a frame is
// made: the replay builds each row in the quote layout straight from the columns. The quotes the
// engine reads (the replay's rows, first_row) carry the columns a frame lacks derived from those
// it holds (derived_columns.hpp), made when the replay starts; the rows read back (step,
// quote_sources) are the frames' own.
//
// Replay: step s is the s-th row of every source, sources in order; the replay ends with the
// shortest source. Sources are given as tables (a row per step), or aligned on the time axis of
// the data_dfs frames: the axis is the sorted non-null `datetime` values of all frames, each
// instant as often as the frame that holds it most often holds it (a feed stamped to the second
// repeats instants), and each frame gives one source whose row at step s is the frame's row at
// that step: its j-th row of an instant at that instant's j-th step, in the frame's order, so
// every row is replayed; else a blank row: every column of the frame null but `datetime`, which
// holds the step's instant, and `InstrumentID`, which holds "". A frame without rows (with or
// without columns) gives a source of blank rows only.
//
// An aligned source keeps only its own rows, each with its step: memory follows the frames'
// rows, never the axis times the number of sources. Blank rows are made when read; the replay
// steps through the sources with a cursor each and reads only the rows that are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backtest/frame_columns.hpp"
#include "core/table.hpp"
#include "core/value.hpp"

namespace fg {

// One replay source: a frame and, for an aligned source, the step of each row it has on the axis
// (in step order, one row per step at most) and the axis itself; without `present`, row s is
// step s.
struct ReplaySource {
  struct Present {
    int64_t step;
    int64_t row;
  };
  std::shared_ptr<const HeldFrame> frame;
  std::shared_ptr<const std::vector<Present>> present;   // null: the frame's rows are the steps
  std::shared_ptr<const std::vector<int64_t>> instants;  // the axis of an aligned source
  Record blank;  // an aligned source's blank row, `datetime` still to be set

  size_t steps() const noexcept;
  // The frame's row at step s (s < steps()), -1 for a blank row (a look-up in the rows present).
  int64_t row_at(size_t s) const noexcept;
  // The row of step s (s < steps()), as the source's row at that step reads in polars' to_dicts
  // of the source laid out on the axis: a frame without an InstrumentID column gets one (None
  // in its rows, "" in blank rows).
  Record row(size_t s) const;
};

// The replay's rows as quotes, built straight from the sources' columns: row s of source k as the
// blank quote record updated with that source's row (ReplaySource::row) of the source's frame with
// the columns it lacks derived (with_derived_columns), so with the blank
// quote's keys first and then the source's other columns in column order, and the same values.
// The key order of a source's rows is fixed, so each column's place in the quote is found once,
// when the rows are made, and every cell is then written by position: no key is looked up and no
// key is copied per row. Made over the sources held at that moment; they stay as they were for
// it, whatever the store is given later.
class ReplayRows {
 public:
  // The rows present, in replay order: step by step, and within a step the sources in order.
  // An aligned source's blank rows are passed over: a step costs only the sources that have a
  // row there (a heap of the sources' next steps, so log(sources) a row). A cursor reads the
  // ReplayRows it came from, which must outlive it and stay where it is.
  class Cursor {
   public:
    // Moves to the next row present; false once every row up to the last step has been passed.
    bool next();
    size_t step() const noexcept { return step_; }
    size_t source() const noexcept { return source_; }

   private:
    friend class ReplayRows;
    struct Next {
      size_t step, source;
      bool operator>(const Next& o) const noexcept {
        return step != o.step ? step > o.step : source > o.source;
      }
    };
    void push(size_t k);
    // By source: the rows whose fixed-width cells were read last (ReplayRows::Plan::blocked).
    struct Block {
      size_t first = 0, end = 0;     // the rows held, [first, end)
      std::vector<uint64_t> words;   // row after row, each blocked column's cell as a word
      std::vector<uint64_t> nulls;   // per row: bit j set where blocked column j is null
    };
    std::vector<Block> blocks_;
    const ReplayRows* rows_ = nullptr;
    std::vector<size_t> at_;   // by source: the place of its next row (a row of its table, or
                               // an entry of its rows present)
    std::vector<Next> heap_;   // min-heap on (step, source)
    size_t step_ = 0, source_ = 0;
    int64_t row_ = -1;
  };

  size_t sources() const noexcept { return plans_.size(); }
  // The row count of the shortest source; 0 without sources.
  size_t steps() const noexcept { return steps_; }
  Cursor cursor() const;
  // Writes row s of source k (s < steps(), k < sources()) into `quote`: in place when `quote`
  // holds a row of this source made here and shares its body with no one, else into a fresh
  // body. True when the row names an instrument (its InstrumentID is neither missing, None nor
  // the empty text).
  bool fill(size_t s, size_t k, Record& quote) const;
  // The same for the row a cursor stands on. The fixed-width columns (numbers, dates, date-times)
  // are read a block of kBlockRows rows at a time, column after column, into a row-major copy the
  // cursor holds per source (a few kilobytes), and each row is taken from there: a row then reads
  // a few cache lines of that copy instead of one line of every column, and each column is read
  // in short runs of neighbouring lines that the processor follows, instead of one line now and
  // then among the lines of every other source's columns.
  bool fill(Cursor& at, Record& quote) const;
  static constexpr size_t kBlockRows = 32;

 private:
  friend class BackTestStore;
  struct Plan {
    ReplaySource source;
    Record proto;               // the blank quote with the source's columns added
    std::vector<size_t> at;     // column -> its place in proto
    // The columns' readers, in column order, each with its column's place in proto: what a row's
    // fill reads of the source, in a few cache lines (FieldColumn::CellReader).
    std::vector<FieldColumn::CellReader> readers;
    // The readers of the fixed-width columns read by blocks (at most 64, in column order), with
    // their places and forms side by side, and those of every other column.
    struct Blocked {
      uint32_t place;
      FieldColumn::CellReader::Form form;
    };
    std::vector<size_t> blocked_readers;
    std::vector<Blocked> blocked;
    std::vector<size_t> direct;
    size_t id_at = 0;           // InstrumentID's place
    size_t time_at = 0;         // datetime's place (an aligned source has the column)
    bool id_column = false;     // whether the source has an InstrumentID column
  };
  static Plan plan_of(const ReplaySource& source);
  bool fill_row(size_t k, size_t s, int64_t r, Record& quote, Cursor::Block* block = nullptr) const;
  static void load_block(const Plan& p, Cursor::Block& b, size_t first, size_t height);
  static void ask_next_block(const Plan& p, const Cursor::Block& b, size_t row, size_t height);
  std::vector<Plan> plans_;
  size_t steps_ = 0;
};

using HeldFrames = std::vector<std::shared_ptr<const HeldFrame>>;

// Tables (a Value holding a Table each) held as frames over their columns; TypeError naming
// `member` and the place for a value that holds no table.
HeldFrames held_tables(const std::vector<Value>& tables, const char* member);

// The time axis of these frames (a table of one DateTime column `datetime`) and one aligned
// source per frame. KeyError when a frame with rows has no `datetime` column, TypeError when that
// column does not hold date-times.
struct AlignedFrames {
  std::shared_ptr<const Table> union_time;
  std::vector<ReplaySource> sources;
};
AlignedFrames align_on_time(const HeldFrames& frames);

// The replay sources held at one moment, read row by row (the Python face of quote_dfs): each
// row is made when it is read, from the source's own rows.
class SourceRows {
 public:
  size_t sources() const noexcept { return sources_ ? sources_->size() : 0; }
  const ReplaySource& source(size_t k) const { return sources_->at(k); }

 private:
  friend class BackTestStore;
  std::shared_ptr<const std::vector<ReplaySource>> sources_;
};

class BackTestStore {
 public:
  BackTestStore();

  // Instrument id -> its fields (a Record each, in the mapping's order); a copy.
  Record symbol_infos() const;
  void set_symbol_infos(Record infos);

  // The starting capital, as given (an int stays an int).
  Value balance() const;
  void set_balance(Value balance);

  // True while the object draws a live equity chart: every fill then keeps an equity point.
  bool draw_line() const;
  void set_draw_line(bool draw);

  // The per-instrument frames, in order, each as it was given (a Value holding a Table, or the
  // frame library's own object).
  std::vector<Value> data_dfs() const;
  // TypeError, the store unchanged, when an element holds no table; {} empties them (the
  // replay does so when it ends). The replay sources and the time axis stay as they are.
  void set_data_dfs(std::vector<Value> tables);
  // The same with frames already held (the binding's, read in place).
  void set_data_frames(HeldFrames frames);
  // The per-instrument frames as held (their columns).
  HeldFrames data_frames() const;
  // First row (as a Record) of the first non-empty data_dfs frame whose first row's InstrumentID
  // equals id, as a quote (the columns the frame lacks derived, as in the replay's rows); nullopt
  // when none matches (no frames included). KeyError when a non-empty frame's first row has no
  // InstrumentID.
  std::optional<Record> first_row(const std::string& id) const;

  // Replay sources given as tables (a Value holding a Table each), row s of each being step s.
  // TypeError, the store unchanged, when an element holds no table.
  void set_quote_sources(std::vector<Value> tables);
  void set_quote_frames(HeldFrames frames);
  // One aligned source per data_dfs frame (`sources`) and/or the time axis of the frames
  // (`union_time`), made from the frames held now (see the file comment); errors as
  // align_on_time, the store unchanged.
  void derive_replay(bool sources, bool union_time);
  // The sources held now, each read row by row on the axis (an aligned source's blank rows
  // included, made when read).
  SourceRows quote_sources() const;
  size_t source_count() const;
  // Number of replay steps: the row count of the shortest source; 0 without sources.
  size_t step_count() const;
  // Row s of every source, in source order (s < step_count(); std::out_of_range otherwise).
  std::vector<Record> step(size_t s) const;
  // The rows of the sources held now, as quotes (see ReplayRows).
  ReplayRows replay_rows() const;
  // Bytes of the columns of the frames held now (data_dfs and replay sources, each frame once)
  // that were converted because they could not be read in place.
  size_t converted_bytes() const;

  // The common time axis: a Table, or None when none is held.
  Value union_time() const;
  // TypeError when the value is neither a Table nor None.
  void set_union_time(Value table);

  // The evaluated period, as given (date-times, or None).
  Value start_datetime() const;
  Value end_datetime() const;
  void set_start_datetime(Value start);
  void set_end_datetime(Value end);

  // The folder that receives the result file; one holding a NUL is refused
  // (std::invalid_argument) and the folder kept.
  std::string result_file() const;
  void set_result_file(std::string folder);

  // The equity points kept so far (push_draw_data's keep), in order.
  void add_point(Record equity_point);
  std::vector<Record> points() const;

 private:
  using Frames = HeldFrames;
  using Sources = std::vector<ReplaySource>;

  mutable std::mutex mutex_;
  Record symbol_infos_;
  Value balance_;
  bool draw_line_ = false;
  std::shared_ptr<const Frames> data_dfs_;
  std::shared_ptr<const Sources> sources_;
  std::shared_ptr<const Table> union_time_;
  Value start_datetime_;
  Value end_datetime_;
  std::string result_file_;
  std::vector<Record> points_;
};

}  // namespace fg
