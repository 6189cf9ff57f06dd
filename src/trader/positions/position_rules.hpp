// Rules of the position books: the keys of details, summaries and combination legs, their frame
// twins, combination legs, margins of an instrument, the subscriptions and the follow-up queries
// of the position-detail answer during initialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/table.hpp"
#include "core/value.hpp"
#include "trader/common/books.hpp"

namespace fg::books {


// Key of a position-detail lot: InstrumentID, OpenDate, Direction, TradeID and the trade type,
// concatenated, where a TradeType of "#" or "" counts as "0". The one key every writer and reader
// of the detail book uses; the record itself keeps the TradeType the front sent.
std::string lot_key(const Record& detail);
// The same key from those five values (the key of a combination row's leg lot, say, from the
// row's fields and the leg lot's trade type).
std::string lot_key(const Value& instrument_id, const Value& open_date, const Value& direction,
                    const Value& trade_id, const Value& trade_type);
// Stores `lot` under its lot key unless the key is taken (a lot already there, loaded by a
// position-detail answer say, is never replaced). Returns the key when the lot was stored, an
// empty text otherwise. The caller holds data_lock, so the key test and the store are one step.
std::string store_new_lot(Record& details, Record lot);
// Key of a position summary: InstrumentID, PosiDirection, PositionDate.
std::string position_key(const Record& summary);
// Key of a combination-detail leg: ComTradeID, OpenDate, LegID, TradeID.
std::string combine_detail_key(const Record& leg);

// Frame twins. Details and combination details are sorted ascending by OpenDate read as an
// integer, then by TradeID (ComTradeID) with its blanks removed read as an integer; a value that
// does not read as an integer sorts as a null (first). Summaries keep the book's order.
Table position_detail_frame(const Record& details);
Table positions_frame(const Record& summaries);
Table combine_detail_frame(const Record& legs);
// The sort key of cell i of such a column (OpenDate: strip false; TradeID, ComTradeID: true), as
// the frames above sort by it; nullopt sorts as a null.
std::optional<int64_t> int_sort_key(const Column& c, size_t i, bool strip);

// margin_long, margin_short, exch_margin and margin of one instrument from its summaries.
struct PositionMargins {
  double margin_long = 0.0, margin_short = 0.0, exch_margin = 0.0;
};
PositionMargins position_margins(const Record& summaries, const std::string& instrument_id);

// The instruments of the summaries that the instrument book knows, each once, in book order.
List subscription_list(const Record& summaries, const Record& instruments);

// Follow-up queries of the position-detail answer during initialisation, in sending order: the
// three rate queries without instrument, the per-instrument rate and option-cost queries of
// closed lots, the option-cost and depth queries of held lots, and the account query last. Every
// record holds no_back True. Instruments missing from the instrument book get no query.
std::vector<std::pair<std::string, Record>> detail_followups(const Table& details, const Record& instruments);

}  // namespace fg::books
