// The live trading gateway: one trading session of one investor account at one broker's front.
//
// Construction resolves the broker preset, probes the front, makes the books, channels and
// folders, starts the native trading API and then the worker threads. From then on the session
// lives on its threads:
//   native API thread   the callbacks (front events; every answer and return is converted and
//                       queued, see trader/responses/callbacks.cpp); when an outer object
//                       overrides some of them, trader/session/callback_relay.hpp sits in front
//   sendreqqry          "TD_whilereq-N": the query road, one query in flight at a time
//   sendreqqry_order    "TD_whilereq_order-N": the order road
//   sendrsp             the response dispatcher checkrsp (trader/responses/)
//   sendOnRtnOrder      the order-return consumer checkOnRtnOrder
//   sendOnRtnTrade      the trade-return consumer checkOnRtnTrade
//   newquote            the quote engine NewQuote, only when a quote channel was given
//   init_queue          the connection watchdog init_notify
//   exception           the shutdown thread exception_thread_td
//   reqoperation        the operation dispatcher ReqOperation
//   savedata            the snapshot writer save_data
//
// Naming: members carry the names the trader's attributes have on the Python side with the
// leading underscore dropped; data members end in an underscore (`_RoadOne` is RoadOne_,
// `_is_login` is is_login_), methods do not (`_checkrsp` is checkrsp(), `_ReqOperation` is
// ReqOperation(), `_GetTradingDay` is GetTradingDay()). The books carry plain names in their
// components; TraderBook names them as the Python attributes do (`_OrderDict` is
// TraderBook::OrderDict, held as Orders::books().orders).
//
// Locking: data_lock() (re-entrant) guards every book and the quote caches. The daily log is
// appended holding it too (log() takes it), so the trader's lines keep the order of the book
// changes they report; console lines never wait under it (console_writer.hpp), and the snapshot
// files and PositionTest.json are written after their copies are taken, outside it.
// Counters and flags are atomics. The request registry `_ReqID` and the query list
// `_nRequestID_req` have a small lock of their own (req_mu_); each RequestRecord has its own.
// Nothing is put on an owner's channel while data_lock is held.
//
// Order road: orders and cancels leave one at a time, in the order they reach the road, under
// the order-send lock (order_send_mu_: taken before data_lock, never waited for while holding
// it). The order send thread takes each item off its channel under that lock and keeps it "in
// hand" until it is answered. It sends nothing from a login until that login's ready signal is
// given (orders_free_), so no order of the strategy moves the books between the broker's answers
// and the signal. When nothing is in hand, the channel is empty, the ready signal of the current
// login was given and the gate admits the request, the thread that made the request sends it itself
// (request builder, number_and_queue) under the same lock: no second thread wakes, and nothing
// queued before it can be overtaken. That caller then also makes the send line, the booking
// and the reply, and waits out a native call that blocks (up to the API's send deadline).
// Otherwise the request waits its turn on the channel. A cancel always does: its caller's wait
// is bounded by the reply time-out, which a blocking native call on its thread would outlast.
// An order's session is looked at under that lock right before its send, after any wait at the
// gate, and a new link's session begins (OnFrontConnected) under it too: an order that waited
// across a loss is refused, never sent under the ended session's ids.
//
// Operation road: the dispatcher takes the owner's operations one at a time in arrival order.
// When the owner's channel is a thread channel (and its answer and notice channels are unbounded
// thread channels, so an answer never waits for the owner that is putting), an order or a cancel
// put while the dispatcher is idle runs on the putting thread (operation_inlet.hpp): with the
// inline send above, the owner's put reaches the native call on the owner's own thread. An
// operation there that would wait is handed to the dispatcher before anything is numbered. An
// order or a cancel the dispatcher runs whose request then waits on the order road (the road
// busy, the gate shut) is left there: its reply is waited for and its answer given on the
// later-answers thread (later_answers.hpp) while the dispatcher takes the next request, so the
// owner's orders take their turns at the gate beside the callers of insert_order instead of one
// at a time behind each other's. Any other request waits until the orders before it are
// answered, so it sees the books as they left them.
//
// Waited replies are tied to their request numbers (ReplyBoard): a caller takes only what was
// posted for its own request; a request thrown away unsent (a connect or loss drains the send
// channels) or cut short by the shutdown is answered as failed, so no waiter is left hanging.
//
// Components: the trader owns its books through four components (trader/positions,
// trader/accounting, trader/orders, trader/trades) and the instrument book they all read. Each
// operation is a row of the operation table (operation_table.hpp) naming the component member
// that does it; call() runs a row by name. A component gets the lock, the policy's clock, the
// request road, the log and the notice road (ComponentContext), not the trader. The response
// dispatcher writes the books through the components' books() holding data_lock.
//
// Face: readers outside the trader (the binding, tests) use the public members only: copies of
// the books through book(), the workers, internal channels and reply boards by their attribute
// names (worker(), channel(), replies()), the native API through native_api(), and the
// operations through call(). The session's state is private.
//
// Policy: what another host changes (the native API factory, the clock, the rate source, who
// holds the truth of the books, the order road, the quote snapshot, the workers that start, the
// exit hook) is the TraderPolicy given at construction; every component asks it through its
// context. No operation is virtual and nothing asks whether it runs in a back-test.
//
// A seeded session (SessionStart::Seed) has no native API, no front and no login chain: the
// construction resolves no preset and probes nothing; start() runs the policy's seed step on the
// calling thread, makes the folders (printing the log folder), then starts, in this order,
// sendreqqry ("TD_whilereq") and sendrsp (the live query road and dispatcher, idle: nothing is
// sent, so they sleep on their channels until an item a host puts there or their stop token), newquote and
// testquote (only with a quote channel), reqoperation and savedata; no watchdog, order road,
// return consumers or shutdown thread. It then sends the ready signal and only then sets the
// login flag. sendreq and Join do nothing; a failure that escapes a worker ends that worker only
// (it waits on the exception channel, which nothing reads); close() stops and joins every worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "frame/gateway_common.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/channels/thread_chan.hpp"
#include "platform/channels/work_thread.hpp"
#include "platform/ctp/ctp_trader_api.hpp"
#include "trader/accounting/accounting.hpp"
#include "trader/common/component_context.hpp"
#include "trader/common/instrument_book.hpp"
#include "trader/common/request_record.hpp"
#include "trader/common/trader_policy.hpp"
#include "trader/orders/orders.hpp"
#include "trader/positions/positions.hpp"
#include "trader/session/answer_cap.hpp"
#include "trader/session/arrival_order.hpp"
#include "trader/session/later_answers.hpp"
#include "trader/session/published_text.hpp"
#include "trader/session/reply_board.hpp"
#include "trader/session/query_merger.hpp"
#include "trader/trades/trades.hpp"

namespace fg {

namespace responses {
struct SnapshotPaths;
}
class OperationInlet;

struct TraderGatewayArgs {
  std::string BrokerID;        // broker id, or the label of a broker preset
  std::string UserID;
  std::string Password;
  std::string AppID;           // empty: the default AppID of the settings file
  std::string AuthCode;        // empty: the preset's
  std::string TradeFrontAddr;  // empty: the fastest of the preset's trading fronts
  THOST_TE_RESUME_TYPE PrivateTopic = THOST_TERT_QUICK;
  THOST_TE_RESUME_TYPE PublicTopic = THOST_TERT_QUICK;
  // Per-second limits; null: a fresh copy of the default table (Session 6, ReqQry 1,
  // OrderInsert 6, OrderAction 6, order_exe 10, ex_order_exe 10). A given table is kept itself.
  std::shared_ptr<RateTable> FTDmaxsize;
  std::shared_ptr<OwnerChan> Reqqueue;  // operations in (may be null)
  // The owner's channels by name: "ans_queue", "rtn_queue", "quote_queue" (any may be absent).
  std::vector<std::pair<std::string, std::shared_ptr<OwnerChan>>> Notify;
  std::vector<std::shared_ptr<OwnerChan>> MarketDataqueue;  // every processed quote goes to each
  std::shared_ptr<OwnerChan> Subscribequeue;                // subscription requests out (may be null)
  std::shared_ptr<OwnerChan> quote_queue;                   // quotes in; null: no quote engine
  std::shared_ptr<OwnerChan> QVexception_queue;             // stop token to the owner (may be null)
  std::string s;          // last segment of the log and flow folders
  std::string flowfile;   // root of logs and flows; empty: the current folder
  std::optional<bool> ProductionMode = true;  // nullopt: the factory's one-argument form
  // What another host changes; its empty members take the live defaults.
  TraderPolicy policy;
  // An outer callback object that takes the callbacks named here in place of the trader (it
  // may hand each back to the trader's own handling); null or no names: the trader takes every
  // callback itself. It must outlive the trader's native API.
  CThostFtdcTraderSpi* outer_callbacks = nullptr;
  std::vector<std::string> outer_callback_names;
  // Reads a send-channel item that the host put in its own form (the binding's: a Python
  // (method, field, text, kw) tuple) as the plain form (kind, field members, text, kw) that
  // the send threads take; an empty Value when it cannot. Called by the send threads, holding
  // no lock of the trader.
  std::function<Value(const Value&)> read_outer_item;
  // The send of a host-form send-channel item that carries its own request operation (the
  // binding's: the Python op of a (op, field, text, kw) sequence, called as op(field, n) with the
  // GIL taken for that call only); empty, or an empty result: the native API's call of the
  // item's kind. Called by the query road, holding no lock of the trader.
  std::function<std::function<int(std::int64_t n)>(const Value&)> outer_item_send;
};

// The books a reader may copy (their Python attribute names).
enum class TraderBook {
  Quote, Position, TradingParams, DepthMarketData, ProductPropertyDict, AccountDict, PositionDict,
  PositionDetailDict, PositionCombineDetailDict, OrderDict, TradeDict, MiDdict, ProductPropertyData,
  AccountData, PositionData, PositionDetailData, PositionCombineDetailData, OrderData, TradeData,
  CancelOrderDict
};

// The method an operation request reaches and the arguments it gets, as the dispatcher calls it.
struct OperationCall {
  std::string method;  // the gateway's operation ("get_position_ctp" for get_position with _ctp)
  Record args;         // by argument name; the whole-request operations get {"i": request}
};


// One request on a send channel: the native call, its filled field, the request text, the record.
struct RequestItem {
  std::string kind;     // the request kind name ("ReqQryOrder", ...)
  std::string reqoper;  // the request text ("查询委托单", ...)
  std::string reqfunc;  // category: "ReqQry", "OrderInsert", "OrderAction"
  std::shared_ptr<void> field;  // the filled native field
  int (*send)(CThostFtdcTraderApi* api, void* field, int n) = nullptr;
  void (*wipe)(void* field) = nullptr;  // clears secrets once sent (may be null)
  RequestRef record;
  Record charge;  // reqfunc, product, exchange: what the rate gate counts
  std::int64_t n = 0;
  // The item's own request operation (a host-form item); when set it is called in place of send.
  std::function<int(std::int64_t n)> own_send;
  // Which ask of a login query this is (1 for the first; see TraderGateway::ask_again).
  int ask = 1;
};

class TraderGateway final : public CThostFtdcTraderSpi {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the trader and starts it (native API, then the workers). Throws KeyError when a
  // preset is needed and BrokerID is no preset label, std::invalid_argument for a refused
  // argument (a folder segment holding a separator or "..", a flowfile holding a NUL, a text
  // too long for its request field), the probe's errors (NoFrontReachable after the printed
  // line, std::invalid_argument for a malformed address) and FileError when a folder cannot be
  // made.
  static std::unique_ptr<TraderGateway> create(TraderGatewayArgs args);
  // The two halves of create() for a host that must hold the trader before any callback can
  // come (an outer callback object that reaches the trader through its own handle): build()
  // makes it without starting anything; start() then starts the native API and the workers,
  // once.
  static std::unique_ptr<TraderGateway> build(TraderGatewayArgs args);
  void start();
  ~TraderGateway() override;
  TraderGateway(const TraderGateway&) = delete;
  TraderGateway& operator=(const TraderGateway&) = delete;

  // Stops the trader on request: the shutdown runs (stop tokens to every worker and to the owner,
  // PositionTest.json, release of the native API) and every worker is joined. Idempotent; the
  // destructor calls it. Called on one of the trader's own threads (on_own_thread: an owner's
  // channel put or a callback override reached from a worker or the native API's thread), it
  // only asks for the stop (ask_stop) and returns, since close() waits for exactly those threads;
  // the trader is not closed() then, and a later close() from elsewhere joins them.
  void close();
  // Asks every worker to stop and returns at once, joining none: for a thread that close() would
  // wait for. With a shutdown thread running, that thread is asked (it stops the workers in its
  // order and releases the native API); without one the workers get their stop tokens here.
  // close() still joins them; nothing is done while a close() is under way or once it is done.
  void ask_stop();
  bool closed() const noexcept { return closed_.load(); }
  // True on a thread that close() waits for: a worker of this trader, its shutdown thread, or the
  // native API's thread inside a callback the relay passes on (an outer object's override).
  bool on_own_thread() const noexcept;
  // True once the shutdown has begun (a failure, the watchdog or close()).
  bool stopping() const noexcept { return stopping_.load(); }

  // ---------------------------------------------------------------- native API wrappers
  void RegisterFront();
  void RegisterSpi();
  void SubscribePrivateTopic();
  void SubscribePublicTopic();
  void Init();
  int Join();
  std::string GetTradingDay();
  std::optional<CThostFtdcFrontInfoField> GetFrontInfo();
  // Releases the native API once (later calls do nothing), without waiting for a send in
  // progress: that send is woken and fails. Then no order is sent on a caller's thread.
  void Release();

  // ---------------------------------------------------------------- front events
  void OnFrontConnected() override;
  void OnFrontDisconnected(int nReason) override;

  // ---------------------------------------------------------------- callbacks (callbacks.cpp)
  // Every callback of the native API's lists (platform/ctp/ctp_trader_api.hpp).
  void OnHeartBeatWarning(int nTimeLapse) override;
  void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
  FG_TRADER_CALLBACK_OVERRIDES

  // Builds the ResponseItem {rsp, pRspInfo, nRequestID, bIsLast, reqfunc, kw} of one callback
  // (records as dicts of their upper-case members in name order) and routes it: order answers
  // and returns to OnRtnOrderqueue_, trade returns to OnRtnTradequeue_, the rest to
  // sendOnRspqueue_. `rsp` / `prspinfo` may be null.
  void to_dict(const void* rsp, const CtpRecordInfo* rsp_info, const CThostFtdcRspInfoField* prspinfo,
               std::optional<int> nRequestID, std::optional<bool> bIsLast, std::string_view reqfunc,
               Record kw);
  // The same from records already converted (None for an absent one), for callers that hold no
  // native record.
  void to_dict(Value rsp, Value pRspInfo, Value nRequestID, Value bIsLast, std::string_view reqfunc, Record kw);
  // Whether the callback `name` goes to the outer callback object.
  bool callback_relayed(std::string_view name) const;
  // The order trade returns and account answers came in (kept by to_dict, read by the answer's
  // worker when it merges an account answer).
  ArrivalOrder& arrivals() noexcept { return arrivals_; }
  // Whether the answer of request `n` had records left out at the cap (answer_cap.hpp), asked by
  // the answer's worker at its last packet; the note is let go.
  bool answer_cut(std::int64_t n) {
    return n >= INT32_MIN && n <= INT32_MAX && answer_cap_.cut(static_cast<int>(n));
  }
  // The login's answers are all in (the dispatcher, right after the login flag is set): the
  // ready signal is owed once the returns that came before them are in the books too. A mark
  // goes behind them on the channel of each return consumer; the signal ("-初始化完成" line,
  // then True on the answer channel) is sent by whichever of the dispatcher and the consumers
  // is done last, unless the link was lost meanwhile (the next login owes its own).
  // The state of the owed signal is the login's picture's (login_picture.hpp, rule 4), as is the
  // login's order notice, which goes out with the signal, just before True.
  void owe_ready();
  // Waits until the order-return worker has taken off its channel every return the callback
  // thread put there before now (a mark goes behind them), at most `limit`: the later day's
  // returns it holds then decide which orders a day's move keeps. True when it has; at once
  // without a running worker; false at the limit or when the trader stops meanwhile. Never call
  // under data_lock, nor on the worker's own thread.
  bool order_returns_read(std::chrono::nanoseconds limit);
  // Sends the query `kind` with `kw` once the trade intake has taken every fill whose return came
  // before now (booked it, or parked it for want of its order): a mark goes behind them on the
  // intake's channel, and the query leaves when the intake takes it off (at once without an
  // intake). An answer that told another moment than the books is asked again only when asking
  // can bring one that tells theirs.
  void ask_when_booked(std::string kind, Record kw);

  // ---------------------------------------------------------------- request road
  // Builds the native request of kind `reqfuncname` from the trader's credentials and `kw`,
  // numbers it, registers `kw` under the number in `_ReqID` and queues it for its send thread.
  // Queues nothing for an unknown kind or a skipped rate query (the record then has no number).
  // A seeded session sends nothing and leaves `kw` as it is. A request the road cannot send (the
  // link known to be down, other than the initialisation chain's; an order or a cancel after
  // close()) is numbered and answered at once as not sent: a failed outcome for a query, the
  // not-sent text for an order or a cancel.
  // Throws KeyError for a missing input key or an unmapped Direction / Offset word, and
  // std::invalid_argument for an input that does not map (a malformed order_id, a text too long
  // for its member).
  void sendreq(std::string_view reqfuncname, const RequestRef& kw);
  RequestRef sendreq(std::string_view reqfuncname, Record kw);
  // A request put on a send channel by someone else than sendreq, as the send thread's item: the
  // plain form (kind name, dict of field members, request text, kw dict), or what
  // read_outer_item makes of another form. kw's nRequestID is the request number when it holds
  // an int (else the next number is taken); the record is registered like sendreq's. Null when
  // the item is no request of a known kind. Throws std::invalid_argument for a member value
  // that does not fit.
  std::shared_ptr<RequestItem> outer_request_item(const Value& v);
  // sendreq for a request of the initialisation chain (see RequestRecord::initialisation).
  RequestRef send_initialisation(std::string_view reqfuncname, Record kw);
  // Whether request n is one the initialisation chain sent.
  bool initialisation_request(const Value& n) const;
  // What an answer of callback `reqfunc` ("OnRspQryTrade") under number n is to the trader:
  // Waited when it answers a request the trader made and still keeps of that kind ("ReqQryTrade")
  // and that request waits for it (sent, and its answer not ended: see
  // RequestRecord::answer_ended); Over when it would answer such a request that does not wait
  // (not sent yet, never sent, or its answer over); Stray otherwise. A kept request whose kind is
  // not written (an item put on the road whole) counts as any kind.
  enum class AnswerFit { Waited, Over, Stray };
  AnswerFit answer_fit(std::string_view reqfunc, const Value& n) const;
  // The request numbered n is ours and the query in flight ("req"), or the last order ("order").
  bool local_req(std::int64_t nRequestID, std::string_view req = "req") const;
  // Builds an exercise request and drops it (no caller; nothing is sent).
  void ReqExecOrderInsert();
  // FrontID "_" SessionID "_" OrderRef, numbers in plain decimal.
  static std::string order_id(const Value& FrontID, const Value& SessionID, std::int64_t OrderRef);

  // RequestRecord of request n (still in flight, or among the recent ones); null otherwise.
  RequestRef ReqID(std::int64_t n) const;
  // Request numbers of `_ReqID` (ascending) and the queries sent, in sending order.
  std::vector<std::int64_t> ReqID_numbers() const;
  std::vector<std::int64_t> nRequestID_req() const;
  // How many finished requests `_ReqID` keeps besides those in flight.
  static constexpr std::size_t kFinishedWindow = 10000;

  // Waits of the callers of waited queries and orders (each bounded: see ReplyBoard).
  // Query outcome: True, or None for a failed query; nullopt when the request was not queued
  // (a skipped rate query), the trader stopped or `deadline` passed first.
  std::optional<Value> wait_outcome(const RequestRef& kw, Clock::time_point deadline = Clock::time_point::max());
  // Answer of a waited query (after a True outcome); nullopt at the time-out.
  std::optional<Value> wait_answer(const RequestRef& kw, std::chrono::nanoseconds timeout);
  // Reply of the order road; nullopt at the time-out.
  std::optional<Value> wait_order_reply(const RequestRef& kw, std::chrono::nanoseconds timeout);
  // The response dispatcher's waited answer for request n (dropped when nobody waits for it).
  void put_return_data(std::int64_t n, Value answer);
  // The CompletionItem {nRequestID, bIsLast, pRspInfo} that releases the query send thread.
  void put_completion(const Value& nRequestID, const Value& bIsLast, const Value& pRspInfo);

  // ---------------------------------------------------------------- operations and replies
  // The operation dispatcher loop (body of `reqoperation`).
  void ReqOperation();
  // One item of the operation channel (subscription, operation or a malformed request).
  // `may_answer_later` (the dispatcher's own items): an order or a cancel whose request waits on
  // the order road is answered later, on the later-answers thread (later_answers.hpp), and the
  // call returns once the request is queued.
  void operate(const Value& item, bool may_answer_later = false);
  // Pushes (rtn true: quotes to Notify['quote_queue'], the rest to Notify['rtn_queue'], only when
  // 'rtn_queue' exists) or answers (rtn false: Notify['ans_queue']) a deep copy of `data`,
  // taken under data_lock.
  void ReqBack(const Value& data, bool rtn);

  // Runs the operation `name` of the operation table (operation_table.hpp) on the calling thread
  // with `args`, one value per argument in the row's order. An operation on the request record
  // takes args[0], which must hold a record (or is answered by the row's refusal), and leaves
  // the keys it writes there. Throws std::invalid_argument for an unknown name and TypeError for
  // a wrong count or a request that is no record; otherwise what the operation throws.
  Value call(std::string_view name, std::span<Value> args);

  // Names of the operations, in the order the dispatcher tests them.
  static const std::vector<std::string>& operation_names();
  // The method a request (holding reqfuncname) reaches and its arguments; KeyError for a missing
  // argument, std::invalid_argument for an unknown name. Reads the quote book for spread_price.
  OperationCall bind_operation(const Record& req) const;

  // ---------------------------------------------------------------- books and components
  // A copy of a book, taken under data_lock.
  Value book(TraderBook which) const;
  // The frame revaluation's write: replaces the position-detail twin (PositionDetailData) with
  // `frame`, a table, and sets the account's PositionProfit, then float_profit, in one hold of
  // data_lock, so no reader sees the one without the others. A caller holding data_lock may call
  // it (its read of the old twin and this write then form one step).
  void replace_detail_twin(Value frame, Value position_profit, Value float_profit);
  // The ids the owner unsubscribed (a copy, under data_lock).
  std::vector<std::string> unsubscribed_ids() const;
  // The trader's re-entrant lock of every book.
  std::recursive_mutex& data_lock() const noexcept { return data_lock_; }
  // The components and the instrument book; writers hold data_lock.
  InstrumentBook& instrument_book() noexcept { return instruments_; }
  Positions& positions() noexcept { return positions_; }
  Accounting& accounting() noexcept { return accounting_; }
  Orders& orders() noexcept { return orders_; }
  Trades& trades() noexcept { return trades_; }
  const InstrumentBook& instrument_book() const noexcept { return instruments_; }
  const Positions& positions() const noexcept { return positions_; }
  const Accounting& accounting() const noexcept { return accounting_; }
  const Orders& orders() const noexcept { return orders_; }
  const Trades& trades() const noexcept { return trades_; }
  const TraderPolicy& policy() const noexcept { return policy_; }

  // ---------------------------------------------------------------- worker bodies
  void whilereq();         // query send thread
  void whilereq_order();   // order send thread
  void checkrsp();         // response dispatcher (trader/responses/response_dispatcher.cpp)
  void checkOnRtnOrder();  // order-return consumer
  void checkOnRtnTrade();  // trade-return consumer
  void NewQuote();         // quote engine
  void save_data();        // snapshot writer
  void init_notify();      // connection watchdog
  void exception_thread_td();  // shutdown
  // Writes PositionTest.json into the log folder, keeping the other keys found there; a file
  // that cannot be read as one JSON object is rewritten. Throws FileError when it cannot write.
  void log_json();

  // ---------------------------------------------------------------- helpers for the workers
  // Writes `e` to the daily log (printing it too when `print`), without taking data_lock.
  void log(const std::string& e, bool print = true) const;
  // The trader's follow-up queries, merged in a lane behind the callers' (what
  // ComponentContext::send_once reaches).
  QueryMerger& query_merger() noexcept { return query_merger_; }
  // Marks the session logged in or out and wakes the waiters.
  void set_login(bool on);
  // The session epoch under which the answer to request n may end the login: the current one
  // when n is a request of the initialisation chain begun in it and the link is up; none for an
  // answer to another query, or to the chain of a connection since lost, taken after the loss.
  std::optional<std::uint64_t> login_chain_epoch(const Value& n) const;
  // set_login(true) unless a loss or a new connection came since `epoch` (then false, and the
  // session stays logged out for the next login to end).
  bool set_login_at(std::uint64_t epoch);
  // Values of the current session.
  Value FrontID() const;
  Value SessionID() const;
  std::string TradingDay() const;
  void set_session(Value FrontID, Value SessionID, std::string TradingDay);
  // The trading day alone (a quote engine that takes it from the quotes).
  void set_trading_day(const std::string& day);
  // What showed a later trading day than the books': a return of this session, or the answer to
  // the trader's own account query.
  enum class DayWitness { OwnReturn, AccountAnswer };
  // `witness` came dated `day`, later than the books' day (and the pace of asks allowed it,
  // DayShelf::ask_for): the broker is asked for its word at once. The trader logs out, and the
  // login of the next link answers the front's trading day (one later than the books' moves
  // them). The front ends the link after the logout; where it does not (it keeps the link, never
  // answers, or refuses), the query road ends it itself (renew_link), so the login comes within
  // the logout's answer wait and a few seconds whatever the front does. While the trader is not
  // logged in, a login is on its way and nothing more is asked. Called by the order-return worker
  // or the dispatcher, data_lock not held; never waits for the front.
  void confirm_trading_day(const std::string& day, DayWitness witness = DayWitness::OwnReturn);
  // Raises _OrderRef to `ref` when that is larger and within kOrderRefRaiseLimit; what it did.
  OrderRefSeen raise_order_ref(std::int64_t ref);
  // Whether a login answer under request number n is the first answer to the trader's current
  // login request (and marks it taken): only that one may set the session. Dispatcher thread.
  bool take_login_answer(const Value& n);
  // What the trader gives its components (its lock, policy, clock, roads, log and notices), for a
  // host that runs a piece of its own over the same books (a back-test's order fill).
  ComponentContext component_context();
  // Raises _OrderRef and then _nRequestID by one, as one step (no other caller's numbers fall
  // between them), and gives the new pair (OrderRef, nRequestID). The order entry of a trader
  // whose orders never reach a front numbers each order so. Any thread; takes no book lock.
  std::pair<std::int64_t, std::int64_t> next_order_numbers();
  // Spinner state: false, or one of "|", "/", "—", "\".
  Value progresss() const;
  void set_progresss(Value state);  // false or one of the four texts
  // Text forms of the workers for the Python side.
  std::vector<WorkThread*> threads() const;
  // The credentials are never shown; these read them for the bindings. Empty after close(),
  // which wipes them.
  const std::string& Password() const noexcept { return Password_; }
  const std::string& AuthCode() const noexcept { return AuthCode_; }
  // Identity, folders, numbering and flags, for readers outside the trader.
  const std::string& broker_arg() const noexcept { return broker_arg_; }
  const std::string& broker_id() const noexcept { return BrokerID_; }
  const std::string& user_id() const noexcept { return UserID_; }
  const std::string& app_id() const noexcept { return AppID_; }
  double latency_ms() const noexcept { return lat_; }
  const std::string& trade_front() const noexcept { return TradeFrontAddr_; }
  THOST_TE_RESUME_TYPE private_topic() const noexcept { return PrivateTopic_; }
  THOST_TE_RESUME_TYPE public_topic() const noexcept { return PublicTopic_; }
  const std::string& s() const noexcept { return s_; }
  const std::string& flowfile() const noexcept { return flowfile_; }
  const std::string& logfile() const noexcept { return logfile_; }
  const std::string& flow_folder() const noexcept { return flowTrader_; }
  std::int64_t request_number() const noexcept { return nRequestID_.load(); }
  std::int64_t order_ref() const noexcept { return OrderRef_.load(); }
  std::int64_t order_action_ref() const noexcept { return OrderActionRef_.load(); }
  bool is_login() const noexcept { return is_login_.load(); }
  // The ready signal of the login under session `epoch` is given (its books are whole; called
  // just before its True goes on the answer channel, so an order placed on taking True finds the
  // road free): orders held for the login leave from now on, unless that login has ended meanwhile.
  void free_orders(std::uint64_t epoch);
  bool orders_free() const noexcept { return orders_free_.load(); }
  bool disconnected() const noexcept { return Disconnected_.load(); }
  const std::shared_ptr<RateTable>& rate_table() const noexcept { return FTDmaxsize_; }
  // The worker held under a gateway attribute name ("sendreqqry", ...); null when not started
  // or unknown.
  WorkThread* worker(std::string_view attr) const;
  // The internal channel held under a gateway attribute name: "_TimeFrequency" (the rate gate),
  // "_RoadOne", "_sendReqQryqueue", "_sendReqQryqueue_order", "_sendOnRspqueue",
  // "_OnRtnOrderqueue", "_OnRtnTradequeue", "_save_data_queue", "_exception_queue"; null for
  // another name. A put feeds the trader as its own producers do.
  std::shared_ptr<ThreadChan> channel(std::string_view attr) const;
  static const std::vector<std::string>& channel_names();
  // The reply board held under a gateway attribute name: "_BackSuccFail" (query outcomes),
  // "_ReturnData" (waited query answers), "_ReturnData_order" (order-road replies); null for
  // another name.
  ReplyBoard* replies(std::string_view attr);
  static const std::vector<std::string>& reply_names();
  // The native trading API (null before build() made it); its Release is the trader's Release().
  CThostFtdcTraderApi* native_api() const noexcept { return CTradeApi_.load(); }
  // The owner's subscription channel and quote channel (null when none was given).
  const std::shared_ptr<OwnerChan>& subscription_channel() const noexcept { return Subscribequeue_; }
  const std::shared_ptr<OwnerChan>& quote_channel() const noexcept { return quote_queue_; }
  // The owner's notice channel of that name in Notify ("ans_queue", "rtn_queue", "quote_queue");
  // null when the owner gave none.
  std::shared_ptr<OwnerChan> notify_channel(std::string_view name) const { return notify_chan(name); }
  // Waits until every request put so far on the owner's operation channel is answered: the
  // dispatcher came back to its thread channel, empty, for the next request (or ended). Waits for
  // the login first (the dispatcher's road is set up by then). True then, and at once without an
  // operation channel or where the trader cannot tell when its dispatcher is done: a channel of
  // another kind (a Python object, a process channel), or an inlet that runs operations on their
  // putters (a live trader's; the back-test's dispatcher has none); false at the deadline, once
  // `stop` is requested or once the trader stops.
  bool wait_requests_answered(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

 private:
  explicit TraderGateway(TraderGatewayArgs args);

  // ================================================================ state
  // The session's own state (no book: the books live in the components). Readers outside the
  // trader, its tests too, reach it through the accessors above.
  // Identity and front.
  std::string broker_arg_;  // the BrokerID argument (a preset label stays a label)
  std::string BrokerID_, UserID_, AppID_;
  double lat_ = 0.0;
  std::string TradeFrontAddr_;
  THOST_TE_RESUME_TYPE PrivateTopic_ = THOST_TERT_QUICK;
  THOST_TE_RESUME_TYPE PublicTopic_ = THOST_TERT_QUICK;

  // Request numbering and references.
  std::atomic<std::int64_t> nRequestID_{0};
  std::atomic<std::int64_t> OrderRef_{0};
  std::atomic<std::int64_t> OrderActionRef_{0};

  // Owner's channels and the rate table.
  std::shared_ptr<OwnerChan> Reqqueue_;  // the given channel (may be null)
  std::vector<std::pair<std::string, std::shared_ptr<OwnerChan>>> Notify_;
  // What push_notice reads of Notify_ and the policy, found once (Notify_ holds the channels for
  // the trader's life): the rtn and quote channels, null when not given, and the keys that make
  // a notice a quote notice, interned.
  OwnerChan* notice_rtn_ = nullptr;
  OwnerChan* notice_quote_ = nullptr;
  std::vector<Value> quote_notice_keys_;
  std::shared_ptr<RateTable> FTDmaxsize_;
  std::shared_ptr<OwnerChan> Subscribequeue_, quote_queue_;
  std::vector<std::shared_ptr<OwnerChan>> MarketDataqueue_;

  // Internal channels.
  std::shared_ptr<ThreadChan> TimeFrequency_;    // rate gate (maxsize 1) and watchdog token
  std::shared_ptr<ThreadChan> RoadOne_;          // CompletionItems and "Disconnected"
  std::shared_ptr<ThreadChan> sendReqQryqueue_, sendReqQryqueue_order_;
  std::shared_ptr<ThreadChan> sendOnRspqueue_, OnRtnOrderqueue_, OnRtnTradequeue_;
  ReplyBoard BackSuccFail_;      // query outcomes, by request number
  ReplyBoard ReturnData_;        // waited query answers, by request number
  ReplyBoard ReturnData_order_;  // order-road replies, by request number
  std::shared_ptr<ThreadChan> save_data_queue_;

  std::atomic<bool> is_login_{false};
  // The ready signal of the current login was given (set just before its True, under login_mu_ and
  // only while the login it was owed for lasts; down with the login flag): orders held for the
  // login leave from then on, not at the login flag. Sent earlier, one could be filled, and its
  // fill booked or not, before the signal, so the books at the signal would be behind the front.
  std::atomic<bool> orders_free_{false};

  // Threads, shutdown, lock, folders, native API.
  std::shared_ptr<ThreadChan> exception_queue_;
  std::shared_ptr<OwnerChan> QVexception_queue_;
  std::atomic<bool> Disconnected_{false};
  std::string s_, flowfile_, logfile_, flowTrader_;
  std::optional<bool> blsProductionMode_;
  // Replaced only by renew_link (on the query road, under api_mu_ and order_send_mu_); the
  // released one stays a harmless shell for a reader that loaded it before.
  std::atomic<CThostFtdcTraderApi*> CTradeApi_{nullptr};

  std::unique_ptr<CThostFtdcTraderSpi> relay_;  // registered in place of the trader when set
  // The records of each answer counted, and those past the limit left out (answer_cap.hpp).
  AnswerCap answer_cap_;
  // Whether the record of an answer's packet is taken; the first left out of an answer is printed.
  bool take_answer_record(const char* callback, int nRequestID, bool bIsLast);
  std::function<Value(const Value&)> read_outer_item_;
  std::function<std::function<int(std::int64_t)>(const Value&)> outer_item_send_;
  std::atomic<bool> started_{false};

  std::unique_ptr<WorkThread> sendreqqry_, sendreqqry_order_, sendrsp_, sendOnRtnOrder_,
      sendOnRtnTrade_, newquote_, testquote_, init_queue_, exception_, reqoperation_, savedata_;
  // The stop channel of the replay worker `testquote` (a seeded session with a quote channel),
  // which has no input of its own.
  std::shared_ptr<ThreadChan> replay_stop_;
  // The stop of a replay body the policy gives (TraderPolicy::replay), requested with the token.
  std::stop_source replay_stop_source_;
  // Requested as the workers are told to stop: a put on an owner's channel that waits for room
  // (a strategy that stopped taking from a bounded channel) ends then, its item dropped, so the
  // worker doing it can be joined.
  std::stop_source owner_puts_stop_;
  const std::stop_token owner_puts_token_ = owner_puts_stop_.get_token();
  // Orders numbered by next_order_numbers() take both numbers under it.
  std::mutex numbers_mu_;

  // Trade returns counted before each account answer (callback intake; trade intake reads).
  ArrivalOrder arrivals_;

  // Waits until logged in; false when the trader stops first.
  bool wait_login();
  // Waits until the current login's ready signal was given (orders_free_); false when the
  // trader stops first. The order road's wait: an order's caller waits for its reply with its
  // own time-out, not for this.
  bool wait_orders_free();
  // What follows a change of the login flag: the waiters woken, queries held for the login sent.
  void logged_in_changed(bool on);
  // One part of an owed ready signal is done (owe_ready): the dispatcher's, or a return
  // consumer that took `mark` off its channel. A mark of an earlier login counts for nothing.
  void ready_part_done(const Value& mark);
  // ReqBack(data, true) for a notice its caller already copied under data_lock: moved onto the
  // channel as it is, no second copy.
  void push_notice(Value data);
  // Whether request n is the trader's current authentication (reqfunc "OnRspAuthenticate") or
  // login ("OnRspUserLogin"): only a refusal of that one ends the process.
  bool current_sign_in(std::string_view reqfunc, const Value& n) const;
  // The dispatcher's handling of one answer item (error line, empty line, branch, completion).
  void dispatch_answer(const responses::SnapshotPaths& paths, Value& item);
  // The request number of the last answer dropped as no request of ours (dispatcher thread):
  // an answer of many records is logged once.
  Value stray_answer_logged_;
  // Runs a bound operation; `req` is the request the whole-request operations get.
  Value call_operation(const OperationCall& call, Record& req);
  // Request road internals.
  void number_and_queue(std::string_view kind, const RequestRef& kw, std::shared_ptr<RequestItem> item);
  void finish_request(std::int64_t n);
  static std::shared_ptr<RequestItem> as_request_item(const Value& v);
  // Takes every waiting item off both send channels (and the queries held for the login) and
  // answers the requests as failed.
  void drain_send_channels(std::string_view why);
  // The next query the query road sends: the queries held for the login first once logged in;
  // a query outside the initialisation chain that arrives before the login is held. Null at the
  // stop token. `taken_gen`: the losses counted when it was taken (with the login it was taken
  // under).
  std::shared_ptr<RequestItem> next_query(std::uint64_t& taken_gen);
  // The token that stirs the query road asleep on its empty channel: the login came with
  // queries held for it, or a follow-up query went into the merger's lane. next_query skips it.
  static const Value& road_wake();
  // A query of the login whose answer the front left unended for login_query_timeout_s (no
  // packet, no last one): asked again at once, ahead of the rest of the chain, under a number
  // of its own, up to kLoginQueryAsks asks in all; after the last the login has failed and the
  // owner learns it through the exception road (the trader shuts down). Each step is logged.
  // Returns the item to send next, or null. Query send thread.
  std::shared_ptr<RequestItem> ask_again(const RequestItem& item);
  // Ends the link a logout sent on connection `gen` left up (the front kept it, never answered,
  // or refused the logout), as a client of the vendor API does: the API object is released and
  // a new one made, registered and started, and the loss is handled as any loss
  // (OnFrontDisconnected), so the next link logs in afresh. Nothing when that connection has
  // ended meanwhile or the trader stops. Query road thread; no lock held.
  void renew_link(std::uint64_t gen);
  // The callback object registered with the native API: the relay when there is one.
  CThostFtdcTraderSpi* spi();
  // When the query road asks the account by itself next: account_watch_s after the last account
  // query (a trader whose quotes never ask it still reads the front's TradingDay in its answers
  // within that time); nullopt when it does not (not logged in, its books its own, a seeded
  // session, the figure 0). Query road thread.
  std::optional<Clock::time_point> idle_account_due() const;
  Clock::time_point account_asked_{};  // the query road's last account query (query road thread)
  static constexpr int kLoginQueryAsks = 3;
  void answer_unsent(const RequestItem& item, std::string_view why);
  // Posts the text of an order-road request that was not sent as its reply; an order whose
  // reply no caller takes goes to the orders component (reason: why it was not sent).
  void reply_unsent(const RequestItem& item, const std::string& text, const std::string& reason);
  bool wait_gate(const RequestItem& item);
  // Order road (send_threads.cpp). send_order_now sends `item` on the calling thread when the
  // road is idle and the gate open, and says whether it did; false: the caller queues it. The
  // caller holds no data_lock. order_session_stale drops an order numbered under another
  // session, or about to leave while logged out (logged, answered, its hold released), and says
  // whether it did; order_send_mu_ held, so that a new link's session (OnFrontConnected takes
  // it) cannot begin between the look and the send. send_order makes the native call
  // and everything after it (send line, booking, reply, gate count); order_send_mu_ held.
  bool send_order_now(RequestItem& item);
  // With order_send_mu_ held: nothing in hand or queued on the order road, the native API not
  // released, the session logged in and not stopping.
  bool order_road_idle_locked() const;
  // Whether an order-road request of category `reqfunc` for `rec` would leave at once on the
  // calling thread (the road idle, the gate open); what an operation on a putter asks before it
  // numbers anything.
  bool order_road_free(const RequestRecord& rec, std::string_view reqfunc);
  // The inlet of the owner's operation channel, attached to it; null when the channel or the
  // policy does not allow one (see the top of this file). Called once, before the dispatcher
  // starts.
  std::shared_ptr<OperationInlet> attach_operation_inlet();
  // Whether `item` may run on the thread that put it (an order or a cancel, logged in).
  bool runs_on_putter(const Value& item) const;
  // Answers a request the dispatcher took but will not run: the trader stops.
  void answer_stopped(const Value& item);
  // Takes what is left on the operation channel once its dispatcher has ended and answers each
  // request as answer_stopped does (a stop token or a marker left there goes too). Called by the
  // dispatcher as it ends, and by close() once the dispatcher is joined (a put made meanwhile).
  void answer_left_on_channel() noexcept;
  // Logs (printing) and answers an operation request that could not run, with the reason.
  void refuse_operation(const Value& item, const Value& answer_key, const std::string& reason);
  // The context's answer_later: takes the rest of an order or a cancel run by the dispatcher
  // (operate with may_answer_later) when its reply is not there yet and orders of other threads
  // wait on the order road too; counts those others while they wait.
  bool take_answer_later(const RequestRef& kw, std::function<Value()>& finish);
  bool order_session_stale(RequestItem& item);
  void send_order(RequestItem& item);
  void spinner_step();
  // Prints the log folder and makes the log and flow folders (FileError when it cannot).
  void make_folders();
  // start() of a seeded session (SessionStart::Seed): the seed step, the folders, the workers,
  // the ready signal, then the login flag.
  void start_seeded();
  // Sets the stop flag and wakes the login waits: nothing new is sent from then on.
  void mark_stopping();
  void begin_stop();
  void stop_workers_tokens();
  // Answers, as not sent, the order-road requests left on its channel once its thread has ended
  // (put behind its stop token). Called by the shutdown after that thread is joined, and by a
  // putter that finds the road ended after its put.
  void answer_left_on_order_road();
  // The end signal, False on the owner's answer channel, once: a refused sign-in, or a trader
  // that stopped before its first ready signal.
  void send_end_signal();
  // close() on any other thread: the shutdown, then every worker joined.
  void close_and_join();
  std::shared_ptr<OwnerChan> notify_chan(std::string_view name) const;
  void report_failure(const std::string& where) noexcept;

  // Ends the process after a refused authentication or login, in order: the shutdown runs (on
  // the shutdown thread; the caller, a worker, returns at once), then the ready channel gets
  // False, then policy_.exit_process(1) is called on the shutdown thread.
  void exit_after_refusal();
  // The last two steps of that, run once by whichever of the shutdown and the refusal is last.
  void end_after_refusal();

  std::string Password_, AuthCode_;
  TraderPolicy policy_;

  // The books: the instrument book and the components that own the others. Frame twins are
  // Values holding a table (an empty one until built). Every book under data_lock. The
  // components are built in their layer order, so each is given the ones below it.
  mutable std::recursive_mutex data_lock_;
  // Orders the entries of the daily log and their console lines; taken without data_lock.
  mutable std::mutex log_mu_;
  InstrumentBook instruments_;
  Accounting accounting_;
  Positions positions_;
  Orders orders_;
  Trades trades_;
  std::shared_ptr<ThreadChan> own_Reqqueue_;  // read by the dispatcher when no Reqqueue was given
  std::shared_ptr<OwnerChan> dispatch_queue_;  // what the dispatcher reads
  // Attached to the owner's channel before the dispatcher starts (null: none); the dispatcher
  // closes it when it ends.
  std::shared_ptr<OperationInlet> operation_inlet_;

  // Session values (FrontID, SessionID: "roruz" before the first login; None for a seeded
  // session, which never logs in: their text form, as in a trade's FrontID_SessionID, is "None").
  mutable std::mutex session_mu_;
  Value FrontID_{"roruz"}, SessionID_{"roruz"};
  std::string TradingDay_;
  PublishedText trading_day_text_;  // TradingDay_, for reads without session_mu_

  // Registry of requests.
  mutable std::mutex req_mu_;
  std::map<std::int64_t, RequestRef> ReqID_;
  std::deque<std::int64_t> finished_;
  std::deque<std::int64_t> nRequestID_req_;
  std::vector<std::int64_t> nRequestID_order_;  // never filled
  std::uint64_t disconnect_gen_ = 0;             // losses so far (req_mu_)
  // A loss is counted and no connection began since (req_mu_): the login flag goes down only
  // after the loss line, and until then a query taken off the query road waits for the next
  // login instead of leaving under the connection that is gone (next_query).
  bool link_lost_ = false;
  std::deque<std::shared_ptr<RequestItem>> held_for_login_;  // queries waiting for login (req_mu_)
  // When the query road may serve the follow-up lane again: a moment after a caller's query ends,
  // so that the caller's next query (a look-up asks its rates one after the other) is not put
  // behind a follow-up in between. The query road's thread only.
  Clock::time_point follow_ups_from_{};
  std::atomic<std::int64_t> auth_request_{0}, login_request_{0};  // current sign-in numbers
  std::int64_t login_answered_ = 0;  // the login request whose answer was taken (dispatcher thread)

  std::atomic<int> progress_{-1};  // -1: false; 0..3: "|", "/", "—", "\"

  // Connections and losses so far (set_login(false) moves it), and the silent refresh queries.
  std::atomic<std::uint64_t> session_epoch_{0};
  // The epoch of the initialisation chain last begun and the number of its first request (its
  // answers, and those of its later requests, may end the login while the epoch lasts).
  mutable std::mutex chain_mu_;
  std::uint64_t chain_epoch_ = ~std::uint64_t{0};  // chain_mu_
  std::int64_t chain_from_ = 0;                     // chain_mu_
  QueryMerger query_merger_{[this](std::string_view kind, Record kw) {
    auto ref = std::make_shared<RequestRecord>(with_room(std::move(kw), kRoadKeys));
    ref->mark_follow_up();
    sendreq(kind, ref);
  }};

  // Login waits.
  mutable std::mutex login_mu_;
  std::condition_variable login_cv_;

  // Order road (see the top of this file). The native API is released before order_send_mu_
  // is taken, so that a native call blocked under it is woken rather than waited for; once
  // order_sends_closed_ is set under it, no order starts on a caller's thread.
  std::mutex order_send_mu_;
  bool order_in_hand_ = false;       // the order send thread holds an item (order_send_mu_)
  bool order_sends_closed_ = false;  // the native API is released (order_send_mu_)

  // Native API.
  std::mutex api_mu_;
  bool released_ = false;

  // Stopping.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  std::atomic<bool> tokens_sent_{false};  // stop_workers_tokens ran (once is enough)
  std::atomic<bool> shutdown_done_{false};
  std::atomic<bool> refused_{false};    // a refused authentication or login was seen
  std::atomic<bool> ever_logged_in_{false};    // set_login(true) came once
  std::atomic<bool> ready_sent_{false};        // a ready signal (True) went out once
  std::atomic<bool> end_signal_sent_{false};
  std::atomic<bool> order_road_ended_{false};  // the order send thread is joined (shutdown)
  std::atomic<bool> exit_owed_{false};  // a refusal ends the process once the shutdown is done
  // Orders and cancels of threads other than the dispatcher (putters, direct callers) waiting for
  // their reply on the order road.
  std::atomic<int> others_on_order_road_{0};

  // Last: its thread runs parts of operations that use every member above, so it ends first.
  LaterAnswers later_answers_;
};

}  // namespace fg
