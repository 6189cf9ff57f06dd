// Inner parts of the simulated front, shared by its source files.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/ctp/wire.hpp"
#include "platform/simfront/sim_front.hpp"
#include "platform/simfront/sim_market.hpp"

namespace fgsim {

using fgwire::Msg;

// Whether an order of this status still works at the front (queued, in part or whole, or not
// yet known).
inline bool working(char status) {
  return status == THOST_FTDC_OST_PartTradedQueueing || status == THOST_FTDC_OST_NoTradeQueueing ||
         status == THOST_FTDC_OST_Unknown;
}

// One client connection: a reader thread (requests) and a writer thread (answers, pushes, heartbeats).
struct Conn {
  int id = 0;
  // The socket. The reader thread closes it, under out_mu, once the writer thread has ended and
  // the connection is out of Impl::conns, and sets -1: besides those two threads, any thread
  // uses it under out_mu only.
  int fd = -1;
  FrontKind kind = FrontKind::Trade;

  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<std::string> out;
  std::size_t out_bytes = 0;  // bytes in `out`
  bool closed = false;   // no more output; the connection is going away
  bool silent = false;   // sends nothing at all (heartbeat time-out on the client)
  bool writing = false;  // the writer thread is sending outside the lock
  std::int64_t last_send_ns = 0;
  std::thread writer;
  std::atomic<std::int64_t> last_recv_ns{0};

  // Session state, guarded by Impl::mu.
  bool authenticated = false;
  bool logged_in = false;
  std::string user_id;
  std::string product_info;
  int session_id = 0;
  std::set<std::string> subs;  // market-data subscriptions
  // Requests of this link held back (a Late script) or waiting behind one, and when the last of
  // them is taken: the link's requests are taken in the order they came.
  int held_back = 0;
  std::chrono::steady_clock::time_point held_until{};
};
using ConnPtr = std::shared_ptr<Conn>;

// A request as received (the body copied out of the read buffer).
struct Request {
  Msg type = Msg::None;
  int request_id = 0;
  int aux = 0;
  int aux2 = 0;
  std::string body;
};

// A return of the private topic, kept for replay at login.
struct FlowItem {
  int seq = 0;
  Msg type = Msg::None;
  std::string body;
};

// Tests only: when set, a connection's reader thread calls it with the descriptor number its
// socket had, once it has closed that socket and before it counts itself out, holding no lock (a
// test holds the thread there while another socket takes the number).
extern std::atomic<void (*)(int fd)> reader_closed_hook;

struct SimFront::Impl {
  explicit Impl(SimWorld world, SimFrontOptions options);
  ~Impl();

  SimFrontOptions opts;

  // Everything below is guarded by `mu`, unless noted.
  mutable std::mutex mu;
  SimWorld w;
  std::unordered_map<std::string, Market> markets;
  std::unordered_map<std::string, std::vector<std::string>> combinations_of;  // leg -> combination ids
  std::unordered_map<std::string, std::vector<std::size_t>> resting;  // instrument -> order indexes
  std::map<std::tuple<int, int, std::string>, std::size_t> order_by_ref;
  std::map<std::pair<std::string, std::string>, std::size_t> order_by_sysid;
  std::vector<double> order_fee_frozen;  // by order index: frozen commission of resting opens
  long next_sysid = 100001;
  long next_tradeid = 100001;
  long next_local = 1;
  int next_sequence = 1;
  int next_session = 100001;
  int external_session = 0;
  // The numbers the numbering file held at construction (sysid, tradeid, sequence), and the text
  // last written to it.
  std::array<long, 3> kept_numbers{0, 0, 0};
  std::string kept_text;
  // The file the state is written to (the numbering file, or the target of its link), the lock
  // this front holds on it (-1: none) and the kinds of write failure said since the last write
  // that succeeded.
  std::string kept_path;
  int kept_lock = -1;
  std::set<std::string> kept_faults;
  bool pad_ids = false;
  int forced_trade_type = -1;
  bool trade_before_order = false;
  struct Overcount {
    std::string instrument_id;
    int extra = 0;
    int count = 0;
  };
  Overcount overcount;  // see SimFront::overcount_lots
  // Returns held back: captured while a fill is injected, and withheld order returns.
  std::vector<std::pair<Msg, std::string>>* capture = nullptr;
  std::vector<std::pair<Msg, std::string>> withheld;
  int drop_after = 0;  // private returns still to send before the trade connections drop; 0: off
  int drop_reason = 0;
  std::vector<FlowItem> flow;
  int flow_seq = 0;
  std::map<Msg, Script> scripts;
  // A trading user's requests held back on any of its links, and when the last is taken: a login
  // on a new link waits behind them, as a front takes one user's requests in the order it
  // received them (an order received on a link that went away is booked before the next
  // session's login is answered, so that session's order query lists it).
  struct UserLine {
    int held_back = 0;
    std::chrono::steady_clock::time_point held_until{};
  };
  std::map<std::string, UserLine> user_lines;
  struct Canned {
    std::vector<CannedRecord> records;
    int count = 1;
  };
  std::map<Msg, Canned> canned;
  std::map<Msg, int> counts;
  std::map<Msg, std::string> last_bodies;  // the last request body of each kind
  std::map<int, ConnPtr> conns;
  // Connections that have not yet presented the key the front requires (opts.client_key): not
  // counted, told nothing (no Hello, no flow-control order) and handed no request; closed at
  // stop() as the others are.
  std::map<int, ConnPtr> unproven;
  int next_conn_id = 1;
  struct PendingRefusal {
    FrontKind front;
    fgwire::RefuseBody body;
  };
  std::vector<PendingRefusal> pending_refusals;

  // Listeners (guarded by life_mu).
  std::mutex life_mu;
  int trade_listen = -1;
  int md_listen = -1;
  std::atomic<int> trade_port{0};
  std::atomic<int> md_port{0};
  std::atomic<bool> listening{false};
  std::thread trade_acceptor, md_acceptor;

  // Reader threads alive (guarded by mu; signalled on conn_cv).
  int active_readers = 0;
  mutable std::condition_variable conn_cv;

  // Background threads.
  std::atomic<bool> shutting{false};
  std::thread ticker;
  std::thread timer;
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;

  // Flow-control acknowledgements (guarded by ack_mu).
  std::mutex ack_mu;
  std::condition_variable ack_cv;
  std::map<int, int> acks;
  int next_token = 1;

  // ---- life (sim_front.cpp)
  void start();
  void stop();
  void accept_loop(int listen_fd, FrontKind kind);
  void reader_loop(ConnPtr c);
  // Takes a connection in: counted, sent the Hello and the flow-control orders waiting for its
  // front. Holds `mu`.
  void admit(const ConnPtr& c);
  // Whether the first frame of a connection presents the key the front requires.
  bool presents_key(const fgwire::Frame& f) const;
  void writer_loop(ConnPtr c);
  void timer_loop();
  void ticker_loop();
  void schedule(int delay_ms, std::function<void()> fn);
  void schedule_at(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  // The script `it` points at, counted as used once (gone with its last use). Holds Impl::mu.
  Script take_script(std::map<Msg, Script>::iterator it);
  // Takes `r` at `when`, behind what the link holds back already, under the session it came on
  // (see dispatch). Holds Impl::mu.
  void take_in_turn(const ConnPtr& c, const Request& r, std::chrono::steady_clock::time_point when,
                    bool scripted);
  static void close_conn(Conn& c);
  // Drops the connections of `front` as drop_connections does; returns how many. Holds `mu`.
  int drop_locked(int reason, FrontKind front);

  // ---- output (sim_front.cpp); callers hold `mu`
  static std::string frame(Msg type, int request_id, bool last, const CThostFtdcRspInfoField* info,
                           const void* body, std::size_t size, int aux = 0, int aux2 = 0);
  // Queues bytes for the connection (written at once when nothing waits before them). A
  // connection whose queue would pass opts.max_output_bytes is dropped instead.
  void send(Conn& c, std::string bytes);
  template <class R>
  void answer(Conn& c, Msg type, int request_id, const R* rec, const CThostFtdcRspInfoField* info, bool last) {
    const bool unended = unended_conn.lock().get() == &c;  // a single-record answer too
    send(c, frame(type, request_id, last && !unended, info, rec, rec ? sizeof(R) : 0));
  }
  // Every record in turn, bIsLast on the last; none: one answer without record.
  template <class R>
  void answer_all(Conn& c, Msg type, int request_id, const std::vector<R>& recs) {
    const bool unended = unended_conn.lock().get() == &c;
    if (recs.empty()) {
      send(c, frame(type, request_id, !unended, nullptr, nullptr, 0));
      return;
    }
    std::string bytes;
    const bool split = split_ms > 0 && split_conn.lock().get() == &c && recs.size() > 1;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      fgwire::encode(bytes, type, request_id, !unended && i + 1 == recs.size(), nullptr, &recs[i], sizeof(R));
      if (split && i == 0) {
        send(c, std::move(bytes));
        bytes.clear();
      }
    }
    if (!split) {
      send(c, std::move(bytes));
      return;
    }
    // The rest of a split answer follows later, the connection's other output meanwhile free.
    std::weak_ptr<Conn> wc = split_conn;
    schedule(split_ms, [this, wc, rest = std::move(bytes)]() mutable {
      ConnPtr live = wc.lock();
      if (!live) return;
      std::lock_guard<std::mutex> lk(mu);
      send(*live, std::move(rest));
    });
  }
  // A request answered by a Split script: its connection and the delay of its answer's rest,
  // set while the request is handled.
  std::weak_ptr<Conn> split_conn;
  int split_ms = 0;
  // A request answered by an Unended script: its connection, set while the request is handled.
  std::weak_ptr<Conn> unended_conn;
  // A request handled under a KeepLink script: its connection, set while the request is handled.
  std::weak_ptr<Conn> kept_conn;
  static CThostFtdcRspInfoField info(int id, std::string_view msg);
  // A private-topic return: numbered, kept for replay and sent to every logged-in trade session.
  void emit_return(Msg type, const void* rec, std::size_t size);
  void emit_returns(const std::vector<std::pair<Msg, std::string>>& events);
  void replay_flow(Conn& c, int mode, int after_seq);
  // ---- the kept state in the numbering file (sim_kept_state.cpp), when the options name one
  // Reads the file's numbers into kept_numbers and, when it keeps books, puts its trading day
  // (unless the options name one), account, lots, combination rows, orders and trades in place
  // of the world's; a missing file is a first start. A file that cannot be read or parsed, was
  // kept for another broker or investor, holds a number out of its counter's range or books an
  // instrument the world lacks throws std::invalid_argument and changes nothing. Construction
  // only, before the counters and indexes are made from the books.
  void restore_kept_state();
  // The reading part of restore_kept_state, once the lock is held.
  void read_kept_state();
  // Takes the lock on the kept file (kept_path + ".lock") for this front; throws
  // std::invalid_argument naming the lock when another front holds it. Construction, or start()
  // after a stop() (holding `mu`).
  void lock_kept_file();
  // Lets the kept file go, at stop(): written no more until a start() takes it again.
  void unlock_kept_file();
  // Settles the books of the day on file for a start on a later day (see SimFrontOptions::
  // numbering_file); `last_prices`: the prices the front last quoted that day, by instrument.
  // Construction, or next_day.
  void settle_day(const std::unordered_map<std::string, double>& last_prices);
  // SimFront::next_trading_day (caller holds `mu`).
  void next_day(const std::string& day);
  // Writes the counters, the trading day and the books when they changed since the last write
  // (caller holds `mu`, or construction); called before returns leave, so no number a client saw
  // is handed out again and no booked fill is forgotten after a restart. The whole state is
  // rewritten each time: meant for the books of tests, not of benchmarks.
  void keep_state();

  // ---- requests (sim_trading.cpp); callers hold `mu`
  void dispatch(const ConnPtr& c, const Request& r, bool scripted, bool in_turn = false);
  // A request of either front, by the link's kind.
  void handle(const ConnPtr& c, const Request& r);
  void handle_trade(Conn& c, const Request& r);
  void handle_md(Conn& c, const Request& r);
  void answer_scripted_error(Conn& c, const Request& r, const CThostFtdcRspInfoField& e);
  void answer_empty(Conn& c, const Request& r);
  void answer_canned(Conn& c, const Request& r, const std::vector<CannedRecord>& records);

  void order_insert(Conn* requester, const CThostFtdcInputOrderField& in, int request_id, int session_id,
                    const ExternalOrder* external, std::string* sysid_out);
  void order_action(Conn& c, const CThostFtdcInputOrderActionField& in, int request_id);
  void match_resting(const std::string& instrument_id);
  // Books one fill of an order (its trades, the investor's books, the order's volumes) and
  // appends the order return and then the trade returns to `events`. A close that the lots
  // cannot cover books nothing and returns false.
  bool book_fill(std::size_t order_index, double price, int volume, std::vector<std::pair<Msg, std::string>>& events);

  // ---- market (sim_front.cpp); callers hold `mu`
  void init_markets();
  Market* market(const std::string& id);
  const Market* market(const std::string& id) const;
  void step_market(const std::string& id);
  void refresh_combination(const std::string& id);
  void refresh_dependents(const std::string& leg);  // combinations that have this leg
  void push_quote(const std::string& id);
  void push_quotes(const std::set<std::string>& ids);
  std::set<std::string> subscribed_instruments() const;
  double mark_price(const std::string& id) const;

  // ---- ids
  std::string make_id(long n) const;
  std::string now_time() const;
};

}  // namespace fgsim
