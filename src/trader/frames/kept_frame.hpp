// One snapshot file's frame kept between snapshots: the frame twin in file order and the CSV line
// of each of its rows, patched by the rows that changed since the last snapshot.
//
// The frame and the file stay exactly what a rebuild from the whole book gives (columns in the
// order their keys first occur in the book, types inferred over all rows, the file's row order),
// while a snapshot reads, converts and renders only the rows whose marks were set. A change that
// alters the frame's columns or their types (a new key, a value of another kind, the last record
// with a key gone), or that uncovers a trade row the frame never held, starts the frame over from
// the whole book.
//
// Threads and locks: one snapshot thread owns the object. take() and take_whole() run with
// data_lock held and only copy records (their bodies are shared); apply() runs without it. The
// frame is one table, handed out as the twin (twin()): while nobody else holds it, apply() edits
// it at once; while the twin does, the edits wait for commit_in_place(), holding data_lock (the
// twin's readers copy it only under that lock), or for commit_copy(), which edits a copy.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/table.hpp"
#include "core/value.hpp"
#include "trader/common/change_marks.hpp"
#include "trader/frames/kept_text.hpp"

namespace fg {

// How a book's records become its file.
struct FrameRule {
  enum class Order : uint8_t {
    Book,             // book order (orders)
    DateAndId,        // OpenDate, then `id_column`, both read as integers (lots, combination rows)
    LastTradeByTime,  // the last record of each InstrumentID, Direction and TradeID, by the
                      // date-time of TradeDate and TradeTime (trades)
  };
  Order order = Order::Book;
  std::string id_column;      // DateAndId: "TradeID" or "ComTradeID"
  std::string group_column;   // the field whose text names a mark group ("InstrumentID"), or ""
  std::string left_out;       // a column the twin keeps and the file leaves out, or ""
};

class KeptFrame {
 public:
  explicit KeptFrame(FrameRule rule);

  // What one snapshot takes of the book under data_lock, in one hold or in steps.
  struct Taken {
    bool whole = false;                  // the whole book, in book order
    std::vector<Record::Entry> keyed;    // marked records of rows the frame holds
    std::vector<Record::Entry> rows;     // the book's records from position `from` on, in book order
    std::size_t from = 0;
    // A take in steps: what is still to be copied (again), and the rows of each group among
    // `rows` (filled in between the steps).
    bool started = false;
    std::unordered_map<std::string, std::size_t> keyed_at;  // key -> position in `keyed`
    std::vector<std::string> marked;                        // keys marked, looked up from `marked_at` on
    std::size_t marked_at = 0;
    // Sets of marked keys as the marks handed them over, moved into `marked` between the steps
    // (or at once by a step without a budget): a step holding the lock only takes them.
    std::vector<std::unordered_set<std::string>> unpacked_later;
    std::unordered_set<std::size_t> pending_rows;           // positions in `rows`
    std::unordered_map<std::string, std::vector<std::size_t>> groups;
    std::size_t grouped = 0;  // rows entered in `groups`
    std::size_t steps = 0;
    void clear() {
      whole = false;
      keyed.clear();
      rows.clear();
      from = 0;
      started = false;
      keyed_at.clear();
      marked.clear();
      marked_at = 0;
      unpacked_later.clear();
      pending_rows.clear();
      groups.clear();
      grouped = 0;
      steps = 0;
    }
    // After clear(): lets go of the room the lists kept.
    void release_room() {
      std::vector<Record::Entry>().swap(keyed);
      std::vector<Record::Entry>().swap(rows);
    }
  };

  // Holding data_lock, in one hold: the rows the marks name and the records appended to the book
  // since the last take (a book only grows at its end), or all of the book when the marks say
  // anything may have changed, when nothing is kept yet, or when the book lost a record.
  void take(const Record& book, ChangeMarks& marks, Taken& out);
  // Holding data_lock, in one hold: every row of the book.
  void take_whole(const Record& book, Taken& out);

  // The same take made in steps, each holding data_lock and copying at most `budget` records
  // (what a step copies is taken off `budget`, a marked key looked up counting as 16); between two steps the lock may be let go and the
  // book written, its writers marking what they write. Each step takes the marks set since the
  // last and copies again the records they name that an earlier step copied. It returns true
  // when everything is copied as the book is at that moment: the take is then a snapshot of that
  // moment, exactly as a take in one hold then. Called again after that, a step only follows
  // the new marks. `whole` starts a take of the whole book. A take already complete is left by
  // apply() or clear().
  bool take_step(const Record& book, ChangeMarks& marks, Taken& out, std::size_t& budget, bool whole = false);
  // Without data_lock, between two steps: enters the rows copied since in their groups (so a
  // step that finds a group marked copies its rows again without reading every record), and
  // lines up the marked keys the last step took.
  void between_steps(Taken& out) const;

  // Without data_lock: applies what was taken. False when the frame must start over: take the
  // whole book and apply again (a whole take always applies). Throws what building the frame
  // throws (TableError); the frame is then forgotten, so the next take is whole.
  bool apply(Taken& t);

  // The frame twin as a rebuild would give it (empty without columns for an empty book), once
  // the edits of the last apply() are made (see pending()).
  const Table& frame() const noexcept { return *table_; }
  bool empty() const noexcept { return table_->is_empty(); }
  // The frame to install as the twin (the same table, not a copy).
  std::shared_ptr<const Table> twin() const noexcept { return table_; }

  // Whether the last apply() left edits of the frame to make: it does when another holder shares
  // the frame (the book's twin, a reader's copy of it).
  bool pending() const noexcept { return !pending_.empty(); }
  // Holding data_lock, with `twin` the book's twin: makes the pending edits in the frame itself
  // when nobody but this object and `twin` holds it and the edits are cheap: they write or shift
  // at most `cells` cells (taken off it), and no column's cells move to bigger buffers or get
  // packed. False when they were left pending.
  bool commit_in_place(const Value& twin, std::size_t& cells);
  // Without data_lock: makes the pending edits in a copy of the frame that becomes the frame, or
  // in the frame itself when nobody else holds it. A holder of the old frame keeps it as it was.
  // The copy has room for a quarter more rows; a frame more than kSpareRatio times the size of
  // the patch keeps the old frame as a spare, and the next copy is that spare brought up to date
  // once nobody holds it. On a throw from either, the frame is let go of (as by a failed apply)
  // and the next take builds it whole.
  void commit_copy();
  // Cells the edits in place of one data_lock hold may write or shift, all frames together: a few
  // hundred microseconds at most (a cell written costs 30-100 ns, mostly cache misses).
  static constexpr std::size_t kInPlaceCells = 4096;
  static constexpr std::size_t kSpareRatio = 64;
  // A frame of this many rows gets its spare at the whole build.
  static constexpr std::size_t kSpareRows = std::size_t{1} << 18;
  // Another ratio than kSpareRatio (for tests).
  void set_spare_ratio(std::size_t ratio) noexcept { spare_ratio_ = ratio; }
  // Whether the file can be written: false when a column it holds is of nested values (the
  // CSV writer refuses those; write the frame through the table writer to get its error).
  bool file_writable() const noexcept;
  // The file: the header line, then the rows' lines in file order, a piece per chunk of rows
  // (views of the kept text, valid until the next apply).
  std::vector<std::string_view> file_pieces() const;
  // The frame without the left-out column (what the file holds).
  Table file_frame() const;

  // Whether anything is kept (false until the first whole take is applied, and after a failure).
  bool kept() const noexcept { return kept_; }
  // Snapshots applied from the whole book and by patching (for tests and benchmarks).
  std::size_t whole_builds() const noexcept { return whole_builds_; }
  std::size_t patches() const noexcept { return patches_; }
  // Patches whose edits waited for the twin: made in it under data_lock, or in a copy.
  std::size_t commits_in_place() const noexcept { return commits_in_place_; }
  std::size_t commits_copied() const noexcept { return commits_copied_; }
  std::size_t commits_from_spare() const noexcept { return commits_from_spare_; }  // of the copied

 private:
  // A row's place in the file: the two integer keys (a null sorts first), then book order.
  struct Place {
    // Laid out so that a place is 32 bytes (every row keeps one and the frame one per row).
    int64_t a = 0;
    int64_t b = 0;
    uint64_t seq = 0;
    bool has_a = false;
    bool has_b = false;
    friend bool operator<(const Place& x, const Place& y) noexcept {
      if (x.has_a != y.has_a) return !x.has_a;
      if (x.a != y.a) return x.a < y.a;
      if (x.has_b != y.has_b) return !x.has_b;
      if (x.b != y.b) return x.b < y.b;
      return x.seq < y.seq;
    }
    friend bool operator==(const Place& x, const Place& y) noexcept {
      return x.has_a == y.has_a && x.a == y.a && x.has_b == y.has_b && x.b == y.b && x.seq == y.seq;
    }
  };
  // The keys of a record, in order, shared by the records of one shape; `seqs` are the book
  // order numbers of the records of this shape, ascending (the columns' order follows the first
  // of each). A row keeps its number, and a row new to the frame gets the highest yet, so a
  // patch only appends here unless a row changes its shape.
  struct Shape {
    std::vector<std::string> keys;
    std::vector<uint64_t> seqs;
    std::size_t group_at = std::string::npos;  // position of the group column among `keys`
    void add(uint64_t seq);
    void remove(uint64_t seq);
  };
  struct RowEntry;
  using Group = std::vector<RowEntry*>;
  // Trades: the records of one lot by their order numbers, ascending, each with its book key (a
  // view of the key in rows_); most lots have one.
  using Lot = std::vector<std::pair<uint64_t, std::string_view>>;
  struct Row {
    uint64_t seq = 0;
    Shape* shape = nullptr;
    const std::vector<uint8_t>* kinds = nullptr;  // kind_bit of each value, by the shape's keys (kept once
                                                  // in kind_patterns_: most rows share a few)
    Group* group = nullptr;      // its mark group's rows, in groups_ (a node: stays put)
    uint32_t group_at = 0;       // place in the group's list
    bool shown = false;          // in the frame (a trade only when the last of its lot)
    Lot* lot = nullptr;          // trades: the records unique() keeps one of, in lots_ (a node: stays put)
    Place place;
  };
  // A row and its book key. The rows stay put (a deque only grows at its end) and are let go of
  // only when everything is reset, so groups, lots and changes point at them.
  struct RowEntry {
    std::string_view first;  // the key, in key_blocks_
    Row second;
  };
  static void lot_put(Lot& lot, uint64_t seq, std::string_view key);
  static void lot_erase(Lot& lot, uint64_t seq);

  void reset();
  void build_whole(Taken& t);
  void start_whole(const Record& book, Taken& out);
  void note_marks(ChangeMarks::Taken&& marks, Taken& out) const;
  void group_rows(Taken& out) const;
  static void unpack_marks(Taken& out);
  Shape* shape_of(const Record& r);
  const std::vector<uint8_t>* kinds_of(const Record& r);
  void count(const Row& row, int by);
  // The columns and types the rows kept give (a rebuild's), compared with the frame's.
  bool schema_holds() const;
  // The columns a row's place is read from, found once per frame: place_of() then reads row j.
  struct PlaceColumns {
    const Column* a = nullptr;  // DateAndId: OpenDate; LastTradeByTime: TradeDate
    const Column* b = nullptr;  // DateAndId: the id column; LastTradeByTime: TradeTime
  };
  PlaceColumns place_columns(const Table& t) const;
  // Place and lot of row j of a frame of the same columns.
  Place place_of(const PlaceColumns& cols, size_t j, uint64_t seq) const;
  std::string lot_of(const Table& t, size_t j) const;
  size_t position_of(const Place& p) const;

  // An edit of the frame, made at once or kept pending (row: of the frame of changed rows).
  using Edit = Table::RowEdit;
  // The cells the pending edits write or shift when those are at most `most` and the edits fit
  // the frame's room (see commit_in_place), else npos.
  std::size_t edit_cells(std::size_t most) const;
  void make_pending_here();  // in the frame itself
  void copy_pending();       // commit_copy() without its clean-up on a throw

  FrameRule rule_;
  bool kept_ = false;
  std::size_t whole_builds_ = 0, patches_ = 0, commits_in_place_ = 0, commits_copied_ = 0, commits_from_spare_ = 0;
  // The twin, rows in file order. Shared with the book's twin and its readers: edited only while
  // none of them can read it (see commit_in_place).
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  // The last patch's edits not made yet, and the changed rows they take their cells from.
  std::vector<Edit> pending_;
  Table pending_from_;
  // The frame before the last copy, and the edits made since with the rows they took their cells
  // from: made in turn, they make it the frame (see commit_copy). Stale: let go of at the next
  // call without data_lock.
  std::size_t spare_ratio_ = kSpareRatio;
  std::shared_ptr<Table> spare_;
  std::vector<std::pair<std::vector<Edit>, Table>> spare_log_;
  std::size_t spare_logged_ = 0;
  bool spare_stale_ = false;
  void drop_spare();
  std::vector<Place> places_;       // by frame row
  KeptText text_;                   // the line of each frame row, "\n" included
  std::string header_;
  size_t left_out_ = std::string::npos;  // column index in table_
  uint64_t next_seq_ = 0;
  size_t seen_ = 0;  // book entries taken so far, the last of them `last_key_`
  Value last_key_;
  // The rows by book key: the keys' texts in blocks that never move (a key costs its bytes, not
  // a string of its own), the rows in a deque, an index of views.
  std::deque<RowEntry> rows_;
  std::unordered_map<std::string_view, RowEntry*> row_at_;
  std::vector<std::unique_ptr<char[]>> key_blocks_;
  char* key_next_ = nullptr;
  std::size_t key_block_left_ = 0;
  // The row of a key, made (with seq 0 and nothing else set) when there is none yet.
  std::pair<RowEntry*, bool> row_of(std::string_view key);
  RowEntry* find_row(std::string_view key);
  std::unordered_map<std::string, std::unique_ptr<Shape>> shapes_;  // by joined keys
  std::unordered_map<std::string, std::array<uint32_t, kind_bits>> kinds_;  // by column: count of each kind
  std::set<std::vector<uint8_t>> kind_patterns_;
  std::vector<uint8_t> scratch_kinds_;
  // The shape and kinds pattern last found: the next record of a book most often has the same.
  Shape* last_shape_ = nullptr;
  const std::vector<uint8_t>* last_kinds_ = nullptr;
  std::string scratch_line_;
  // The rows of each group, in no order (a row leaving puts the last in its place).
  void join_group(RowEntry& e, const std::string& group);
  void leave_group(RowEntry& e);
  std::unordered_map<std::string, Group> groups_;
  std::unordered_map<std::string, Lot> lots_;  // trades: by the lot's key
};

}  // namespace fg
