// The positions component's operations through which a fill changes the lot and combination
// books: a new lot stored once, and a close run over the live books with its writes taken up.
#include <unordered_set>
#include <utility>

#include "core/literal_key.hpp"
#include "trader/common/books.hpp"
#include "trader/common/instruments.hpp"
#include "trader/positions/lot_facts.hpp"
#include "trader/positions/position_record.hpp"
#include "trader/positions/spread_quote.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/positions/positions.hpp"

namespace fg {

namespace {

// A new futures lot valued at its instrument's cached quote, as the quote engine values the lots
// of a held instrument at each of its quotes (LastPrice inside the limits, else the
// pre-settlement price): its position record, built from the lots at that same price, and the
// account, which sums the lots' figures, then agree from the fill on. Left as it came without a
// quote (the engine values it at the first one), and for an option (valued at its quote apart).
// `open_only`: a lot closed out is left as the close wrote it.
void value_at_quote(Record& lot, const Record& instruments, const Record& quotes, const std::string& trading_day,
                    bool open_only = false) {
  const Value& id = lot.at(literal_key<"InstrumentID">());
  const Value* ins = instruments.find(id);
  const Value* quote = quotes.find(id);
  if (!ins || !ins->is_map() || !quote || !quote->is_map()) return;
  const Record& ir = ins->as_map();
  if (books::is_option_type(ir.at(literal_key<"OptionsType">()))) return;
  const Record& q = quote->as_map();
  const Value* last = q.find(literal_key<"LastPrice">());
  const Value* exchange = q.find(literal_key<"ExchangeID">());
  if (!last || !last->is_number() || !exchange) return;
  const double mark = books::lot_mark(q);
  const double vm = ir.at(literal_key<"VolumeMultiple">()).as_float();
  const double v = lot.at(books::lot_count_key(*exchange)).as_float();
  if (open_only && !(v > 0)) return;
  const double sign = books::signed_direction(lot.at(literal_key<"Direction">()));
  books::LotProfits figures;
  if (v > 0) {
    const double open = lot.at(literal_key<"OpenPrice">()).as_float();
    const bool today = books::plain(lot.at(literal_key<"OpenDate">())) == trading_day;
    const double settled = today ? open : lot.at(literal_key<"LastSettlementPrice">()).as_float();
    figures = books::lot_profits(mark, v, today, open, settled, vm, sign);
  }
  lot.set(literal_key<"PositionProfitByDate">(), Value(figures.by_date));
  lot.set(literal_key<"PositionProfitByTrade">(), Value(figures.by_trade));
}

}  // namespace

std::string Positions::add_lot(Record lot) {
  lot.at(Value("InstrumentID"));  // KeyError before anything is stored, as ever
  if (policy_of(ctx_).profit_source == ProfitSource::Lots)
    value_at_quote(lot, instruments_.instruments, books_.quotes, ctx_.trading_day());
  std::string key = books::store_new_lot(books_.details, std::move(lot));
  if (!key.empty()) {
    // Appended at the end of the book: the lot index takes it from there, with its facts, and
    // redoes its part of the account's sums alone.
    books_.detail_marks.changed(key);
  }
  return key;
}

void Positions::value_loaded_lot(const std::string& key) {
  if (policy_of(ctx_).profit_source != ProfitSource::Lots) return;
  Value* lot = books_.details.find(Value(key));
  if (!lot || !lot->is_map()) return;
  value_at_quote(lot->as_map(), instruments_.instruments, books_.quotes, ctx_.trading_day());
}

void Positions::value_lots_at_cached_quote(const std::unordered_set<std::string>& ids) {
  if (policy_of(ctx_).profit_source != ProfitSource::Lots || ids.empty()) return;
  // One walk of the lot book for every instrument named, not one per instrument.
  std::unordered_set<std::string> valued;
  for (size_t n = 0; n < std::as_const(books_.details).entries().size(); ++n) {
    Value& lot = books_.details.value_at(n);
    if (!lot.is_map()) continue;
    const Value& id = std::as_const(lot).as_map().at(literal_key<"InstrumentID">());
    if (!id.is_str() || !ids.contains(id.as_str())) continue;
    value_at_quote(lot.as_map(), instruments_.instruments, books_.quotes, ctx_.trading_day());
    books_.detail_marks.changed(std::as_const(books_.details).entries()[n].first.as_str());
    valued.insert(id.as_str());
  }
  for (const std::string& id : valued) mark(MarkedBook::Details, id);  // their parts of the account's sums redone
}

void Positions::close_on_books(const std::function<WrittenKeys(Record& lots, Record& rows, const SeriesOf& series,
                                                              const books::RowIndex* rows_index)>& close) {
  index_details();
  const SeriesOf series = [this](const std::string& id) -> const books::LotSeries* {
    auto it = lots_by_id_.find(id);
    return it == lots_by_id_.end() ? nullptr : &it->second;
  };
  const WrittenKeys written = close(books_.details, books_.combine_details, series, row_index());
  // The open lots a close wrote count at the cached quote, as the quote engine values them: a
  // DCE leg's lots a broken spread moves into a lot of their own come without profits, and an
  // account summed at another instrument's quote would miss them until the leg's next quote.
  if (policy_of(ctx_).profit_source == ProfitSource::Lots)
    for (const std::string& key : written.lots)
      if (Value* lot = books_.details.find(Value(key)); lot && lot->is_map())
        value_at_quote(lot->as_map(), instruments_.instruments, books_.quotes, ctx_.trading_day(), true);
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
