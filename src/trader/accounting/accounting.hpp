// The accounting component: the account book and the rate, margin, frozen-funds, fee, quote and
// account queries over it and the instrument book.
//
// Locking: books() hands out the account book to a caller that holds data_lock; every operation
// takes the lock itself, only to read or copy books and to log, never across a wait. Operations
// run on the caller's thread (the operation dispatcher, the trade-return consumer, a strategy's
// thread); a blocking query must not run on the response dispatcher's thread nor under
// data_lock, since that thread, taking that lock, delivers its answer.
//
// Waited queries: each caller takes only the outcome and answer of its own request number, so
// callers blocking at once never swap answers and a late answer is dropped, never cached for
// another instrument.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "core/value.hpp"
#include "trader/accounting/account_figures.hpp"
#include "trader/accounting/frozen_rules.hpp"
#include "trader/accounting/spread_money.hpp"
#include "trader/accounting/kept_trade_fees.hpp"
#include "trader/accounting/rate_rules.hpp"
#include "trader/common/book_index.hpp"
#include "trader/common/book_views.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instrument_book.hpp"

namespace fg {

struct AccountBooks {
  Record account;  // the account's figures and ratios      (AccountDict)
  Value frame;     // its one-row frame twin                (AccountData)
  // How many trade returns had come before the account answer last merged: that answer counts
  // their fills, so the recompute after one of them must not apply it again.
  std::int64_t trades_counted = 0;
  // The place (arrival) of the last fill the trade intake applied to the account itself: an
  // answer counting fewer trade returns was composed before that fill, and merging it would
  // take the fill back out of the account.
  std::int64_t fills_applied = 0;
};

// The books of the components above accounting that it reads (under data_lock), as the const
// views the owner hands over once, before the workers start (book_views.hpp). Until then the
// reads find no orders, trades, rows or quotes.
struct AccountingReads {
  books::OrderBookView orders;        // OrderDict and its index (alive orders, by instrument and leg)
  books::TradeBookView trades;        // TradeDict and its index (by instrument)
  books::PositionBookView positions;  // PositionCombineDetailDict, Quote, UnsubQuote
};

class Accounting {
 public:
  Accounting(ComponentContext ctx, InstrumentBook& instruments);
  void read_books(AccountingReads reads) { reads_.emplace(reads); }

  // The books; the caller holds data_lock.
  AccountBooks& books() noexcept { return books_; }
  const AccountBooks& books() const noexcept { return books_; }

  // The account book as other components read it; the caller holds data_lock.
  const Record& account() const noexcept { return books_.account; }
  // Writes each of `figures` into the account book in place (a figure it lacks is appended, in
  // the order given): the one way another component changes the account, as the quote engine's
  // revaluation and the recompute after a fill do. The caller holds data_lock.
  // With `derive`, the figures the policy's account rule derives (Balance, Available, risk_ratio,
  // ...) are then recomputed from the account as it stands (account_figures.hpp).
  void set_account_figures(const Record& figures, bool derive = false);
  // The quote engine's revaluation: the lot totals, then the figures the one account rule derives
  // from them, in place (keys keep their places). Whether one of the figures it writes changed
  // (to the last bit), so the engine sends the account's notice only then. The caller holds
  // data_lock.
  bool revalue_account(double option_value, double position_profit, double float_profit);
  // The part of the positions' floating loss that what their lots hold back has taken off
  // already (an option side's hold lowered by its loss): the account rule leaves it out of the
  // profit whose gain it holds back, so the loss is not counted twice (account_figures.hpp). Set
  // by the positions component when it values such a side; 0 where no hold follows a loss. The
  // next derivation uses it. The caller holds data_lock.
  void set_loss_in_holds(double loss) noexcept { loss_in_holds_ = loss; }
  // What set_loss_in_holds last gave (0.0 before): the funds check holds back the gain by the
  // account's own rule with it. The caller holds data_lock.
  double loss_in_holds() const noexcept { return loss_in_holds_; }
  // How many trade returns the last merged account answer already counts (callback intake order).
  std::int64_t trades_counted() const noexcept { return books_.trades_counted; }

  // Quote, depth-snapshot and account queries. They take the request record itself: on the
  // asking road it gets wait_return and every key the request builder writes. None on every
  // failure (logged); an unbuildable request raises before anything is sent.
  Value get_quote(Record& i);
  Value get_market_data(Record& i);
  Value get_account_ctp(Record& i);
  // A copy of the account book.
  Value get_account() const;

  // The four rate queries: the cached rates, or with a false `block` the defaults, or the answer
  // of one waited query (cached). KeyError for an instrument not in the book, before sending.
  Value get_symbol_marginrate(const Value& InstrumentID, const Value& block);
  Value get_symbol_commission(const Value& InstrumentID, const Value& block);
  Value get_option_marginrate(const Value& InstrumentID, const Value& InputPrice, const Value& UnderlyingPrice,
                              const Value& HedgeFlag, const Value& block);
  Value get_option_commission(const Value& InstrumentID, const Value& block);
  // Whether the look-up `q` of `id` with `block` would answer from the instrument record as it
  // stands: nothing sent, waited for or logged (false when the book lacks the record, which the
  // look-up itself then reports). Takes data_lock.
  bool rate_at_hand(books::RateQuery q, const Value& id, bool block) const;
  // The instrument record itself (its body shared, nothing built) when the rate look-up of `q`
  // would only copy its keys out of it: rates asked of the front and cached in the record. The
  // figures read from it are the look-up's; nullopt sends the caller to the look-up.
  // Takes data_lock.
  std::optional<Record> cached_rate_record(books::RateQuery q, const Value& id);

  // Premium of one option lot (price * VolumeMultiple) and margin of one sold lot.
  Value get_option_royalty(const Value& InstrumentID, const Value& InputPrice);
  Value get_option_magin(const Value& InstrumentID, const Value& InputPrice, const Value& UnderlyingPrice,
                         const Value& HedgeFlag, const Value& block);

  // What working orders hold: close volumes (an order counts for its own instrument and for
  // each leg its combination names), open-order margin and fees. They read the running figures
  // the order index keeps (working_totals.hpp): the volumes are running counts; margin and fees
  // are summed within an instrument in book order and over the instruments in the order of
  // their first working order, the running sums of an instrument reused while its orders and
  // its rates stay as they were. The sums never raise on a missing instrument or a malformed
  // combination: such orders add 0 and are logged. Each instrument's orders are read when its
  // figure is taken (the rate look-ups between run without data_lock).
  Value get_frozen_pos(const Value& InstrumentID);
  Value get_frozen_margin(const Value& InstrumentID, const Value& block);
  Value get_frozen_commission(const Value& InstrumentID, const Value& block);
  // The same figures by the full walk over the working orders: the recomputation the running
  // figures must equal bit for bit (the differential test, the benchmark's yardstick).
  Value frozen_pos_by_walk(const Value& InstrumentID);
  Value frozen_margin_by_walk(const Value& InstrumentID, const Value& block);
  Value frozen_commission_by_walk(const Value& InstrumentID, const Value& block);
  // The margin and the fees that `orders`, records the order book does not hold, would hold as
  // working orders of the book: order entry's orders that passed their checks and still wait to
  // be sent. Each is priced as the walk prices a working order of the book.
  Value frozen_margin_of(const std::vector<Record>& orders, const Value& block);
  Value frozen_commission_of(const std::vector<Record>& orders, const Value& block);

  // A working spread order's frozen money moves with its legs' quotes, and no order event nor
  // fill need follow to bring the account's FrozenMargin and FrozenCommission up to date: the
  // quote engine moves them by what the quote of a leg moved. `spread_leg_mark`, data_lock held,
  // before the quote is written: nullopt when `id` is no leg of a working spread order (one
  // look at an empty map when none works), else the mark the leg had (nullopt when none).
  // `follow_spread_leg`, without data_lock, after: the account's frozen figures moved by what
  // the spread orders of `leg` hold at its new mark less what they held at `was`, its derived
  // figures with them; the account when it moved, else None.
  std::optional<std::optional<double>> spread_leg_mark(const std::string& id);
  Value follow_spread_leg(const std::string& leg, std::optional<double> was);

  // Fees of booked trades (rounded to 2 decimals) and the replay of one position side. The fee
  // of one trade of one instrument (a fill's) is read from the kept replay state
  // (kept_trade_fees.hpp) where it answers; trade_commission_by_walk is the walk over the
  // instrument's trades and the replays it must equal bit for bit (the differential test, the
  // benchmark's yardstick).
  Value get_trade_commission(const Value& InstrumentID, const Value& TradeID, const Value& block);
  Value trade_commission_by_walk(const Value& InstrumentID, const Value& TradeID, const Value& block);
  Value calculate_trade_commission(const List& trade_s_e, const Value& Direction, const Value& OffsetFlag,
                                   const Value& TradeID, const Value& VolumeMultiple, const Record& m) const;

 private:
  // `request` makes the query's request record; called only when the front must be asked, so a
  // cached look-up builds none.
  Value rate_query(books::RateQuery q, const Value& id, const std::function<Record()>& request, const Value& block);
  // `what` names the query in its lines (" -查询资金账户").
  Value ask(Record& i, const char* kind, bool depth, const char* what);
  // VolumeMultiple and OptionsType of an instrument; KeyError when the book lacks it.
  struct InstrumentTerms {
    Value VolumeMultiple, OptionsType;
  };
  InstrumentTerms instrument(const Value& id) const;
  // One leg of a spread as the spread's working orders are valued: its multiple, its margin
  // rates or fee rates, and its mark (books::leg_mark_price).
  using SpreadLeg = books::SpreadLeg;
  // The two legs of the spread `id` (`fees`: with their fee rates, else their margin rates);
  // nullopt, logged under `what`, when it does not split into two legs of the book or a leg has
  // no rates or no quote to be valued at.
  std::optional<std::array<SpreadLeg, 2>> spread_legs(const std::string& id, const Value& block, bool fees,
                                                      const char* what);
  // What the spread orders `orders` hold with their legs valued as `legs`: the margin of the
  // opens, the fees of all.
  static double spread_margin(const std::array<SpreadLeg, 2>& legs, const std::vector<const Record*>& orders);
  static double spread_fees(const std::array<SpreadLeg, 2>& legs, const std::vector<const Record*>& orders);
  void log_skip(const std::string& what, const std::string& id, const std::string& why);
  // Copies of the working orders of `id` (every instrument when empty), in book order, read
  // through the alive index; `open_only` keeps flag "0". The caller holds data_lock.
  std::vector<Record> working_orders(const std::string& id, bool open_only);
  Value frozen_pos(const Value& InstrumentID, bool walk);
  // `given`: the walk over these records instead of the book's working orders.
  Value frozen_margin(const Value& InstrumentID, const Value& block, bool walk,
                      const std::vector<Record>* given = nullptr);
  Value frozen_commission(const Value& InstrumentID, const Value& block, bool walk,
                          const std::vector<Record>* given = nullptr);
  // Whether the running figures answer (an order index, no working order the walk would raise
  // on); the caller holds data_lock. The instruments with working (`fees`: any, else opening)
  // orders in the order of their first one, or just `id` when it has some.
  bool running_ready(bool fees);
  // The instruments with running figures, in order of their first working order: a few held in
  // place (ids fit their text's own room), so pricing a handful of instruments allocates nothing.
  class IdList {
   public:
    void push_back(std::string id) {
      if (n_ < few_.size()) few_[n_] = std::move(id);
      else more_.push_back(std::move(id));
      ++n_;
    }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const std::string& operator[](std::size_t k) const { return k < few_.size() ? few_[k] : more_[k - few_.size()]; }

   private:
    std::array<std::string, 4> few_;
    std::vector<std::string> more_;
    std::size_t n_ = 0;
  };
  IdList running_ids(bool fees, const std::string& id);
  // The series of `id` (nullptr when it has no working order); the caller holds data_lock.
  books::WorkingSeries* series(bool fees, const std::string& id);
  // Copies of the orders of the series of `id`, in book order (takes data_lock).
  std::vector<Record> series_orders(bool fees, const std::string& id);
  // Copies of the trades of `id` in book order, read through the trade index (every trade when
  // `id` is empty). The caller holds data_lock.
  std::vector<Record> trades_of(const std::string& id);
  Value trade_commission(const Value& InstrumentID, const Value& TradeID, const Value& block, bool walk);

  ComponentContext ctx_;
  InstrumentBook& instruments_;
  std::optional<AccountingReads> reads_;
  AccountBooks books_;
  // The account's second body, written by the quote revaluation while a consumer still holds the
  // account of an earlier notice (Record::own_with_second). Under data_lock.
  Record account_second_;
  books::AccountPlaces account_places_;  // where the revaluation finds the account's figures
  double loss_in_holds_ = 0.0;            // set_loss_in_holds
  books::KeptTradeFees kept_fees_;  // under data_lock
};

}  // namespace fg
