// The positions component: the position books (position records, summaries, details,
// combination details), the quote books of the quote engine, and the operations over them.
//
// Locking: books() hands out the books to a caller that holds data_lock (the response
// dispatcher); every operation takes the lock itself. Operations run on the operation
// dispatcher's thread or a caller's; run_quotes() is the body of the quote worker. Callers get
// snapshots (copies taken under data_lock), never the live records.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "platform/channels/owner_chan.hpp"
#include "trader/common/book_views.hpp"
#include "trader/common/change_marks.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instrument_book.hpp"
#include "trader/common/marked_book.hpp"
#include "trader/positions/login_picture.hpp"
#include "trader/positions/position_record.hpp"
#include "trader/positions/row_index.hpp"
#include "trader/positions/running_sums.hpp"

namespace fg {

class Accounting;
struct QuoteSteps;

struct PositionBooks {
  Record positions;         // InstrumentID -> PositionRecord        (Position)
  Record summaries;         // position summaries by position_key     (PositionDict)
  Value summaries_frame;    //                                        (PositionData)
  Record details;           // position-detail lots by lot_key        (PositionDetailDict)
  Value details_frame;      //                                        (PositionDetailData)
  Record combine_details;   // combination legs by combine_detail_key (PositionCombineDetailDict)
  Value combine_frame;      //                                        (PositionCombineDetailData)
  Record quotes;            // InstrumentID -> latest quote           (Quote)
  Record depth;             // InstrumentID -> depth snapshot         (DepthMarketData)
  std::unordered_set<std::string> unsubscribed;  // ids the owner unsubscribed (UnsubQuote)
  Record MiDdict;           // kept in PositionTest.json               (MiDdict)
  // Lots and combination rows changed since the snapshot writer looked: by key, or the lots of
  // an instrument by its InstrumentID (a group).
  ChangeMarks detail_marks, combine_marks;
  // The rows of a combination-rows answer still coming in, by request: an answer is merged
  // whole at its last record, so a close booked between two of its records never meets one leg's
  // rows as the answer has them beside the other leg's as they were.
  std::unordered_map<int64_t, std::vector<Record>> rows_arriving;
  // The trader's own check of its lots against the front's positions answers: the lots by side
  // an answer still coming in holds, by request; the lots answers asked again for an instrument
  // whose lots were found apart, one after the other, by instrument, and in all; the records of
  // every lots answer outside a login still coming in (the re-check's, a get_position_ctp's), by
  // request: merged whole at its last record, and only when it counts the fills the lots hold.
  std::unordered_map<int64_t, std::pair<std::int64_t, std::int64_t>> held_arriving;
  std::unordered_map<std::string, int> lot_rechecks;
  std::int64_t lot_rechecks_total = 0;
  std::unordered_map<int64_t, std::vector<Record>> recheck_arriving;
};

class Positions {
 public:
  // `accounting` gives the position builders their rates and frozen volumes, and owns the account
  // the quote engine revalues: the engine reads it through its const view and writes the new
  // figures through set_account_figures.
  Positions(ComponentContext ctx, const InstrumentBook& instruments, Accounting& accounting);

  // The books; the caller holds data_lock.
  PositionBooks& books() noexcept { return books_; }
  const PositionBooks& books() const noexcept { return books_; }
  // What a login's answers make of these books and which fills they hold (login_picture.hpp);
  // the caller holds data_lock.
  LoginPicture& login_picture() noexcept { return login_picture_; }
  const LoginPicture& login_picture() const noexcept { return login_picture_; }
  // The books the components below this one read; the caller holds data_lock.
  books::PositionBookView view() const noexcept {
    return {books_.combine_details, books_.quotes, books_.unsubscribed};
  }

  // A copy of the quote of `id` (KeyError when there is none); takes data_lock.
  Value quote(const Value& id) const;
  // Subscription requests of the owner: ids subscribed again leave the unsubscribed set;
  // unsubscribing drops the quotes of ids not held and returns those ids (in request order).
  void resubscribe(const List& ids);
  List unsubscribe(const List& ids);

  // Every writer of the detail, combination, position and instrument books tells what it
  // changed here, holding data_lock (marked_book.hpp): the records of `id` in `book`, or with an
  // empty id anything in it. The quote engine's indexes and per-instrument sums follow the marks
  // without walking the books per quote.
  void mark(MarkedBook book, std::string_view id = {});
  // The detail book's marks by their older names: a lot of `instrument_id` was added, changed or
  // removed; or any lot may have changed.
  void detail_changed(const std::string& instrument_id);
  void details_changed();

  // The keys of the lots of `id` in book order, from the engine's lot index (brought up to date
  // from the marks first). Caller holds data_lock.
  std::vector<std::string> lot_keys(const std::string& id);

  // The detail and combination books as other components read them; the caller holds data_lock.
  const Record& details() const noexcept { return books_.details; }
  const Record& combine_details() const noexcept { return books_.combine_details; }

  // A fill's lot changes (lot_changes.cpp): the one way another component, trade intake, writes
  // the detail and combination books. The caller holds data_lock; each operation marks what it
  // changed, so the quote engine's indexes and sums follow.
  //
  // Stores a fill's new lot once under its lot key (store_new_lot) and returns the key; empty
  // when a lot under that key was there already (nothing changes then).
  std::string add_lot(Record lot);
  // A lot the front's position-detail answer stored under `key`, valued at its instrument's
  // cached quote as a fill's lot is: the answer carries no profits, and a quote equal to the
  // cached one is never taken in to value it.
  void value_loaded_lot(const std::string& key);
  // The futures lots of the instruments `ids` valued at their cached quotes, the prices their
  // position records were just built at (the whole book's build): lots loaded before their quote
  // was cached count in the account as the records do. Under data_lock.
  void value_lots_at_cached_quote(const std::unordered_set<std::string>& ids);
  // A close run over the live lot and combination books: `close` gets them with the lot index's
  // series of an instrument id (nullptr when it holds no lot of that id), writes the books only
  // once it has succeeded, and returns the keys it wrote (lots changed or appended, rows); a
  // lot written in place gets its facts read again, appended ones are indexed from the end, a
  // row written in place is checked against the row index, and each written record is marked
  // for the snapshot writer, so a close costs what it touches. `rows_index` is the combination
  // book's index (row_index()), nullptr when the close must walk the book. The caller holds
  // data_lock.
  struct WrittenKeys {
    std::vector<std::string> lots, rows;
  };
  using SeriesOf = std::function<const books::LotSeries*(const std::string& instrument_id)>;
  void close_on_books(const std::function<WrittenKeys(Record& lots, Record& rows, const SeriesOf& series,
                                                      const books::RowIndex* rows_index)>& close);
  // The combination book's index, rebuilt first when a writer marked the book or it changed in
  // size or last key; nullptr when some row would be read otherwise by a walk (see
  // books::RowIndex). Caller holds data_lock; valid until the book is next written.
  const books::RowIndex* row_index();
  // Merges the frozen close volumes into the stored position record of `id`, when there is one
  // (order entry's checks). Takes data_lock.
  void store_frozen(const Value& id, const Record& frozen);

  // The lot book's account totals, from the per-instrument subtotals the marks keep current
  // (brought up to date first): no walk over the book. An open option lot is priced at its
  // quote's LastPrice when that lies within the quote's limits, else at its SettlementPrice.
  // close_profit: CloseProfitByDate of every futures lot, closed ones included.
  // position_profit: PositionProfitByDate of the open futures lots. float_profit:
  // PositionProfitByTrade of the open futures lots, plus the open option lots' gain at their
  // price over their OpenPrice. option_value: the open option lots' value at their price. Option
  // figures are signed by direction. Lots of an instrument without record are left out. Caller
  // holds data_lock.
  struct AccountTotals {
    double close_profit = 0.0, position_profit = 0.0, float_profit = 0.0, option_value = 0.0;
  };
  AccountTotals account_totals();
  // One instrument's part of those totals, as account_totals() adds it in (for tests). Caller
  // holds data_lock.
  AccountTotals instrument_totals(const std::string& id);

  // Stores or merges a quote into the quote cache from outside the engine (a depth answer),
  // keeping the engine's index of cached combinations by leg. Caller holds data_lock.
  void cache_quote(const std::string& id, Record quote);
  // Whether the cached quote of `id` is one the quote engine took (a quote of the market, a
  // replayed row), not a snapshot cache_quote stored since. Caller holds data_lock.
  bool quote_taken(const std::string& id) const;

  // Rows of a position-detail answer: each row's instrument is noted (caller holds data_lock);
  // at the last packet take_detail_instruments() gives each noted id once, in first-seen order,
  // and forgets them.
  void note_detail_row(const Value& instrument_id);
  List take_detail_instruments();

  // Operations. get_position: when the policy's own books hold the truth, the stored record of
  // the id (`ctp` not read), built once by build_position when the book has none (nothing is
  // subscribed; what the builder raises reaches the caller and nothing is stored), and with an
  // empty id the whole book as it is; otherwise the live rules (the record rebuilt from the lots
  // when `ctp` is set or the book has none).
  Value get_position(const Value& InstrumentID, const Value& block, const Value& ctp);
  Value get_position_ctp(const Value& InstrumentID);
  // What a fill's new lot of `id` reads its margin rates from (margin_rate_long/_short,
  // margin_volume_long/_short): get_position(id, true, None) as it stands; but where that would
  // build and store a record first (the front holds the truth, a plain id with its instrument
  // record and no stored record, every lot of it regular), only those four figures of such a
  // record, over the rates the builder would look up (which may wait: never call under
  // data_lock), failing where the build would. Nothing is built or stored then: the fill's own
  // get_position builds the record after the lot is in.
  Value lot_margin_rates(const Value& id);
  // The margin held by open positions: the sum of `margin` over the records get_position()
  // gives (it may rebuild them, with waiting rate queries); 0.0 when there are none.
  Value get_pos_margin();
  Value get_comb_position(const Value& CombInstrumentID, const Value& best_price, const Value& block);
  // The position builders (_get_position, _get__comb_position): a new record, stored nowhere.
  // KeyError when an instrument record they need is missing.
  Record build_position(const std::string& id, bool block);
  Record build_comb_position(const std::string& comb, bool best_price, bool block);
  Value get_symbol_info(const Value& InstrumentID, const Value& to_dicts);
  Value get_symbols_info(const Value& ProductID, const Value& ExchangeID, const Value& ProductClass,
                         const Value& OptionsType, const Value& min_expire_rest_days,
                         const Value& max_expire_rest_days);
  Value get_symbol_option(const Value& UnderlyingInstrID, const Value& OptionsType);
  Value get_option(const Value& underlying_price, const Value& price_level, const Value& group_option);
  Value spread_price(const Value& quote_leg1, const Value& quote_leg2);

  // Body of the quote worker: waits for the login (taking nothing, so quotes keep their order;
  // a stopping trader ends the wait), then takes quotes off `in` until the stop token. While the
  // trader is logged out again, the latest quote of each instrument is held and taken in after
  // the next login.
  void run_quotes(OwnerChan& in);
  // The same road with the engine on the thread that puts the quotes (quote_inlet.cpp): attaches
  // a taker to `chan`, so each put of a quote takes it in on the putting thread (the market-data
  // gateway's callback thread), and runs until the stop token. Quotes wait, and are held while
  // logged out again, as on the channel road. False, having done nothing, when the channel takes
  // no taker (bounded, or one attached already). The owner's channels the engine's notices go to
  // must not be `chan`.
  bool run_quotes_on_putter(ThreadChan& chan);
  // One item of the quote channel as the engine takes it (logged in); the notices leave after
  // data_lock is released, in order. Returns whether the quote was accepted.
  bool take_quote(Value item);

 private:
  void log_unsupported(const std::string& id);
  // Whether the builder can compute `id`: a plain id with its record, or a combination whose
  // two legs have records. Caller holds data_lock.
  bool buildable(const std::string& id) const;
  void prepare(const std::string& id, bool known, bool block);
  void store_position(const std::string& id, Record rec);
  // get_position when the trader's own books hold the truth.
  Value own_position(const Value& InstrumentID, const Value& block);
  // The rate look-ups and frozen volumes of the accounting component the builders reach. Each
  // takes data_lock itself and may wait for the front when `block` is true (a rate the instrument
  // record does not hold yet is queried), so none is called under data_lock.
  Record symbol_marginrate(const Value& id, bool block);
  Record symbol_commission(const Value& id, bool block);
  Record option_marginrate(const Value& id, const Value& input_price, bool block);
  Record option_commission(const Value& id, bool block);
  Record frozen_pos(const Value& id);
  Record margin_rates(const books::RatePlan& plan, bool block);
  Record fee_rates(const books::RatePlan& plan, bool block);
  // The rates a position record is built from; `key` names the frozen volumes. The look-ups may
  // wait for the front: never call under data_lock.
  struct PlanRates {
    Record margin, fees, frozen;
  };
  PlanRates plan_rates(const books::RatePlan& plan, const std::string& key, bool block);
  // The rates of the position record of `id` (may wait: never under data_lock).
  PlanRates position_rates(const std::string& id, bool block);
  // build_position's record from rates fetched already; the caller holds data_lock.
  Record build_locked(const std::string& id, const PlanRates& r);
  // The stored record of `id` written over with the figures of a rebuild, as merging the
  // rebuilt record would leave it (books::write_position_record); false, having written nothing,
  // when there is no stored record or it is of another shape. The caller holds data_lock and
  // marks the record.
  bool rewrite_stored(const std::string& id, const PlanRates& r);
  // The one road of both: the record of `id` written over *stored (whether it could be), or, with
  // no record given, built into `built`.
  bool position_into(const std::string& id, const PlanRates& r, Record* stored, Record& built);
  // Engine steps under data_lock; fills the notices to push after it and `enriched` with the
  // cached quote as this quote left it (for the market-data channels).
  // `steps`: the market-data gateway's steps of this quote (gateway_steps), or null.
  bool engine_locked(const Value& item, const std::string& id, const QuoteSteps* steps, std::vector<Value>& notices,
                     Value& enriched);
  // Notice records ({key: payload, 'return': True}) are written again once their consumers let
  // go of them: the notices sent last are kept (a few), and those nobody else holds any more
  // go, their payload dropped, to a pool the next notices of the same key are taken from.
  // reclaim_notices() runs before data_lock is taken, reused_notice() under it.
  void reclaim_notices();
  Value reused_notice(const Value& key, Value payload);
  // Pushes the position's notice when position_changed, then those of the combinations a leg's
  // quote revalued (combos_revalued_), then the account's when the revaluation changed one of
  // its figures.
  void revalue_account(std::vector<Value>& notices, const Value& id, bool position_changed);
  // Brings the lot index up to date with the detail book and the marks (book_marks.cpp).
  void index_details();
  // A lot written in place (its record found at `lot` in the detail book): its facts are read
  // again, and its instrument's subtotal is redone. A lot not indexed yet is left to
  // index_details. Caller holds data_lock.
  void lot_written(const Value* lot);
  // The leg index of cached combinations follows the quote cache: an id cached for the first
  // time, an id dropped from it (with the legs its text names).
  void index_cached_combination(const std::string& id);
  void forget_cached_quote(const std::string& id, const List& legs);
  // Step-7 sums of the account: each lot's part by its place in the detail book and the running
  // sums after it, redone where lots or an option's quote changed.
  using Sums = books::LotPart;
  Sums instrument_sums(const std::string& id) const;
  // The same over `series` with the instrument's figures given (the quote an option lot is
  // valued at, nullptr when none is cached).
  Sums lot_sums(const books::LotSeries& series, bool option, double vm, const Value* quote) const;
  // The account's profits from the position records (ProfitSource::PositionRecords): each held
  // side of each record, in book order. Caller holds data_lock.
  Sums record_sums();
  Sums refresh_sums();
  // The parts of the series' lots, from the figures given or from its instrument's records.
  void set_lot_parts(const books::LotSeries& series, bool option, double vm, const Value* quote);
  void set_instrument_parts(const books::LotSeries& series);
  // The part of the n-th lot of the series alone, from its instrument's records.
  void set_written_part(const books::LotSeries& series, size_t n);
  // ActionDay and UpdateTime texts from the quote's clock reading (quote_now_), cached per
  // second, and the trading day.
  void refresh_day_texts();
  // What the engine needs of an id's instrument records, computed once per id; an instrument
  // mark drops it (book_marks.cpp). Caller holds data_lock.
  struct Facts {
    bool known = false;    // own record (and for a combination leg 1's and leg 2's)
    bool comb = false, legs_ok = false, option = false;
    mutable bool quote_taken = false;  // in taken_quotes_ (looked up once per id and facts)
    double vm = 0.0;       // VolumeMultiple (leg 1's for a combination)
    Value key;  // the id as an interned key
    // Where the id's cached quote and position record stood in their books when last found:
    // looked at first (the key there must still be the id), the books searched when not.
    mutable size_t quote_at = static_cast<size_t>(-1), position_at = static_cast<size_t>(-1);
    // The id's series in the lot index, while the index is the one it was found in (the index
    // has not been built afresh since: lots_generation_); nullptr when not looked up yet.
    mutable books::LotSeries* series = nullptr;
    mutable uint64_t series_generation = 0;
    // Where the figures the engine reads and writes stood in the id's position record when last
    // found (looked at first, the record searched when the key is not there): pos_long,
    // pos_short, open_price_long, position_price_long, open_price_short, position_price_short,
    // float_profit_long, position_profit_long, float_profit_short, position_profit_short.
    mutable uint32_t position_places[10] = {};
    // The cached combinations with this id as a leg (combos_by_leg_), nullptr when it had none
    // while the leg index held combos_seen keys.
    mutable const std::vector<std::string>* combos = nullptr;
    mutable size_t combos_seen = static_cast<size_t>(-1);
    // (The members above are read by every quote of the id, and kept together.)
    Value price_decs, ins_class;
    std::string leg1, leg2;
    Value leg1_key, leg2_key;  // the legs' ids as interned keys
    // For a cached quote whose keys stand in another order than its quotes' layout (a depth
    // answer's): where each member of the layout stands in it, and the record in the layout that
    // the id's notices carry, written in place once their consumers let go of it.
    mutable std::vector<uint32_t> cache_places;
    mutable Value notice_quote;
    // The second bodies of the id's cached quote and position record: a record a consumer still
    // holds in an earlier notice is written into its second (Record::own_with_second) rather than
    // copied into a fresh body.
    mutable Record second_quote, second_position;
    mutable Record second_notice_quote;  // notice_quote's, likewise
    // Which quote of the market-data gateway (QuoteSteps: source and tick) each body of the cached
    // quote and its second holds, by body (body_of in frame/quote_layout.hpp): a quote with steps then writes into
    // a body only the members changed since. A body named here holds that quote's members as the
    // quote dict had them, but for those the enrichment writes (which every quote writes again),
    // or a later quote of the gateway: a body copied from a newer one (Record::own_with_second, a
    // copy on write) keeps an older tick named, which only widens what the next quote writes.
    // Emptied when figures of another source are written (an owner's quote, a depth answer).
    struct BodyTicks {
      std::uint64_t source = 0;
      const void* body[2] = {nullptr, nullptr};
      std::uint64_t tick[2] = {0, 0};
      std::uint64_t of(const void* b) const noexcept {
        return b && b == body[0] ? tick[0] : b && b == body[1] ? tick[1] : 0;
      }
    };
    mutable BodyTicks quote_ticks;
    // The same for the bodies of notice_quote; and the tick whose figures a cached quote of
    // another order holds (it takes notice_quote's figures after every quote).
    mutable BodyTicks notice_ticks;
    mutable std::uint64_t cached_source = 0, cached_tick = 0;
  };
  // A held record of the id of `f` valued at the price its cached quote `c` gives (the quote
  // engine's rule: LastPrice within the limits, else PreSettlementPrice; a combination at its
  // legs'): its four profits and, for an option, what its lots hold back (CurrMargin then
  // follows). Whether a figure of the record changed, the lots of each side and the price the
  // long side was valued at. Caller holds data_lock.
  struct Valued {
    bool changed;
    double pl, ps, bid;
  };
  Valued value_held(const Facts& f, Value& held, const Record& c);
  // The loss an option side's hold of `id` took off (its premium or margin less what it holds
  // now; 0 for none), and the account's total of them (Accounting::set_loss_in_holds). Caller
  // holds data_lock.
  void hold_took(const std::string& id, double loss);
  std::map<std::string, double> losses_in_holds_;  // id -> its sides' loss in their holds, not 0
  // Facts by the address of an id's interned text: open addressing over a power-of-two table,
  // so the look-up of every quote is one probe into one array.
  struct FactsByText {
    std::vector<std::pair<const InternedText*, const Facts*>> slots;
    size_t used = 0;
    const Facts* find(const InternedText* k) const noexcept;
    void insert(const InternedText* k, const Facts* f);
    void clear() noexcept {
      slots.clear();
      used = 0;
    }
  };
  const Facts& facts_of(const std::string& id);
  // The cached quotes of a combination's two legs (legs_ok), or {nullptr, nullptr} when a leg
  // has none, or, where the policy counts only quotes the engine took (legs_quoted_by_engine),
  // a leg's cached quote is a snapshot. Caller holds data_lock.
  std::pair<const Value*, const Value*> leg_quotes(const Facts& comb);
  // The prices a held combination is valued at, long side then short side (one price, as a
  // broker's statement values it: each leg at the price its own lots are valued at, its LastPrice
  // within its limits, else its PreSettlementPrice, leg 1's less leg 2's), from its legs' quotes
  // and its cached quote `c`; nullopt when it is not valued now (no legs' quotes, or a NaN where
  // the policy values only at given prices, which then falls back on `c`'s LastPrice first).
  // Neither the legs' book levels nor the combination's own quote moves it while both legs are
  // quoted. Caller holds data_lock.
  std::optional<std::pair<double, double>> combination_marks(const Facts& comb, const Record& c);
  // The four profits of the held record `held` of `f` at `bid` (long side) and `ask` (short
  // side), each written where it moved; whether one did.
  bool revalue_sides(const Facts& f, Value& held, double bid, double ask);
  // The steps the market-data gateway hands with `q` on this thread (QuoteSteps), when they name
  // it and it is in the quote layout; nullptr otherwise.
  static const QuoteSteps* gateway_steps(const Record& q) noexcept;
  // The same, found by the address of the id's interned text when the quote carries one.
  const Facts& facts_of(const Value& id_text, const std::string& id);

  ComponentContext ctx_;
  const InstrumentBook& instruments_;
  PositionBooks books_;
  LoginPicture login_picture_;
  Accounting& accounting_;
  List detail_rows_;
  std::unordered_set<std::string> detail_seen_;

  // Engine state (quote worker's thread, under data_lock where books are read).
  std::unordered_map<std::string, std::vector<std::string>> combos_by_leg_;  // cached combinations by leg
  // The lot index: per instrument its lots (books::LotSeries); and per indexed book position its
  // series and place in it.
  using LotSeries = books::LotSeries;
  std::unordered_map<std::string, LotSeries> lots_by_id_;
  std::vector<std::pair<LotSeries*, size_t>> lot_at_;
  size_t indexed_details_ = 0;
  Value last_lot_key_;                               // key of the last lot indexed
  std::unordered_set<std::string> lots_touched_;     // marked ids whose indexed lots are re-checked
  bool lots_stale_ = false;                          // the whole detail book was marked
  uint64_t lots_generation_ = 1;  // counts the lot index's fresh builds (which drop every series)
  books::RunningSums lot_parts_;  // each lot's part by its place in the detail book, and the sums
  // Instruments whose lots' parts are all redone at the next refresh_sums; and the places of
  // lots written or appended since, whose parts alone are redone (a fill's few lots).
  std::unordered_set<std::string> dirty_;
  std::vector<size_t> parts_written_;
  // Per place in the detail book: where the lot's PositionProfitByDate and PositionProfitByTrade
  // stood when the engine last wrote them (looked at first; the key checked there).
  std::vector<std::array<uint32_t, 2>> lot_profit_places_;
  bool all_dirty_ = true;
  std::unordered_set<std::string> reported_;  // ids logged once as unknown
  books::SysClock::time_point last_funds_{};  // the policy's clock at the last funds query
  int64_t clock_second_ = -1;
  books::SysClock::time_point quote_now_{};  // the policy's clock, read once per quote taken
  Value action_day_, hms_, trading_day_;
  std::unordered_map<std::string, Facts> facts_;
  FactsByText facts_by_text_;  // emptied whenever facts_ drops one
  // While engine_locked runs: the quote's id and its facts, which refresh_sums reads in place of
  // the instrument record when it sums that id.
  const std::string* engine_id_ = nullptr;
  const Facts* engine_facts_ = nullptr;
  std::vector<std::string> comb_facts_;  // combinations in facts_ (their facts read their legs' records)
  std::vector<const std::string*> combos_touched_;  // per quote: cached combinations it refreshed
  // Per quote of a leg: the held combinations it revalued, with their places in the position
  // book (record_sums reads their parts again); their notices follow the leg's own.
  std::vector<std::pair<Value, size_t>> combos_revalued_;
  // The ids whose cached quote the engine took (quote_taken); a snapshot stored over one, or its
  // entry dropped, takes it out.
  std::unordered_set<std::string> taken_quotes_;
  std::vector<Value> sent_notices_, notice_pool_;   // see reclaim_notices()
  std::vector<Value> notice_room_;                  // the room of a quote's list of notices, kept
  // The combination book's index (row_index()); rebuilt at the next read once stale.
  books::RowIndex rows_index_;
  bool rows_stale_ = true;
  // get_pos_margin: each position record's `margin` as a number, by its place in the position
  // book, re-read for the records marked since (and for new places at the end); the whole book
  // again when it was marked as a whole, shrank or has another last key. A record whose margin a
  // walk could not read makes get_pos_margin walk, so it fails as the walk fails.
  struct KeptMargins {
    std::vector<double> figures;
    std::vector<char> unreadable;
    std::size_t unreadable_count = 0;
    Value last_key;
    std::unordered_set<std::string> marked;
    bool all = true;
  };
  KeptMargins margins_;
  // Brings margins_ up to date with the position book; whether every figure is readable.
  bool keep_margins();
  // record_sums: places of the held records in the position book, found again when it is marked.
  std::vector<size_t> held_;
  // Where each held record's six figures stood when last read (kept_member): a record's keys stay
  // where they are from quote to quote, so each is found at once instead of searched for.
  std::vector<std::array<uint32_t, 6>> held_places_;
  // Each held record's part of the sums (its sides' position profit, then float profit), read
  // when the held records are found again and, for the record the engine revalues, at each of
  // its quotes: every other writer of a position record marks it (book_marks.cpp), so between
  // marks only the engine's own writes change a part. The sums add the parts in book order as
  // the walk over the records would, to the bit, from two doubles a record instead of the
  // record's scattered members.
  std::vector<std::array<double, 2>> held_parts_;
  size_t held_size_ = 0;
  bool held_stale_ = true;
  // The trading day of the last day the engine saw start (TraderPolicy::day_margins,
  // new_trading_day); None until the first.
  Value last_day_;
  // The host's step of a new trading day to run after data_lock is released, before the notice
  // at after_at_ (TraderPolicy::new_trading_day).
  std::function<void()> after_release_;
  size_t after_at_ = 0;

 public:
  // The stored position record of `id` for a simulated fill to change in place (built and stored
  // first, as get_position does, when there is none), marked as changed. The caller holds
  // data_lock for as long as it uses the reference. KeyError when no record could be built.
  Record& position_for_fill(const Value& id);
  // After a simulated fill of `id`: its record valued at once at the quote the engine last took
  // of it, as the instrument's next row would value it, and the account's profits summed again
  // over the position book (Balance and Available after them). Nothing is valued before the
  // engine has taken a row of the instrument. The caller holds data_lock, as for the fill.
  void value_filled(const Value& id);
};

}  // namespace fg
