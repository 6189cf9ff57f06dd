// How the quote engine's indexes follow the change marks of the book writers: the lot index by
// instrument, the per-instrument account subtotals and the leg index of cached combinations.
#include <stdexcept>
#include <utility>

#include "trader/common/books.hpp"
#include "trader/common/combination_id.hpp"
#include "trader/common/marked_book.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/positions.hpp"

namespace fg {

namespace {

const Value kInstrumentID("InstrumentID");


}  // namespace

void Positions::mark(MarkedBook book, std::string_view id) {
  switch (book) {
    case MarkedBook::Details:
      if (id.empty()) {
        lots_stale_ = true;  // lots may have moved, gone or changed anywhere: index afresh
        all_dirty_ = true;
      } else {
        lots_touched_.emplace(id);
        dirty_.emplace(id);
      }
      return;
    case MarkedBook::Instruments:
      // A lot's subtotal reads its instrument's multiplier and option type; a lot left out of
      // the sums for want of a record counts once the record arrives.
      if (id.empty()) {
        all_dirty_ = true;
        facts_.clear();
        facts_by_text_.clear();
        comb_facts_.clear();
      } else {
        dirty_.emplace(id);
        facts_by_text_.clear();
        facts_.erase(std::string(id));
        // A combination's facts read its legs' records.
        for (const std::string& c : comb_facts_) facts_.erase(c);
        comb_facts_.clear();
      }
      return;
    case MarkedBook::Positions:
      held_stale_ = true;  // a count may have moved: record_sums finds the held records again
      // The record's margin is read again at the next get_pos_margin (its writer may write it
      // after marking, holding data_lock throughout).
      if (id.empty())
        margins_.all = true;
      else
        margins_.marked.emplace(id);
      return;
    case MarkedBook::Combinations:
      // The engine reads these books by id at each quote (the record it revalues, the rows a
      // combination position is built from). The row index of the closes is built afresh at its
      // next read: a merged row may name another instrument.
      rows_stale_ = true;
      return;
  }
}

const books::RowIndex* Positions::row_index() {
  if (rows_stale_ || !rows_index_.fits(books_.combine_details)) {
    rows_index_ = books::index_rows(books_.combine_details);
    rows_stale_ = false;
  }
  return rows_index_.usable() ? &rows_index_ : nullptr;
}

void Positions::detail_changed(const std::string& instrument_id) { mark(MarkedBook::Details, instrument_id); }

void Positions::details_changed() { mark(MarkedBook::Details); }

std::vector<std::string> Positions::lot_keys(const std::string& id) {
  index_details();
  std::vector<std::string> out;
  auto it = lots_by_id_.find(id);
  if (it == lots_by_id_.end()) return out;
  const auto& entries = std::as_const(books_.details).entries();
  out.reserve(it->second.positions.size());
  for (size_t pos : it->second.positions) out.push_back(entries[pos].first.as_str());
  return out;
}

void Positions::index_details() {
  // A read: the const entries never copy a book another holder shares.
  const auto& entries = std::as_const(books_.details).entries();
  // New lots are appended at the end of the book, so the index takes the entries past the last
  // one it saw. A book that lost lots (shorter, or another key where the last seen one stood), or
  // a marked instrument whose indexed lots are now another instrument's, is indexed afresh; the
  // marked instruments' lots are read again.
  bool afresh = lots_stale_ || entries.size() < indexed_details_ ||
                (indexed_details_ > 0 && !(entries[indexed_details_ - 1].first == last_lot_key_));
  for (auto it = lots_touched_.begin(); !afresh && it != lots_touched_.end(); ++it) {
    auto found = lots_by_id_.find(*it);
    if (found == lots_by_id_.end()) continue;
    LotSeries& series = found->second;
    // Read afresh: nothing counted or filed.
    series.irregular = 0;
    series.open_by_side.clear();
    series.dates.clear();
    series.date_keys.clear();
    for (size_t n = 0; n < series.positions.size(); ++n) {
      const Value& lot = entries[series.positions[n]].second;
      const Value* id = lot.is_map() ? lot.as_map().find(kInstrumentID) : nullptr;
      if (!id || books::plain(*id) != *it) {
        afresh = true;
        break;
      }
      books::put_lot(series, n, lot.as_map(), true);
    }
  }
  lots_touched_.clear();
  if (afresh) {
    lots_by_id_.clear();
    ++lots_generation_;  // the engine's kept series pointers are stale
    lot_at_.clear();
    indexed_details_ = 0;
    lots_stale_ = false;
    all_dirty_ = true;
  }
  const bool whole = indexed_details_ == 0 && !entries.empty();
  for (; indexed_details_ < entries.size(); ++indexed_details_) {
    const auto& [key, lot] = entries[indexed_details_];
    std::string id = books::plain(lot.as_map().at(kInstrumentID));
    LotSeries& series = lots_by_id_[id];
    if (series.positions.empty()) series.id = id;
    series.positions.push_back(indexed_details_);
    books::put_lot(series, series.facts.size(), lot.as_map());
    lot_at_.emplace_back(&series, series.positions.size() - 1);
    parts_written_.push_back(indexed_details_);
  }
  if (indexed_details_ > 0) last_lot_key_ = entries[indexed_details_ - 1].first;
  if (whole) {
    // Each instrument's position totals are summed here, over lots just read, as its plain
    // position record would sum them: the first fill of an instrument then adds its own lot
    // alone instead of walking all the lots the book held at the start.
    // A context without a clock of trading days leaves them to the first record.
    if (ctx_.trading_day) {
      const std::string day = ctx_.trading_day();
      for (const auto& [id, series] : lots_by_id_) books::keep_lot_totals(series, instruments_.instruments, day);
    }
  }
}

void Positions::lot_written(const Value* lot) {
  if (lots_stale_) return;  // indexed afresh at the next read
  const auto& entries = std::as_const(books_.details).entries();
  if (entries.empty()) return;
  // The record is the value of an entry of the book: its place follows from its address (and is
  // checked, so a record from elsewhere is never taken for a lot).
  const auto offset = reinterpret_cast<const char*>(lot) - reinterpret_cast<const char*>(&entries.front().second);
  const auto pos = static_cast<size_t>(offset / static_cast<std::ptrdiff_t>(sizeof(Record::Entry)));
  if (offset < 0 || pos >= entries.size() || &entries[pos].second != lot) {
    lots_stale_ = true;
    all_dirty_ = true;
    return;
  }
  if (pos >= indexed_details_) return;
  auto [series, n] = lot_at_[pos];
  const Value* id = lot->is_map() ? lot->as_map().find(kInstrumentID) : nullptr;
  const std::string& filed = series->id;
  if (!id || books::plain(*id) != filed) {
    lots_stale_ = true;  // moved to another instrument: index afresh
    all_dirty_ = true;
    return;
  }
  books::put_lot(*series, n, lot->as_map());
  parts_written_.push_back(pos);
}

void Positions::index_cached_combination(const std::string& id) {
  if (!books::is_combination(id)) return;
  try {
    auto [leg1, leg2] = books::two_legs(id);
    combos_by_leg_[leg1].push_back(id);
    if (leg2 != leg1) combos_by_leg_[leg2].push_back(id);
  } catch (const std::invalid_argument&) {
    // Not two legs: never refreshed from legs.
  }
}

void Positions::forget_cached_quote(const std::string& id, const List& legs) {
  // An option's value falls back to its lots' settlement price once its quote is gone.
  dirty_.insert(id);
  taken_quotes_.erase(id);
  if (auto known = facts_.find(id); known != facts_.end()) known->second.quote_taken = false;
  if (!books::is_combination(id)) return;
  for (const Value& leg : legs) {
    auto it = combos_by_leg_.find(leg.as_str());
    if (it != combos_by_leg_.end()) std::erase(it->second, id);
  }
}

}  // namespace fg
