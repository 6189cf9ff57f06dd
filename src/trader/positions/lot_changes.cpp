// The positions component's operations through which a fill changes the lot and combination
// books: a new lot stored once, and a close run over the live books with its writes taken up.
#include <unordered_set>
#include <utility>

#include "trader/common/books.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/positions.hpp"

namespace fg {

std::string Positions::add_lot(Record lot) {
  lot.at(Value("InstrumentID"));  // KeyError before anything is stored, as ever
  std::string key = books::store_new_lot(books_.details, std::move(lot));
  if (!key.empty()) {
    // Appended at the end of the book: the lot index takes it from there, with its facts, and
    // redoes its part of the account's sums alone.
    books_.detail_marks.changed(key);
  }
  return key;
}

void Positions::close_on_books(const std::function<WrittenKeys(Record& lots, Record& rows, const SeriesOf& series,
                                                              const books::RowIndex* rows_index)>& close) {
  index_details();
  const SeriesOf series = [this](const std::string& id) -> const books::LotSeries* {
    auto it = lots_by_id_.find(id);
    return it == lots_by_id_.end() ? nullptr : &it->second;
  };
  const WrittenKeys written = close(books_.details, books_.combine_details, series, row_index());
  // Lots written in place get their facts read again; lots appended are indexed from the end.
  for (const std::string& key : written.lots)
    if (const Value* lot = std::as_const(books_.details).find(Value(key))) lot_written(lot);
  for (const std::string& key : written.lots) books_.detail_marks.changed(key);
  for (const std::string& key : written.rows) books_.combine_marks.changed(key);
  // A close writes rows in place under their keys, with their instrument and combination as
  // they were: the row index stays, unless a written row now reads otherwise.
  for (const std::string& key : written.rows) {
    if (rows_stale_) break;
    auto at = rows_index_.by_key.find(key);
    const Value* rec = std::as_const(books_.combine_details).find(Value(key));
    if (at == rows_index_.by_key.end() || !rec || !books::row_still_indexed(rows_index_, at->second, *rec))
      rows_stale_ = true;
  }
}

void Positions::store_frozen(const Value& id, const Record& frozen) {
  std::lock_guard lk(*ctx_.lock);
  if (Value* stored = books_.positions.find(id))
    if (stored->is_map()) stored->as_map().update(frozen);
}

}  // namespace fg
