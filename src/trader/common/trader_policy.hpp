// The trader's policy: what a trader built for another host (a back-test, a test) changes,
// gathered in one value given at construction. The live policy is the trader as it runs against
// a broker's front; the components ask the policy, never whether they are back-testing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/value.hpp"

#include "frame/gateway_common.hpp"
#include "platform/ctp/ctp_trader_api.hpp"
#include "trader/common/books.hpp"

namespace fg {

// Makes the native API from the flow folder and the production flag (nullopt: the factory's
// one-argument form). The API it returns is how every request leaves the trader.
using TraderApiFactory =
    std::function<CThostFtdcTraderApi*(const std::string& flow_path, std::optional<bool> production_mode)>;

// Where the trader's rates come from: the front's rate queries (live), or the rates the
// instrument record already carries (no rate query is sent during initialisation).
enum class RateSource { Query, InstrumentRecord };

// How the account's derived figures are built (accounting/account_figures.hpp). Live: Balance on
// static_balance, with market_balance and market_risk_ratio. PreBalance: Balance on PreBalance,
// no market figures (a trader whose account starts from a given capital and keeps no option
// value).
enum class AccountRule { Live, PreBalance };

// Where the quote engine takes the account's PositionProfit and float_profit from. Lots: the
// position-detail lots (live). PositionRecords: the position records' sides, each held side of
// each record in book order (a trader that keeps no lots).
enum class ProfitSource { Lots, PositionRecords };

// How the response dispatcher takes an account answer. Front (live): static_balance added to each
// record, the option market figures from the last one, float_profit recomputed from the lots at
// the first answer, a waiting caller answered; the first answer's end pushes positions, then the
// account, then the ready signal. AsReceived: each record merged as it came, risk_ratio alone
// recomputed, float_profit = PositionProfit while the account has none, no caller answered; the
// account is pushed first, and the first answer's end sends the ready signal and its line,
// pushes positions and asks a depth snapshot of each held instrument the table knows.
enum class AccountAnswer { Front, AsReceived };

// How the trade-return consumer ends a fill in the account. Recompute (live): every figure of the
// account rule from the lot subtotals (options valued at their quotes), Balance and Available
// included; an account without local_timestamp is an error. LotSums: FrozenMargin,
// FrozenCommission, CurrMargin and Commission as live, then CloseProfit, PositionProfit and
// float_profit each the plain sum of CloseProfitByDate, PositionProfitByDate and
// PositionProfitByTrade over every lot in book order (from the integer 0), nothing else; an
// account without local_timestamp counts as older than any fill.
enum class FillAccountEnd { Recompute, LotSums };

// The workers a trader starts. The shutdown thread always starts (close() relies on it).
struct TraderWorkers {
  bool query_road = true;      // sendreqqry
  bool order_road = true;      // sendreqqry_order
  bool dispatcher = true;      // sendrsp
  bool order_returns = true;   // sendOnRtnOrder
  bool trade_returns = true;   // sendOnRtnTrade
  bool quotes = true;          // newquote (also needs a quote channel)
  bool watchdog = true;        // init_queue
  bool operations = true;      // reqoperation
  bool snapshots = true;       // savedata
};

// Who holds the truth of the books. Front: after a fill, a final order state or a quote past the
// funds interval the trader asks the front again (account, positions) and takes its answer.
// OwnBooks: the trader's own books are the truth; no follow-up query is ever sent, and
// get_position hands out the stored record (building it once) instead of rebuilding it from lots.
enum class BookTruth { Front, OwnBooks };

// How the session begins. Login: the native API (api_factory), the front probe, RegisterFront,
// Init and the login chain. Seed: no native API, no probe, no front; `seed` fills the instruments,
// the account and the session on the constructing thread, the workers start, the ready signal
// goes out and the trader is logged in at once; sendreq and Join do nothing.
enum class SessionStart { Login, Seed };

// How the rates carried by an instrument record become the symbol rates (RateSource::
// InstrumentRecord). Empty members: the record's own rate keys, as the rate answers left them.
struct RateReading {
  std::function<Record(const Record& instrument)> symbol_margin;      // SymbolMarginRate
  std::function<Record(const Record& instrument)> symbol_commission;  // SymbolCommissionRate
};

// How the dispatcher binds a channel request to an operation whose arguments the request does not
// all carry: the request keys read by name, the other arguments given fixed values.
struct ChannelBinding {
  std::string name;               // reqfuncname (and the operation's name)
  std::vector<std::string> keys;  // arguments read from the request, each under its own name
  Record fixed;                   // the arguments the request does not choose, by name
};

// get_order_risk's rules. OwnAndLegs: an instrument's own orders and the combination orders
// naming it as a leg (an option: every instrument of its underlying), its own trades, the
// instrument's record required; nine keys. ByCode: every order whose InstrumentID holds the
// code, the trades of exactly that code; an instrument without a record has no exchange; an
// unfilled book counts 1 on SHFE and INE or for a code holding "T", 3 on DCE, CZCE, GFEX and
// CFFEX; seven keys.
enum class OrderRiskRule { OwnAndLegs, ByCode };

// Where the query operations read a host's books differently from a front's.
struct QueryRules {
  // get_symbol_info of a text id the instrument book lacks: an empty record (false) or KeyError.
  bool unknown_instrument_raises = false;
  // get_option with a level that leaves the chain: None (false), or an OptionLevel whose option,
  // strike_price and spread are empty texts (true).
  bool option_level_off_chain = false;
  // Whether the spread quote carries the combination's limit prices (23 keys) or not (21).
  bool spread_limit_prices = true;
  // get_id_order of an unknown order_id: a list (false: [] for a given id, the orders of the
  // instrument and memo for an empty one) or None (true).
  bool id_order_none_when_unknown = false;
  // get_trade_of_order: the linked trades once their volumes add up (false), or the order's own
  // `trades_list` (true).
  bool trades_of_order_from_list = false;
  OrderRiskRule order_risk = OrderRiskRule::OwnAndLegs;
};

struct TraderPolicy {
  // The policy's name as tests and logs show it ("live", "in-process", "back-test").
  std::string name = "live";
  // How a request leaves; empty: CThostFtdcTraderApi::CreateFtdcTraderApi.
  TraderApiFactory api_factory;
  // How the trading front is chosen among its addresses; empty: each is probed with a TCP
  // connect and the fastest is taken (select_fastest_front).
  FrontProbe probe_fronts;
  // What "now" is for the books (instrument expiry days and cache age, account timestamps,
  // depth snapshot dates); empty: the system clock. Log lines keep the wall clock.
  books::NowFn now;
  RateSource rates = RateSource::Query;
  TraderWorkers workers;
  // Ends the process after a refused authentication or login (the code is 1). Called once, on
  // the trader's shutdown thread, after the shutdown (every worker told to stop, the native API
  // released and joined) and after the ready channel got False; it may return. Empty: the C streams are
  // flushed and the process ends with std::quick_exit, which runs what the host registered with
  // std::at_quick_exit; static destructors do not run while other threads of the host may still
  // use those objects. The Python module ends the process through the interpreter's own exit
  // instead; tests record the call.
  std::function<void(int)> exit_process;

  RateReading rate_reading;
  // The class a combination's position record carries when its first leg is no option: "COMB"
  // live; a back-test classes every record by its first leg's OptionsType alone ("FUTURE").
  std::string combination_class = "COMB";
  BookTruth truth = BookTruth::Front;
  SessionStart start = SessionStart::Login;
  // Seed step (SessionStart::Seed): fills the books of the trader being built; set by the host
  // that builds the trader, which holds the trader itself.
  std::function<void()> seed;
  // The order road. Empty order_entry: insert_order checks the order and sends it to the native
  // API; inline_order_sends then says whether an order whose road is idle (the send thread holds
  // nothing, its channel is empty, the session logged in, the rate gate open) is sent on the
  // thread that made it (true) or always through the order send thread (false, the yardstick
  // of the benchmarks). Set: insert_order hands the request to it on the caller's thread and
  // answers its result (a back-test's admission and fill, under one data_lock hold).
  bool inline_order_sends = true;
  // Whether an order or a cancel put on the owner's operation channel (a thread channel) runs on
  // the putting thread when the dispatcher is idle (true; session/operation_inlet.hpp), or is
  // always handed to the dispatcher's thread (false: a back-test, whose lock-step replay paces
  // itself by that thread, and the yardstick of the benchmarks).
  bool inline_operations = true;
  std::function<Value(Record& request)> order_entry;
  // The quote snapshot get_quote takes when the cache has nothing usable for an id (none, or the
  // id was unsubscribed). Called with data_lock held, so it must not wait; a map it returns
  // becomes the quote cache's entry of the id in the same hold, and is get_quote's result (what
  // it raises reaches get_quote's caller, the cache unchanged). Empty: the front's depth query.
  std::function<Value(const std::string& id)> quote_snapshot;
  // The operation names the dispatcher answers on the strategy's channel; empty: every channel
  // row of the operation table. A listed name without a row, or one in `not_available`, is
  // answered "<name> not available yet".
  std::vector<std::string> channel_operations;
  std::vector<std::string> not_available;
  // The keys that send a notice to the owner's quote channel rather than its return channel
  // (ReqBack with rtn true; either way only when the owner gave a return channel).
  std::vector<std::string> quote_notice_keys{"quote"};
  // Whether a "trade" token of the snapshot writer rebuilds the trade, lot and combination
  // files; false: "trade" tokens write nothing and only "order" tokens write (order.csv).
  bool trade_snapshots = true;
  // Whether a subscription request from the owner takes its ids out of the unsubscribed set (so
  // the quote engine takes their quotes again); false: the request is only forwarded.
  bool subscription_lifts_unsubscribed = true;
  // How the dispatcher binds the channel requests named here (the others: every argument read
  // from the request under its name, `block` True, `_ctp` None).
  std::vector<ChannelBinding> channel_bindings;
  // Channel operations this host does not carry out: a request naming one is logged and answered
  // "<timestamp>" + unsupported_operation_text + "<name>\n".
  std::vector<std::string> unsupported_operations;
  std::string unsupported_operation_text;
  // The query operations' variants.
  QueryRules queries;

  // ---- The query road, the callback routing, the response dispatcher and the return consumers.
  // The query road numbers every item it takes itself (a number in the item's kw is not used),
  // in one step with the order entry's numbers (next_order_numbers), and an authentication or
  // login item is the trader's current sign-in; false: an item put by a host keeps a number its
  // kw gives.
  bool road_numbers_items = false;
  // Each item the query road takes puts one None back on its channel (a None taken is skipped
  // under either policy).
  bool road_marks_taken = false;
  // Nonzero: every loss marker the query road meets counts (a query on the road fails), and an
  // order insert or cancel on it waits this long for one more item and goes on with that one.
  // Zero: only a loss since the send counts, and it fails whatever is on the road.
  std::chrono::milliseconds order_wait_after_loss{0};
  // An order insert or cancel refused in its answer replies the answer's ErrorMsg to a waiting
  // caller; false: None.
  bool refused_order_replies_text = false;
  // true: OnRspOrderInsert and OnRspOrderAction go to the response dispatcher and
  // OnRtnInstrumentStatus to the order-return consumer; false: the two answers go to the
  // order-return consumer (and the status return to the dispatcher).
  bool order_answers_to_dispatcher = false;
  // The dispatcher's watch for an initialisation whose answers stopped coming (it wakes to look);
  // false: the dispatcher sleeps until the next answer.
  bool initialisation_watch = true;
  // An error met by a dispatcher branch or a return consumer on one item is logged with the
  // item, the item is completed and the thread goes on; false: the error ends the thread and
  // the shutdown runs.
  bool contain_item_errors = false;
  // The local hours past which an instrument cache file written before them is stale.
  int cache_night_hour = 18;
  int cache_day_hour = 6;
  // Where the initialisation asks for the account: true: the settlement confirmation queues it
  // last of its seven queries and a position-detail answer before login queues only its rate
  // queries; false: the confirmation queues six, the detail answer the account.
  bool account_after_confirmation = false;
  // The fields an instrument answer adds: false: expire_rest_days and pre_expire_days counted
  // from today's date, last_day_pre_expire_month and ins_class; true: only the two day counts,
  // whole days from the policy's now rounded down.
  bool instrument_days_from_now = false;
  // true: one AveragePrice rule on every exchange (a CZCE turnover is divided by VolumeMultiple
  // too); false: a CZCE turnover per lot is not divided.
  bool average_price_one_rule = false;
  // A depth answer keeps the prices of its untraded levels as they came; false: they are blanked.
  bool depth_keeps_untraded_levels = false;
  // The order-return consumer answers the query road: an order return whose order is the one of
  // the request on the road replies {order_id: record} to it once per order (an insert and a
  // cancel each) and puts the CompletionItem that releases the road; order answers
  // (OnRspOrderInsert / OnRspOrderAction) are skipped; a refused entry is logged only and a
  // refused cancel is logged and kept (CancelOrderDict); no external-order or statistics line.
  // false: the live consumer (no reply, answers booked, those lines written).
  bool order_returns_answer_the_road = false;
  // How an account answer is taken (AccountAnswer above).
  AccountAnswer account_answer = AccountAnswer::Front;
  // The position-summary answer's line: false: " -查询账户持仓汇总成功,nRequestID:<n>,参数:<kw>\n";
  // true: " -查询账户持仓汇总成功\n".
  bool position_line_plain = false;
  // Whether the position-summary answer before login asks the market-data side for the held
  // instruments.
  bool positions_subscribe_before_login = true;
  // Whether the detail, summary and combination answers push the positions before login too
  // (live: only once logged in).
  bool position_notices_before_login = false;
  // Depth answers: true: each own record is enriched, cached and handed to the quote engine, but
  // the quote notice and the waited reply come once, at the answer's last record, for an answer
  // not the trader's own too (then as it came: neither enriched nor cached); false: each own
  // record is noticed and replied, another's dropped.
  bool depth_notice_at_last = false;
  // An empty rate answer replies integer zeros (true) or 0.0 (false).
  bool empty_rate_integer_zeros = false;
  // How the trade-return consumer ends a fill in the account (FillAccountEnd above).
  FillAccountEnd fill_account_end = FillAccountEnd::Recompute;
  // What a lot figure the trade consumer's closing passes clear becomes (a leg lot's margins, a
  // released lot's profits on DCE and GFEX), and the margins of a new lot that ties up none (a
  // bought option, a combination-type fill): the integer 0 (true) or 0.0 (false).
  bool lot_resets_integer_zero = false;

  // ---- the quote engine (trader/positions/quote_engine.cpp)
  // Whether the engine may run on the thread that puts the quotes (a thread channel in, thread
  // channels out): a put then returns once the engine has taken the quote and pushed its
  // notices. False: always the quote worker off the channel.
  bool quotes_on_putting_thread = true;
  // With the engine on the putting thread: a quote put before the engine has seen the first login
  // makes its put wait until it has (or the road ends) instead of being held, so a producer that
  // reads the channel's emptiness as "the engine took it" (a lock-step replay) is right on that
  // road too. False: such quotes are held and the put returns at once (a market-data callback).
  bool quotes_wait_for_engine = false;
  // Where the account's profits come from, and the rule that derives its other figures.
  ProfitSource profit_source = ProfitSource::Lots;
  AccountRule account_rule = AccountRule::Live;
  // False (live): the engine writes the trader's TradingDay and the ActionDay into each quote.
  // True: it writes neither; the trader's TradingDay is taken from each quote the engine takes,
  // dropped ones included.
  bool trading_day_from_quote = false;
  // Whether the change filter compares the quote's `datetime` before its 22 figures (and a quote
  // without `datetime` is no quote the engine takes).
  bool change_filter_datetime = false;
  // Whether a quote equal to the cached one (the change filter) is dropped: a live feed sends a
  // tick again. False (back-test): every replayed row is a tick of the data, two rows of one
  // instant alike, and each gives its notice and values the positions.
  bool drop_unchanged_quotes = true;
  // AveragePrice = Turnover / Volume / VolumeMultiple; true (live): on CZCE Turnover / Volume.
  bool czce_average_price = true;
  // Whether every processed quote is copied to the MarketDataqueue channels.
  bool market_data_copies = true;
  // Whether a leg's quote also hands on the quote of each cached combination it moves (its
  // LastPrice the legs' spread). False (back-test): a combination's frame gives its own rows, at
  // the instants of its legs' rows, so its notices are its rows; a leg's row still moves the
  // combination's cached quote (what a held combination is valued at).
  bool combination_notices_of_legs = true;
  // On a new trading day (a quote whose TradingDay differs from the last day's) the quoted
  // position's margins are recomputed from its open prices, and CurrMargin from the whole book.
  // Not an option's: its margins are no money ratio's (option_money_in_records).
  bool day_margins = false;
  // Whether the position records hold the money of the account's option lots (where the records
  // are the account's books, CurrMargin the sum of their margins): a bought side holds its
  // premium, less the floating loss that has lowered Balance already, i.e. the lesser of the
  // premium paid (position_price_long x pos_long x VolumeMultiple) and the lots' value at the
  // quote, written at each quote of the option; a sold side its margin at the price it was sold
  // at less the premium received and less its floating loss (never below 0), what a broker would
  // hold back beyond what Balance has taken, a new trading day included. False (live): the
  // front's account holds that money.
  bool option_money_in_records = false;
  // Whether a held record is valued only at a price its quote gives, so that no NaN from a quote
  // reaches the account the records are summed into. Under either policy a held combination is
  // valued as a broker's statement values it, at its legs' marks (each leg's LastPrice within its
  // limits, else its PreSettlementPrice; leg 1's less leg 2's), whatever its own quote or the
  // legs' book levels say. True: a combination whose legs are not both quoted, or give no mark,
  // is valued at its quote's LastPrice (its legs' LastPrice spread, else its own), and a record
  // whose price is NaN all the same keeps the figures the last price gave. False (live): NaN
  // where a leg has no mark; a combination with a leg not quoted is left as it is.
  bool value_at_given_prices = false;
  // Whether a combination's legs count as quoted (its price their spread, its lots valued at
  // their levels) only once the quote engine has taken a quote of each: a back-test's snapshot of
  // a leg is the first row of its frame, or a blank quote for a leg without one, no price the
  // replay has reached. False (live): any cached quote, a depth answer's included.
  bool legs_quoted_by_engine = false;
  // The record class (Value::record_class) of the account where the trader hands out the account
  // record itself (the engine's account notice, get_account): 0 (live) a plain map; a back-test's
  // account is an Account record, and goes out as one (Python gets a mirastruct.Account).
  uint8_t account_record_class = 0;
  // Whether a quote whose processing raises is skipped with one log line, the engine going on
  // (a producer waits for the engine to drain its channel); false: the failure ends the worker.
  bool skip_failing_quotes = false;
  // Called with data_lock held when a quote of a position starts a new trading day, after the
  // margins and the account: the host's day row, made from the quote, the account and the day.
  // Returns what to run once the lock is released (the host's equity point; may be empty).
  // Empty: no day rows.
  std::function<std::function<void()>(const Record& quote, const Record& account, const std::string& day)>
      new_trading_day;
  // The key of the end-of-replay marker the engine forwards to the owner as {key: key, 'return':
  // True} (empty: the engine knows no marker).
  std::string end_marker_key;
  // Told on the engine's thread once it is done with an item it took (a quote taken in or
  // dropped, its notices out; the end marker forwarded: `end_marker` true), so a producer can
  // pace itself by the engine's work and not only by its channel (the back-test's replay).
  std::function<void(bool end_marker)> item_done;
  // The body of the replay worker `testquote` of a seeded session with a quote channel; it runs
  // once and must end soon after `stop` is requested (close()). Empty: the worker only waits
  // for its stop.
  std::function<void(std::stop_token stop)> replay;
};

// The policy with every empty member given its live default.
TraderPolicy complete_policy(TraderPolicy p);

// The back-test trader's policy ("back-test"): rates read from the instrument record, whose
// OpenRatioByMoney is every margin ratio (the two by-volume margins the integer 0) and whose
// OpenRatioByVolume is the per-lot fee of every offset (the three by-money fees the integer 0);
// its own books hold the truth (get_position_ctp answers the local record); the session is
// seeded; no watchdog, order send thread or order/trade-return consumer starts; the channel
// answers the back-test dispatcher's 23 operations (get_symbol_info with one argument,
// get_symbol_order without Direction, get_symbols_info with four), and get_market_data,
// get_account_ctp and cancel_order with "<timestamp> -回测模式不支持该操作:<name>\n"; the
// queries take their back-test variants (QueryRules); the end-of-replay notice goes to the quote
// channel, and only the order book has a snapshot file ("trade" tokens write nothing); a
// subscription is forwarded and leaves the unsubscribed ids as they are. Its idle query road and
// dispatcher are the live ones under the road items at the end of TraderPolicy (each set to its
// back-test value). Its quote engine runs on the putting thread (the replay's) where the channels
// allow it, a put before the first login waiting for the engine,
// sums the position records (no lots) into an account on PreBalance, takes TradingDay from the
// quotes, compares `datetime` too, has one AveragePrice rule, copies no quote to market-data
// channels, recomputes the quoted position's margins on a new trading day (an option's records
// hold its lots' money instead), values a record only at a price its quote gives (a combination's
// legs only at rows the engine took) and forwards the
// "backtestfinished" marker. The hooks (seed, order_entry, quote_snapshot, new_trading_day,
// item_done) are left empty: the host that builds the trader sets them.
TraderPolicy backtest_policy();

}  // namespace fg
