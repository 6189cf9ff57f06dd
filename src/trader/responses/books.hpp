// The trader's books as the response dispatcher keeps them: keys, merges, derived fields, frame
// twins and their CSV snapshots, the instrument cache, account figures, rate answers and depth
// snapshots. Free functions over records, so every writer of a book (the dispatcher, the order
// and trade consumers, the snapshot writer) uses the same rule, and the rules are tested without
// a trader. The caller holds the trader's data_lock where a book is shared.
//
// A book is a Record from its key (text) to its record (a map). An answer record becomes the
// book's record when its key is new; otherwise it is merged into the stored one key by key, so
// keys only the stored record has (merged rates, an order's trades_list) survive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/table.hpp"
#include "core/value.hpp"

namespace fg::books {

using SysClock = std::chrono::system_clock;
using NowFn = std::function<SysClock::time_point()>;

// Local calendar date of a time point (the process's time zone).
std::chrono::year_month_day local_date(SysClock::time_point tp);

// ------------------------------------------------------------------ generic

// Stores `rec` under `key` when the key is new (it appends), otherwise merges it into the stored
// record. Returns the book's record.
Record& store_or_merge(Record& book, const std::string& key, Record rec);

// The book's records, in book order, for building a frame.
std::vector<const Record*> book_records(const Record& book);

// Python's str() of a field value: a text as itself, a number in its plain form.
std::string plain(const Value& v);

// ------------------------------------------------------------------ instruments

// True for an OptionsType of "1", "2", 1 or 2 (a call or a put).
bool is_option_type(const Value& OptionsType);
// "CALL" for OptionsType "1" or 1, "PUT" for "2" or 2, else "COMB" for ProductClass "3", else
// "FUTURE". Reads both keys (KeyError when one is missing).
std::string ins_class(const Record& instrument);

// Appends, in this order, expire_rest_days, pre_expire_days, last_day_pre_expire_month and
// ins_class, computed from ExpireDate against `today`. An ExpireDate that is empty, or not an
// eight-digit date, gives 0, 0 and "".
void add_derived_fields(Record& rsp, std::chrono::year_month_day today);

// The 16 columns the instrument cache reads as text, in their order.
const std::vector<std::string>& instrument_text_columns();
// null_values "null", types inferred from up to 100000 rows, the 16 text columns.
CsvReadOptions instrument_cache_read_options();
// Writes the frame as the cache file (header, nulls as empty fields; temporary file renamed).
void write_instrument_cache(const Table& frame, const std::string& path);

// Whether a cache file last written at `mtime` is stale at the time `now()` gives (read afresh
// for each test): a whole day old or more, or today's 18:00 or 06:00 mark passed since it was
// written. Marks of other days are not tested; a file from the future is fresh.
bool instrument_cache_stale(SysClock::time_point mtime, const NowFn& now);

enum class CacheLoad {
  Missing,   // no regular file: query the front
  Stale,     // too old: query the front
  Empty,     // a file without rows: query the front (the empty frame is kept)
  Loaded,    // instruments taken from the file: send the instruments notice
  Failed,    // unreadable or unusable: log `error`, query the front
};

struct CacheResult {
  CacheLoad status = CacheLoad::Missing;
  std::string error;  // the failure's message (Failed)
};

// The instrument load at settlement confirmation: tests the file at `path` and, when fresh,
// reads it into `frame` (a Table value) and stores every row into `book` under its InstrumentID
// (a later row of the same id replaces an earlier one). What was stored before a failure stays.
CacheResult load_instrument_cache(const std::string& path, Record& book, Value& frame, const NowFn& now);

// ------------------------------------------------------------------ positions

// Key of a position-detail lot: InstrumentID, OpenDate, Direction, TradeID and the trade type,
// concatenated, where a TradeType of "#" or "" counts as "0". The one key every writer and reader
// of the detail book uses; the record itself keeps the TradeType the front sent.
std::string lot_key(const Record& detail);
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

// The two leg ids of a combination id: its last blank-separated word split at "&" into exactly
// two parts. Throws std::invalid_argument otherwise.
std::pair<std::string, std::string> combination_legs(std::string_view comb_id);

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

// ------------------------------------------------------------------ orders and trades

// FrontID "_" SessionID "_" OrderRef, each in its plain text form, OrderRef as delivered.
std::string order_id_of(const Record& order);
// ExchangeID "_" OrderSysID "_" TradeID, as delivered (padding blanks included).
std::string trade_id_of(const Record& trade);
// A TradeType holding the NUL character becomes "0".
void normalise_trade_type(Record& trade);

// Copies of the trades of an order (same ExchangeID and OrderSysID, in trade-book order) when
// their volumes add up to the order's VolumeTraded (twice it for a combination), else empty.
List trades_of_order(const Record& order, const Record& trades);
// Average fill price of an order with these trades: sum(Volume * Price) / VolumeTraded, or for a
// combination (a "&" in instrument_id) leg 1's sum less leg 2's over VolumeTraded. None when the
// list is empty or VolumeTraded is 0.
Value trade_price(const Record& order, const std::string& instrument_id, const List& trades);
// Links an order to its trades: trades_list always (unless OrderStatus is "a"), trade_price when
// the list is not empty.
void link_order_trades(Record& order, const Record& trades);

// Frame twins: orders in book order (order.csv leaves trades_list out); trades sorted by the
// date-time of TradeDate and TradeTime (keep_last_of_lot: only the last record of each
// InstrumentID, Direction, TradeID first, as the snapshot writer does).
Table orders_frame(const Record& orders);
Table trades_frame(const Record& trades, bool keep_last_of_lot = false);
// The frame sorted ascending by date_col and time_col read together as "%Y%m%d %H:%M:%S"
// (stable). A value that does not read so throws TableError.
Table sort_by_datetime(const Table& t, const std::string& date_col = "TradeDate",
                       const std::string& time_col = "TradeTime");

// ------------------------------------------------------------------ account

// One account packet: static_balance = PreBalance + Deposit - Withdraw added to the record, the
// record merged into the account, local_timestamp set to `now_s` (seconds since the epoch).
// Returns the record as merged (the waited answer). Reads everything before it changes anything.
Record account_merge(Record& account, Record rsp, double now_s);
// The last packet's ratios: risk_ratio always; option_value, market_balance, market_risk_ratio
// when `last_rsp` holds OptionValue. A zero divisor gives 0.0, and so does an account that has no
// Balance or CurrMargin yet (nothing merged so far).
void account_ratios(Record& account, const Record* last_rsp);
// Floating profit of the open details (Volume > 0) valued at the quote's LastPrice when it lies
// strictly between the limit prices, else at the detail's SettlementPrice. Futures details get
// PositionProfitByTrade and PositionProfitByDate; options only add to the total. A detail whose
// instrument is not in the instrument book is left out. Computes everything before it writes.
double float_profit(Record& details, const Record& instruments, const Record& quotes,
                    const std::string& trading_day);

// ------------------------------------------------------------------ rates

enum class RateKind { Margin, Commission, OptionTradeCost, OptionCommission };
// The kind answered by this callback name.
std::optional<RateKind> rate_kind_of(std::string_view callback);
// The kind's rate keys, in order.
const std::vector<std::string>& rate_keys(RateKind k);
// Merges one rate packet into the instrument of its InstrumentID or, when no such instrument
// exists, into every instrument whose ProductID equals it. Returns how many were updated. Reads
// the packet's keys (and every candidate's ProductID) before changing anything.
size_t merge_rates(Record& instruments, const Record& rsp, RateKind k);
// The RateAnswer: the kind's keys with the last packet's values, or 0.0 for each.
Record rate_answer(RateKind k, const Record* last_rsp);

// ------------------------------------------------------------------ depth snapshots

// Decimals of a price tick: the characters after the first "." of its shortest round-trip text
// (0 for a text without "."): 0.2 -> 1, 0.01 -> 2, 1.0 -> 1, 1e-05 -> 0.
int64_t price_decs(double tick);
// Enriches a depth snapshot for its instrument: untraded prices as NaN, AveragePrice (Turnover /
// Volume / VolumeMultiple, without the multiplier on CZCE; NaN when Volume or Turnover is 0, or
// when the multiplier is 0), TradingDay, ActionDay (local date of `now`), price_decs, ins_class,
// and UpdateTime (local HH:MM:SS of `now`) when empty.
void enrich_depth(Record& quote, const Record& instrument, const std::string& trading_day,
                  SysClock::time_point now);

// ------------------------------------------------------------------ snapshot files

// Writes a frame to its CSV file (header, nulls as empty fields) through a temporary file that is
// renamed over it. Snapshots of one file are written in the order their tickets were drawn: a
// snapshot older than the one already on disk is dropped (the newer file holds more). On a
// failure `log` gets the line to write and the call returns false; nothing is thrown.
class SnapshotFiles {
 public:
  // Draws the order of a snapshot of `path` (call it where the frame is built, under data_lock).
  uint64_t ticket(const std::string& path);
  // Writes the snapshot of `ticket` unless a later one of the same path is already written.
  bool write(const std::string& path, uint64_t ticket, const Table& t,
             const std::function<void(const std::string&)>& log);
  // ticket() and write() at once.
  bool write_now(const std::string& path, const Table& t, const std::function<void(const std::string&)>& log);
};
SnapshotFiles& snapshot_files();

// The log line of a snapshot that could not be written.
std::string snapshot_failure_line(const std::string& path, const std::string& why);

}  // namespace fg::books
