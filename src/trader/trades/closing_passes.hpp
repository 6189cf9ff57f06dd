// The close of position lots and combination rows by a closing fill: the dispatch by exchange
// and kind of close, and the four passes (single lots by first-open count, single lots by volume,
// combination rows, release of a broken combination's other leg).
//
// Free functions and one working-state class over records, run on the trade thread with
// data_lock held for the whole close. A close is computed in full on working copies of the lots
// and rows it touches and written to the books only when every pass has run, so a failure half
// way leaves the books as they were. The old values a pass scales from come from the selection
// lists' copies (taken before the first pass); the new values go into the working copies, which
// later passes of the same fill read as the live records.
//
// A lot or row whose live record, leg lot or instrument record is missing, or whose divisor is
// 0, is passed over before anything of it is written: it takes no volume, and one log line names
// it. Nothing here waits for the front: pass D reads margin rates through MarginRateFn, which the
// caller fills beforehand (close_rate_instruments lists what it may ask for).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/value.hpp"
#include "trader/positions/lot_facts.hpp"
#include "trader/positions/row_index.hpp"

namespace fg::trades {

// What the trade thread knows of a fill when it closes (the per-trade context).
struct CloseContext {
  const Record& trade;          // the booked trade (ExchangeID, InstrumentID, Direction, OffsetFlag,
                                // TradeType, Volume, Price)
  const Record& order;          // copy of the fill's order (InstrumentID)
  double volume_multiple;       // of the fill's own instrument; used for both legs
  std::string trading_day;      // the trader's TradingDay, not the trade's
  std::string trade_key;        // ex_trid, named in the log lines
};

// The six margin rates of an instrument (LongMarginRatioByMoney, ShortMarginRatioByMoney,
// LongMarginRatioByVolume, ShortMarginRatioByVolume, LongMarginRatio, ShortMarginRatio). Called
// with data_lock held: it must answer from what is at hand, never wait.
using MarginRateFn = std::function<Record(const std::string& instrument_id)>;

// The key of the leg lot (TradeType "4") of the other leg that the same combination fill opened
// beside the given leg lot, or nothing when it is not known. The rows that pair the two come only
// with a query's answer; the fills of the combination order pair them before it.
using LegPartnerFn = std::function<std::optional<std::string>(const Record& leg_lot)>;

// What a close did besides the books.
struct CloseOutcome {
  std::vector<std::string> symbols;        // instruments whose positions the fill touched, to
                                           // refresh and push, each once, in first-touched order
  std::vector<std::string> log_lines;      // " -成交处理跳过:..." lines (no time stamp)
  std::vector<std::string> changed_lots;   // detail-book keys written (new lots last)
  std::vector<std::string> changed_rows;   // combination-book keys written
  bool unrowed_legs = false;               // leg lots no known row holds were closed
};

// One entry of the release list that pass C fills for pass D: the consumed row, what it keeps,
// what it gave, and the keys of the other leg's rows that held volume when it was consumed.
struct ConsumedRow {
  std::string row_key;
  int64_t amount_left = 0;
  int64_t amount_closed = 0;
  std::vector<std::string> other_leg_rows;
};

// Working state of one close: copies of the touched lots and rows over the live books, the
// release list, and the outcome. Lookups see the working copy when there is one, else the book.
class CloseRun {
 public:
  // `reset` is what a lot figure the passes clear becomes (a leg lot's margins, a released
  // lot's profits on DCE and GFEX): 0.0, or the integer 0 of a host whose books keep it so.
  // `rows_index`: the combination book's index, built over `combos` as it stands (nullptr: the
  // book is walked).
  CloseRun(Record& details, Record& combos, const Record& instruments, const CloseContext& ctx,
           Value reset = Value(0.0), const books::RowIndex* rows_index = nullptr);

  const CloseContext& context() const { return ctx_; }
  const Record& instruments() const { return instruments_; }
  bool is_dce() const { return is_dce_; }    // DCE or GFEX
  bool is_czce() const { return is_czce_; }
  const Value& reset() const { return reset_; }

  // The working copy of a lot or row, made on first use; nullptr when the book has no such key.
  Record* lot(const std::string& key);
  Record* row(const std::string& key);
  // The current record without making a working copy.
  const Record* peek_lot(const std::string& key) const;
  const Record* peek_row(const std::string& key) const;
  // Adds a lot under a key the book does not hold.
  Record& add_lot(const std::string& key, Record lot);
  // Keys of the combination book that begin with `prefix` and whose current TotalAmt is
  // non-zero, in book order.
  std::vector<std::string> rows_with_prefix(const std::string& prefix) const;
  // The key of the other leg's lot (TradeType "4") of the combination a row of the book pairs
  // with the leg lot `leg_lot`, emptied rows included, or nothing when no row names that lot.
  std::optional<std::string> row_partner(const Record& leg_lot) const;

  std::vector<ConsumedRow>& consumed_rows() { return consumed_; }
  // A combination close (leg 1's fill, closing both legs) notes the unrowed leg lots it takes,
  // each once, in the order taken; their broken combinations are settled after every pass.
  bool combination_close() const { return combination_close_; }
  void set_combination_close() { combination_close_ = true; }
  void note_unrowed_leg(const std::string& key);
  const std::vector<std::string>& unrowed_legs_taken() const { return unrowed_taken_; }
  CloseOutcome& outcome() { return outcome_; }
  void add_symbol(const std::string& id);
  void skip(const std::string& key, const std::string& why);

  // Writes every working copy into its book (replaced in place; new lots appended in the order
  // they were made) and lists the written keys in the outcome.
  void commit();

 private:
  Record& details_;
  Record& combos_;
  const Record& instruments_;
  const CloseContext& ctx_;
  Value reset_;
  const books::RowIndex* rows_index_;
  bool is_dce_, is_czce_;
  std::unordered_map<std::string, Record> lots_, rows_;
  std::vector<std::string> lot_order_, row_order_, new_lots_;
  std::unordered_set<std::string> symbols_seen_;
  std::vector<ConsumedRow> consumed_;
  bool combination_close_ = false;
  std::vector<std::string> unrowed_taken_;
  CloseOutcome outcome_;
};

// Pass A: takes up to `counter` from the lots' `count_field` ("TimeFirstVolume" on DCE and GFEX,
// else "Volume"), oldest first; scales margins (off DCE and GFEX) and position profits, books the
// realised profit of futures. Runs only for SHFE, INE, DCE, CFFEX and GFEX; elsewhere it returns
// `counter` untouched. Returns what is left of the counter. On DCE and GFEX close_fill hands it
// the single lots that pass B then takes Volume from, and passes C and D move TimeFirstVolume
// with Volume, so every lot keeps its two counts equal.
int64_t pass_a(CloseRun& run, const List& lots, const std::string& count_field, int64_t counter);
// Pass B: takes up to `counter` from the single lots' Volume and scales their margins; on CZCE
// also the position profits and realised profit of futures. Returns what is left.
int64_t pass_b(CloseRun& run, const List& lots, int64_t counter);
// Pass C: takes up to `counter` from combination rows and their leg lots (TradeType "4") and
// appends one release entry per consumed row. With `skip_order_rows` on DCE and GFEX it passes
// over the rows of the order's own combination instrument. Returns what is left.
int64_t pass_c(CloseRun& run, const List& rows, int64_t counter, bool skip_order_rows);
// Pass D: for every release entry, moves the other leg's excess out of its leg lots into lots of
// TradeType "0" priced at the other leg's own margin rates, and shrinks those rows.
void pass_d(CloseRun& run, const MarginRateFn& rates);

// The lots indexed under an instrument id, kept in step with `details` (the positions
// component's lot index), or nullptr when it holds none.
using LotSeriesFn = std::function<const books::LotSeries*(const std::string& instrument_id)>;

// The whole close of one fill whose OffsetFlag is not "0": selection, passes by exchange and kind
// (plain, or leg 1 of a combination order; leg 2's fill changes nothing), then the write. The
// caller holds data_lock. A combination order id that does not split in two changes nothing and
// gives one log line. An exception (a record without a field a pass reads) leaves the books
// untouched.
//
// With `series`, the candidate lots of an instrument whose indexed lots are all regular are
// taken from its open lots of the wanted side, oldest first, only as far as the passes go: the
// same lots in the same order as the selection and ordering over the book give (which run for
// the other instruments, and for all without `series`). With `rows_index` (built over `combos`
// as it stands, usable) the rows are read through it: the same rows in the same order as the
// walks over the combination book give. `reset` as CloseRun's.
//
// A plain close that takes the leg lot of a combination no known row holds breaks that
// combination as the front does: with `partner`, the other leg's lot of the same fill releases
// as many lots into a lot of its own (TradeType "0") with its margin, as pass D releases a row's.
// A combination close that takes such leg lots releases, once both legs are taken, what the
// other leg's lot holds beyond the taken one (part of the fill came from one leg's single lots).
// A leg lot `partner` cannot pair (a lot of an earlier day, whose open fills the trader never
// saw) is paired through the rows the book keeps for it, emptied ones included.
CloseOutcome close_fill(Record& details, Record& combos, const Record& instruments, const CloseContext& ctx,
                        const MarginRateFn& rates, const LotSeriesFn& series = {},
                        const books::RowIndex* rows_index = nullptr, const Value& reset = Value(0.0),
                        const LegPartnerFn& partner = {});

// Every instrument whose margin rates pass D may read for this fill: both legs of each
// combination that has a row on the instruments the fill closes. Read with data_lock held; the
// caller then fetches those rates (waiting as needed) before it takes the lock for the close.
// With `rows_index` (as close_fill's) only the rows it lists are read.
std::vector<std::string> close_rate_instruments(const Record& combos, const Record& trade, const Record& order,
                                                const books::RowIndex* rows_index = nullptr);

}  // namespace fg::trades
