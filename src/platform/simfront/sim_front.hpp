// The simulated broker front: a trade front and a market-data front on 127.0.0.1, serving our own
// trading and market-data APIs over the loopback wire, with a world loaded from a data file.
//
// Usage in a test:
//   fgsim::SimFrontOptions o;
//   o.data_file = "data/simworld.json";
//   o.tick_ms = 0;                     // depth pushes only on demand (tick(), push_depth())
//   fgsim::SimFront front(o);
//   front.start();                     // ports picked when 0; see trade_address(), md_address()
//   front.script("ReqQryOrder", {fgsim::AnswerMode::Error, 90, "CTP:查询未就绪"});
//   ...
//   front.stop();                      // clients see 0x1001; start() again listens on the same ports
//
// Request kinds are named by the API method ("ReqQryInstrument", "ReqOrderInsert", ...); the
// market-data front's kinds are "MdReqUserLogin", "SubscribeMarketData", "UnSubscribeMarketData".
//
// Flow control (-2/-3): `refuse_sends` sends a flow-control order over the wire to the connected
// APIs; each API then returns that code from its next `count` calls of that kind, without sending
// them. The call returns once the APIs have acknowledged the order, so a test can call the API
// right after it. `hold_sends` delays sends the same way instead of refusing them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ctp/ctp_fields.hpp"
#include "platform/ctp/ctp_settings.hpp"
#include "platform/simfront/sim_world.hpp"

namespace fgsim {

// The largest OrderSysID or TradeID the front reads back from its books as a number: twelve
// digits, which the twenty characters of the wire's id fields carry padded or not.
inline constexpr long kLargestId = 100000000000L;

struct SimFrontOptions {
  std::string data_file;            // world file; not read when a world is handed to the constructor
  std::uint64_t seed = 1;           // seed of the price process (same seed, same quotes)
  int trade_port = 0;               // 0: pick a free port
  int md_port = 0;
  int tick_ms = 500;                // depth push interval of subscribed instruments; 0: only on demand
  int heartbeat_ms = 5000;          // the front sends a heartbeat after this much send silence
  int heartbeat_timeout_ms = 30000; // a client silent for this long is dropped
  std::string trading_day;          // overrides the world's trading day when not empty
  int grow_instruments = 0;         // generated instruments added to the world (benchmarks)
  int grow_orders = 0;              // generated finished orders with one trade each
  int grow_held = 0;                // generated held positions on the generated instruments
  std::string host = "127.0.0.1";   // listening address; must be a loopback address (127.x.y.z)
  // Bytes a connection may have waiting for its client to read them; a client that falls
  // further behind (it stopped reading) is dropped rather than let the front's memory grow.
  std::size_t max_output_bytes = std::size_t(64) << 20;
  // The key a client must present at the start of its link (see ctp_client_key()) for the front
  // to take it: any other link is ended at once, unanswered, and never counted, told or served.
  // Empty: every client is taken. By default the key this process's own APIs present, so a test
  // process that set one takes only its own clients, and a front of a process that set none
  // (a strategy's, futgate-simfront's without FG_CTP_CLIENT_KEY) takes every client.
  std::string client_key = ctp_client_key();
  // A file where the front keeps its order and trade numbering (next OrderSysID, TradeID and
  // SequenceNo), its trading day and the investor's books (account, position lots, combination
  // rows, orders, trades), so a front process killed and started again on it goes on numbering
  // where it stood rather than hand out ids it gave before, and answers the books and the day it
  // held rather than its world file's (`trading_day`, when set, still names the day of a start).
  // The file names the broker and investor it was kept for. Read at construction (a missing file
  // is a first start; a file of numbers only keeps the world's books). Throws
  // std::invalid_argument, changing nothing, for a file that cannot be read, one kept for another
  // broker or investor than the world's, one whose numbers are not whole numbers from 1 up to
  // what the ids can carry (OrderSysID and TradeID kLargestId, SequenceNo 2147483647), and one
  // whose books name an instrument the world lacks. A file written before it named its owner is
  // read when its records all name the world's broker and investor, and refused otherwise.
  // Written then and replaced atomically (a temporary file renamed over it) before returns
  // carrying new numbers or fills leave, and at stop; a symbolic link is written through to its
  // target and stays a link. One front at a time keeps a file: it holds a lock (the file's name
  // with ".lock" appended, beside the target) from construction to stop() and from a later
  // start() on, and a second front on a file in use throws std::invalid_argument saying so (at
  // construction, or at start()). A write that fails is said on standard error
  // once per kind of failure, and the front goes on serving.
  // Started on a later `trading_day` than the one on file, the front settles the day on file
  // first: each held lot is carried at that day's settlement price (the last price the front
  // quoted for the instrument that day, as on file; the day's pre-settlement price when none
  // is), which is also the new day's pre-settlement price; PreBalance becomes the settled
  // balance; CloseProfit, Commission, CashIn, Deposit and Withdraw start at 0; closed lots and
  // emptied combination rows leave the books; working day orders expire (cancelled) and release
  // what they froze. Empty: nothing is kept.
  std::string numbering_file;
  // With `numbering_file`, a start on a later trading day than the one on file numbers the new
  // day's OrderSysIDs and TradeIDs from 100001 again, as an exchange numbers each day afresh,
  // and its books keep only the new day's: the kept day's trades and finished orders leave them
  // after its settlement (an order still working stays, and OrderSysIDs start above it). For
  // tests of a trader kept running across the day change.
  bool renumber_each_day = false;
};

enum class AnswerMode {
  Normal,  // answer as usual
  Error,   // answer with an error (error_id, error_msg); orders and cancels get both error callbacks
  Empty,   // answer with one callback without record, bIsLast true
  Late,    // handle the request only after delay_ms, taken even when its link ends meanwhile (its
           // answer is then lost with the link)
  Never,   // never answer (the request is dropped)
  Split,   // answer the first record at once and the rest of the answer only after delay_ms
  Unended, // answer every record with bIsLast false: the answer never ends
  KeepLink, // handle as usual, but keep the link up where the front would end it (a logout)
};

struct Script {
  AnswerMode mode = AnswerMode::Normal;
  int error_id = 0;
  std::string error_msg;
  int delay_ms = 0;
  int count = -1;  // how many requests of the kind it applies to; -1 until cleared
};

enum class FrontKind { Trade, Md, Both };

// One record of a canned answer: member name -> value (text, flag character, int or double);
// members not named stay zero.
using CannedRecord = std::vector<std::pair<std::string, CtpValue>>;

// An order of another session of the same investor; its returns reach every logged-in session.
struct ExternalOrder {
  std::string instrument_id;
  char direction = '0';    // THOST_FTDC_D_...
  char offset = '0';       // THOST_FTDC_OF_...
  double price = 0;        // limit price; 0 with fill: at the current touch
  int volume = 1;
  bool fill = true;        // true: filled completely at once; false: rests unfilled
};

// A fill the test makes happen: an order of another session of the investor (its returns reach
// every logged-in session), filled at once in one trade per listed volume and price.
struct InjectedFill {
  std::string instrument_id;  // a plain instrument or a combination ("SP m2605&m2609")
  char direction = '0';       // THOST_FTDC_D_...
  char offset = '0';          // any OffsetFlag, '0' to '6'
  // (volume, price) of each trade, in order; for a combination the price is the spread's and
  // each entry gives one trade on each leg (TradeType '4'). A price <= 0: the last price.
  std::vector<std::pair<int, double>> fills;
  int trade_type = -1;         // a forced TradeType of its trades; -1: as the order is
  bool withhold_orders = false;  // keep its order returns until release_order_returns()
};

class SimFront {
 public:
  explicit SimFront(SimFrontOptions options);
  SimFront(SimWorld world, SimFrontOptions options);
  ~SimFront();
  SimFront(const SimFront&) = delete;
  SimFront& operator=(const SimFront&) = delete;

  // Listens on 127.0.0.1. After stop(), listens again on the same ports.
  void start();
  // Closes the listeners and every connection; the world and scripts are kept.
  void stop();
  bool running() const;
  int trade_port() const;
  int md_port() const;
  std::string trade_address() const;  // "tcp://<host>:<port>"
  std::string md_address() const;

  // ---- scripting
  // `kind`: request kind name (see above). Throws std::invalid_argument for an unknown kind.
  void script(const std::string& kind, const Script& s);
  void clear_scripts();
  // The next `count` requests of `kind` are answered with these records, one packet each, bIsLast
  // on the last ([]: one answer without record). Kinds: the four rate queries,
  // ReqQryDepthMarketData and ReqQryOrder; std::invalid_argument for another kind or a member a record lacks.
  void answer_with(const std::string& kind, std::vector<CannedRecord> records, int count = 1);
  // Orders the connected APIs of `front` to refuse their next `count` sends of `kind` ("" for any
  // kind) with `code` (-2 or -3). Returns how many APIs acknowledged within `timeout_ms`.
  int refuse_sends(const std::string& kind, int code, int count, FrontKind front = FrontKind::Trade,
                   int timeout_ms = 5000);
  // Orders the connected APIs of `front` to hold their next `count` sends of `kind` ("" for any
  // kind) for `delay_ms` before sending them (the API call returns once sent). Returns how many
  // APIs acknowledged within `timeout_ms`; an API that connects later is not told.
  int hold_sends(const std::string& kind, int delay_ms, int count = 1, FrontKind front = FrontKind::Trade,
                 int timeout_ms = 5000);
  // Drops the connections of `front`; each client reports `reason`. 0x1001: the socket is closed;
  // 0x2001: the front goes silent until the client's heartbeat time-out; 0x2003: the front sends a
  // malformed frame; any other code: the front tells the client to drop with that code.
  // Returns the number of connections affected.
  int drop_connections(int reason, FrontKind front = FrontKind::Both);
  // OrderSysID and TradeID padded with leading blanks to 12 characters, as some fronts send them.
  void set_pad_ids(bool on);
  // TradeType of every new trade: '\0' (NUL), '0', '4' or '#'. clear_trade_type: as the trade is.
  void set_trade_type(char trade_type);
  void clear_trade_type();
  // Deliver the trades of an order before its order returns.
  void set_trade_before_order(bool on);
  // The next `count` answers of the lots (ReqQryInvestorPositionDetail) show the first lot of
  // `instrument_id` still held with `extra` lots more than the front holds: a front whose lots
  // answer runs apart from its own trades. The front's books are not changed.
  void overcount_lots(const std::string& instrument_id, int extra, int count = 1);
  // Returns the new order's OrderSysID (as sent), or "" when it was refused.
  std::string inject_external_order(const ExternalOrder& order);
  // Books the fills in the front's books and sends the returns; returns the order's OrderSysID
  // ("" when the order was refused: unknown instrument, no fill, a volume below 1; or when its
  // first fill is a close the lots cannot cover). A fill the lots cannot cover cancels the rest
  // of the order.
  std::string inject_fill(const InjectedFill& fill);
  // Sends the order returns withheld so far, in their order; returns how many.
  int release_order_returns();
  // Drops the trade connections (each client reports `reason`, as drop_connections does) right
  // after the k-th private return from now has been sent (k >= 1); what follows it in the same
  // burst stays in the private topic for replay. k <= 0 cancels.
  void drop_after_returns(int k, int reason);
  // Pushes a trading notice to every logged-in trade session.
  void push_trading_notice(const std::string& text);
  // Sends one frame of `kind` (an answer or a return of the trade front, or
  // MdOnRtnDepthMarketData) to every logged-in session of its front, its record zeroed but for
  // `members`, under `request_id`: what a faulty or hostile link could hand a client. Nothing of
  // the front's own books or topics changes. Returns the number of sessions sent to;
  // std::invalid_argument for another kind or a member the record lacks.
  int inject_frame(const std::string& kind, const CannedRecord& members, int request_id = 0);
  // Requests received per kind since the start (or the last reset_counts).
  int received(const std::string& kind) const;
  void reset_counts();
  // The last request of `kind` received (since the start or the last reset_counts): the bytes of
  // its field and the field's record info; an empty body when none came.
  struct ReceivedRequest {
    std::string body;
    const CtpRecordInfo* info = nullptr;
  };
  ReceivedRequest last_request(const std::string& kind) const;

  // Starts trading day `day` (YYYYMMDD, later than the front's) while every connection stays up
  // and every session stays logged in, as a front that carries its links over the day change:
  // the day on the books is settled as a start on a later day settles it (numbering goes on; the
  // settlement prices are the last ones quoted), working day orders expire (cancelled, no return
  // sent) and stop resting, and every return and answer from then on carries the new day, a
  // login's answer too. Quotes go on from where they stand. Throws std::invalid_argument,
  // changing nothing, for a day that is not eight digits or not later than the front's.
  void next_trading_day(const std::string& day);

  // ---- market
  // Makes `d` the instrument's quote, pushes it to its subscribers and matches resting orders.
  void push_depth(const CThostFtdcDepthMarketDataField& d);
  // Advances the price process of every subscribed instrument by `steps` and pushes each step.
  void tick(int steps = 1);
  // The instrument's current quote (zeroed record for an unknown id).
  CThostFtdcDepthMarketDataField quote(const std::string& instrument_id) const;

  // ---- observation (tests)
  int connection_count(FrontKind front) const;
  int logged_in_count(FrontKind front) const;
  // Waits until at least `n` connections of `front` are open at the front (a client's
  // OnFrontConnected may come before the front has taken the connection in).
  bool wait_connections(FrontKind front, int n, int timeout_ms) const;
  // Waits until at least `n` sessions of `front` are logged in.
  bool wait_logged_in(FrontKind front, int n, int timeout_ms) const;
  // A copy of the world as it stands.
  SimWorld world() const;
  // The account as the front answers ReqQryTradingAccount now (margins, profits and frozen funds
  // summed from its books).
  CThostFtdcTradingAccountField account() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fgsim
