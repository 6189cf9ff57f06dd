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
        comb_facts_.clear();
      } else {
        dirty_.emplace(id);
        facts_.erase(std::string(id));
        // A combination's facts read its legs' records.
        for (const std::string& c : comb_facts_) facts_.erase(c);
        comb_facts_.clear();
      }
      return;
    case MarkedBook::Positions:
      held_stale_ = true;  // a count may have moved: record_sums finds the held records again
      return;
    case MarkedBook::Combinations:
      // The engine reads these books by id at each quote (the record it revalues, the rows a
      // combination position is built from): no index of its own to bring up to date.
      return;
  }
}

void Positions::detail_changed(const std::string& instrument_id) { mark(MarkedBook::Details, instrument_id); }

void Positions::details_changed() { mark(MarkedBook::Details); }

std::vector<std::string> Positions::lot_keys(const std::string& id) {
  index_details();
  auto it = lots_by_id_.find(id);
  return it == lots_by_id_.end() ? std::vector<std::string>{} : it->second;
}

void Positions::index_details() {
  const auto& entries = books_.details.entries();
  // New lots are appended at the end of the book, so the index takes the entries past the last
  // one it saw. A book that lost lots (shorter, or another key where the last seen one stood), or
  // a marked instrument whose indexed lots are gone or moved to another instrument, is indexed
  // afresh.
  bool afresh = lots_stale_ || entries.size() < indexed_details_ ||
                (indexed_details_ > 0 && !(entries[indexed_details_ - 1].first == last_lot_key_));
  for (auto it = lots_touched_.begin(); !afresh && it != lots_touched_.end(); ++it) {
    auto found = lots_by_id_.find(*it);
    if (found == lots_by_id_.end()) continue;
    for (const std::string& key : found->second) {
      // A read: the const lookup never copies a book another holder shares, which would free
      // the entries read above under this loop.
      const Value* lot = std::as_const(books_.details).find(Value(key));
      if (!lot || books::plain(lot->as_map().at(kInstrumentID)) != *it) {
        afresh = true;
        break;
      }
    }
  }
  lots_touched_.clear();
  if (afresh) {
    lots_by_id_.clear();
    indexed_details_ = 0;
    lots_stale_ = false;
    all_dirty_ = true;
  }
  for (; indexed_details_ < entries.size(); ++indexed_details_) {
    const auto& [key, lot] = entries[indexed_details_];
    std::string id = books::plain(lot.as_map().at(kInstrumentID));
    lots_by_id_[id].push_back(key.as_str());
    dirty_.insert(std::move(id));
  }
  if (indexed_details_ > 0) last_lot_key_ = entries[indexed_details_ - 1].first;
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
  if (!books::is_combination(id)) return;
  for (const Value& leg : legs) {
    auto it = combos_by_leg_.find(leg.as_str());
    if (it != combos_by_leg_.end()) std::erase(it->second, id);
  }
}

}  // namespace fg
