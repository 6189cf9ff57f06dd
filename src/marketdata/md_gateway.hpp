// The live market-data gateway: logs in to a market-data front, subscribes and unsubscribes
// instruments in batches of at most 200 under its own rate gate, blanks untraded prices, drops
// unchanged ticks and hands every changed depth quote to its owner.
//
// Subscription requests do not queue one send each: they are merged into the differences between
// the wanted ids and what the front was asked for (an id the front already quotes, or one
// subscribed and unsubscribed again before anything went out, sends nothing), and each gate slot
// sends the oldest differences, at most 200 ids of one direction. So a request queued behind any
// number of repeats (ids the front never quotes, asked for again and again) goes out in the next
// slot. An id the front was asked for but has not quoted yet is asked for again by the next
// request naming it (a lost answer must not keep it quiet until the next login): once per send,
// however often it is named meanwhile.
//
// Threads:
//   - the native API's callback thread: connect, disconnect and login callbacks, tick intake,
//     subscribe and unsubscribe answers;
//   - "MD_init_notify": the connection watchdog (one wait, then it ends);
//   - the worker `exception` (returns at once);
//   - "_SubscribeMarketData": reads the owner's subscription channel, filters requests against
//     what the gateway receives and merges them into the pending differences (every request
//     already waiting on the channel before any of them is sent);
//   - "MD_whilereq": once logged in, sends the pending differences, one batch of at most 200 ids
//     per rate-gate slot cut when the slot opens, and the send items put on its channel; the
//     login is looked at again when the slot opens (a send never goes out on a connection whose
//     login has not been answered, or was refused: it waits for the next login);
//   - any caller thread: the direct SubscribeMarketData / UnSubscribeMarketData calls, ReqBack,
//     Release, Join, close and the state readers.
// The quote cache, the unsubscribed set, the wanted set, the ids the front was asked for and the
// pending differences are guarded by one short-held mutex; nothing is put on a channel while it
// is held. close() stops all four workers and
// releases the native API; the destructor calls it.
//
// After every login that follows construction or an outage the gateway sends its ready signal
// (true on Notify['ans_queue']) and subscribes again every instrument that was subscribed and
// not unsubscribed since (whether it has ticked or not), then every cached instrument not among
// them. The subscription thread makes that re-subscription, before the next item it handles
// (an item it took before the login included), so no item races it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "frame/quote_layout.hpp"
#include "marketdata/md_policy.hpp"
#include "platform/channels/owner_chan.hpp"
#include "platform/channels/thread_chan.hpp"
#include "platform/channels/work_thread.hpp"
#include "platform/ctp/ctp_md_api.hpp"

namespace fg {

// Makes the native API: flow folder, UDP flag, multicast flag, production flag (nullopt: the
// factory's own default, i.e. three arguments).
using MdApiFactory = std::function<CThostFtdcMdApi*(const std::string& flow_path, bool udp,
                                                    bool multicast,
                                                    std::optional<bool> production_mode)>;

struct MdGatewayArgs {
  std::string BrokerID;  // broker id, or the label of a broker preset
  std::string UserID;
  std::string Password;
  std::string AppID;        // empty: "FLNY_axjnb_4.2"
  std::string AuthCode;     // empty: the preset's
  std::string MdFrontAddr;  // empty: the fastest of the preset's market-data fronts
  std::shared_ptr<OwnerChan> Subscribequeue;  // subscription requests in (may be null)
  std::shared_ptr<OwnerChan> quote_queue;     // changed quotes out (may be null)
  // The owner's channels by name; "ans_queue" and "rtn_queue" are used by ReqBack.
  std::vector<std::pair<std::string, std::shared_ptr<OwnerChan>>> Notify;
  bool bIsUsingUdp = false;
  bool bIsMulticast = false;
  std::shared_ptr<RateTable> FTDmaxsize;  // null: Session 6, ReqQry 1, OrderInsert 6, OrderAction 6
  std::string s;                          // last folder segment
  std::string flowfile;                   // root of logs and flows; empty: the current folder
  std::optional<bool> ProductionMode = true;  // nullopt: left to the factory
  std::shared_ptr<ThreadChan> exception_queue;  // workers' error reports; null: a new channel
  MdApiFactory api_factory;                     // empty: CThostFtdcMdApi::CreateFtdcMdApi
  // An outer callback object that takes the callbacks named here in place of the gateway (it
  // may hand each back to the gateway's own handling); null or no names: the gateway takes every
  // callback itself. It must outlive the gateway's native API.
  CThostFtdcMdSpi* outer_callbacks = nullptr;
  std::vector<std::string> outer_callback_names;
  // Live (the default), or a back-test's gateway that opens nothing (md_policy.hpp).
  MdPolicy policy;
};

class MdGateway final : public CThostFtdcMdSpi {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the gateway and starts it (native API, then the four workers; under a Ready policy
  // only the ready signal). Throws
  // std::invalid_argument for a refused argument (a folder segment refused by check_segment,
  // a flowfile refused by check_folder_path, a text too long for the login record), KeyError
  // when a preset is needed and the BrokerID is no preset label, the probe's errors
  // (NoFrontReachable, std::invalid_argument) and FileError when a folder cannot be made.
  static std::unique_ptr<MdGateway> create(MdGatewayArgs args);
  // The two halves of create() for a host that must hold the gateway before any callback can
  // come: build() makes it without starting anything; start() then starts the native API and
  // the workers, once.
  static std::unique_ptr<MdGateway> build(MdGatewayArgs args);
  void start();
  ~MdGateway() override;
  MdGateway(const MdGateway&) = delete;
  MdGateway& operator=(const MdGateway&) = delete;

  // ---- native callbacks
  void OnFrontConnected() override;
  void OnFrontDisconnected(int nReason) override;
  void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) override;
  // The lists' callbacks (platform/ctp/ctp_md_api.hpp).
  FG_MD_CALLBACK_OVERRIDES

  // ---- operations
  // Queues one send item of "SubscribeMarketData" or "UnSubscribeMarketData" for the send thread
  // from kw's InstrumentIDList (and ReqID when present); std::invalid_argument for another name.
  void sendreq(std::string_view reqfuncname, const Record& kw);
  // Whether the callback `name` goes to the outer callback object.
  bool callback_relayed(std::string_view name) const;
  // One native call with all ids, on the caller's thread, once the rate gate admits it (no
  // batching, no login wait, no filtering). Returns false when close() cut the wait short.
  bool SubscribeMarketData(const std::vector<std::string>& InstrumentIDList);
  bool UnSubscribeMarketData(const std::vector<std::string>& InstrumentIDList);
  // rtn true: `data` on Notify['rtn_queue']; false: on Notify['ans_queue']; when present.
  void ReqBack(const Value& data, bool rtn);
  // The native API's Release (once; later calls do nothing) and Join (0 after Release).
  void Release();
  int Join();
  // Releases the native API (a send waiting on the front lets go), stops the four workers and
  // waits for them, then wipes the password and AuthCode. Never waits for the front. Idempotent.
  // Called on one of the gateway's own threads (on_own_thread: an owner's channel put or a
  // callback override reached from the native API's thread or a worker), it releases the API and
  // stops the workers but joins none of them, since close() waits for exactly those threads; a
  // later close() from elsewhere joins them.
  void close();
  // True on a thread that close() waits for: a worker of this gateway, or the native API's thread
  // inside a callback the relay passes on (an outer object's override).
  bool on_own_thread() const noexcept;
  // True once a close() from outside the gateway's threads has begun (it joins them).
  bool closed() const noexcept { return closed_.load(); }

  // ---- state (any thread)
  const std::string& BrokerID() const noexcept { return BrokerID_; }
  const std::string& BrokerArg() const noexcept { return broker_arg_; }
  const std::string& UserID() const noexcept { return UserID_; }
  const std::string& AppID() const noexcept { return AppID_; }
  // The credentials are never shown; these read them for the bindings.
  const std::string& Password() const noexcept { return Password_; }
  const std::string& AuthCode() const noexcept { return AuthCode_; }
  const std::string& MdFrontAddr() const noexcept { return MdFrontAddr_; }
  double lat() const noexcept { return lat_; }
  std::int64_t nRequestID() const noexcept { return nRequestID_.load(); }
  const std::string& s() const noexcept { return s_; }
  const std::shared_ptr<RateTable>& FTDmaxsize() const noexcept { return FTDmaxsize_; }
  bool is_login() const noexcept { return is_login_.load(); }
  bool Disconnected() const noexcept { return Disconnected_.load(); }
  const std::string& flowfile() const noexcept { return flowfile_; }
  const std::string& logfile() const noexcept { return logfile_; }
  const std::string& flowTrader() const noexcept { return flowTrader_; }
  const std::optional<bool>& ProductionMode() const noexcept { return ProductionMode_; }
  const MdPolicy& policy() const noexcept { return policy_; }
  // Absent until the first successful login.
  std::optional<std::string> TradingDay() const;
  // Copies: InstrumentID -> quote dict in the order the instruments were first cached; the
  // unsubscribed ids (sorted); the wanted ids in request order.
  Record Quote() const;
  std::vector<std::string> UnsubQuote() const;
  std::vector<std::string> wanted() const;
  bool has_quote(std::string_view id) const;
  // Whether the password or the AuthCode is still in the gateway's memory (not after close()).
  bool holds_secrets() const;

  const std::shared_ptr<ThreadChan>& exception_queue() const noexcept { return exception_queue_; }
  const std::shared_ptr<ThreadChan>& TimeFrequency() const noexcept { return TimeFrequency_; }
  const std::shared_ptr<ThreadChan>& sendReqQryqueue() const noexcept { return sendReqQryqueue_; }
  // The workers (a gateway under a Ready policy has none: do not ask it).
  WorkThread& init_queue() const noexcept { return *init_queue_; }
  WorkThread& exception() const noexcept { return *exception_; }
  WorkThread& CheckSubscribeMarketData() const noexcept { return *CheckSubscribeMarketData_; }
  WorkThread& sendreqqry() const noexcept { return *sendreqqry_; }
  CThostFtdcMdApi* CMdApi() const noexcept { return CMdApi_; }

  // ---- native API wrappers (the construction calls them once, in this order)
  void RegisterFront();
  void RegisterSpi();  // the gateway itself, or its relay when an outer object overrides callbacks
  void Init();

  // ---- worker bodies (the workers run them; callable on their own for a caller's thread)
  void init_notify();
  void subscribe_loop();
  void send_loop();

 private:
  explicit MdGateway(MdGatewayArgs args);

  bool wait_login();  // false when stopping
  bool wait_gate(const Record& kw);  // false when stopping
  // Waits for the gate's slot, then takes `send_lock` (on send_mu_) with the gateway logged in:
  // a login lost while the slot was shut is waited for again, and the slot after it. False when
  // stopping (the lock not held).
  bool wait_gate_logged_in(const Record& kw, std::unique_lock<std::mutex>& send_lock);
  void handle_subscription(const Value& item);
  void queue_batch(bool subscribe, std::vector<std::string> batch, const Value* req_id);
  // Takes the ids into the wanted set (or out of it) and records how that differs from what the
  // front was asked for. The quote filter changes at once (quotes of an unsubscribed id stop
  // here, before anything is sent). `asked` is true for the owner's own requests: an id among
  // them that has no quote yet is asked for again though the front was asked this session (its
  // answer may never have come), once however often it is named before the next send.
  void merge_changes(bool subscribe, const std::vector<std::string>& ids, const Value* req_id, bool asked);
  // Called under book_mu_: id differs (or no longer differs) from the front's subscriptions;
  // `again`: a subscription to send even if the front was asked for it (see merge_changes).
  void set_pending(const std::string& id, bool subscribe, bool differs, const Value* req_id, bool again = false);
  // Hands the send thread the pending differences (one wake-up item on its channel at a time).
  void publish_pending();
  // Sends one batch of the pending differences once the gate admits it.
  void send_pending();
  void send_item(const Value& item);
  // One native call for ids, its log line, and the gate's record of it; the native code.
  int send_now(bool subscribe, const std::string& what, const Record& kw, const std::vector<std::string>& ids);
  // Marks ids subscribed at the front (or not), for the session counted by `session`.
  void note_front(bool subscribe, const std::vector<std::string>& ids, std::uint64_t session);
  int native_ids(bool subscribe, const std::vector<std::string>& ids);
  bool direct(bool subscribe, const std::vector<std::string>& ids);
  // Asks again for every id wanted or cached up to book sequence `mark` (the login's): merged into
  // the pending differences, which the caller then publishes.
  void resubscribe_after_login(std::uint64_t mark);
  // Takes the re-subscription a login asked for, when one is due and the gateway logged in:
  // its sequence mark.
  std::optional<std::uint64_t> take_resubscription();
  void log(const std::string& text, bool print) const;
  std::shared_ptr<OwnerChan> notify_chan(std::string_view name) const;

  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>()(s);
    }
  };
  struct Cached {
    CThostFtdcDepthMarketDataField rec;
    std::uint64_t seq;
    // The quote dict of `rec` when the intake built one for the channel (None otherwise): the
    // notice and Quote() share its body instead of building it again. It holds the figures of
    // `rec` (the next tick writes only the members in which it differs).
    Value quote{};
    // Dicts of earlier ticks, kept while a consumer may still hold their notices: a tick that
    // finds `quote` still held refills one of these that was let go, so a consumer running a
    // few rounds of the instruments behind costs no new dict per tick (and frees none).
    std::array<Value, 3> spares{};
    std::uint8_t next_spare = 0;  // the spare replaced when none was let go
    // The id's last ticks and what each changed, handed with each quote to a reader on the
    // putting thread (QuoteSteps; `quote` is set at the put).
    QuoteSteps steps{};
    // The id as an interned text, made once: every quote of the id carries it as its
    // InstrumentID, so a reader down the road finds its own records of the id by the text's
    // address instead of hashing the text per tick.
    Value id_key{};
    // Quotes refused in a row against `rec` alone (quote_held_refusal); at kHeldOutAtMost the
    // next one is taken whatever `rec` says.
    std::uint8_t held_out = 0;
  };

  MdPolicy policy_;
  // construction values; the secrets under secret_mu_ (close() wipes them)
  std::string broker_arg_;
  std::string BrokerID_, UserID_, Password_, AppID_, AuthCode_, MdFrontAddr_;
  mutable std::mutex secret_mu_;
  double lat_ = 0.0;
  std::string s_, flowfile_, logfile_, flowTrader_;
  std::optional<bool> ProductionMode_;
  bool udp_ = false, multicast_ = false;
  MdApiFactory api_factory_;

  std::atomic<std::int64_t> nRequestID_{0};
  std::shared_ptr<OwnerChan> quote_queue_, Subscribequeue_;
  std::vector<std::pair<std::string, std::shared_ptr<OwnerChan>>> Notify_;
  std::shared_ptr<RateTable> FTDmaxsize_;
  std::shared_ptr<ThreadChan> TimeFrequency_, sendReqQryqueue_, exception_queue_;

  // login state; is_login_ changes under login_mu_ so that waiters never miss it
  std::atomic<bool> is_login_{false};
  std::atomic<bool> Disconnected_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex login_mu_;
  std::condition_variable login_cv_;
  std::optional<std::string> TradingDay_;  // under login_mu_
  // The login's trading day as a number (0: unknown), read by the tick intake without a lock.
  std::atomic<int> front_day_{0};
  bool resubscribe_due_ = false;            // under login_mu_: a login's re-subscription to make
  std::uint64_t resubscribe_mark_ = 0;      // under login_mu_: the book sequence at that login
  bool subscription_thread_live_ = false;   // under login_mu_

  // books
  mutable std::mutex book_mu_;
  // Instrument and reason of every quote not taken that was logged (under book_mu_): each is
  // logged once.
  std::unordered_set<std::string> refused_told_;
  using QuoteMap = std::unordered_map<std::string, Cached, SvHash, std::equal_to<>>;
  QuoteMap Quote_;
  // Quote_'s entries by id for the tick intake, in one flat table probed from the id's hash
  // (linear probing, at most half full, a free slot ends a search): a tick finds its entry with
  // one look at a slot and none at the map's buckets or other entries. The map's entries stay in
  // place while it grows. Every entry of Quote_ has its slot: entries come in through
  // emplace_cached and leave through erase_cached. Under book_mu_.
  struct QuoteSlot {
    std::size_t hash = 0;
    QuoteMap::value_type* entry = nullptr;
  };
  std::vector<QuoteSlot> quote_slots_;
  std::size_t quote_slots_used_ = 0;
  QuoteMap::value_type* find_cached(std::string_view id, std::size_t hash) const noexcept;
  Cached& emplace_cached(std::string_view id, std::size_t hash, Cached c);
  void erase_cached(QuoteMap::iterator it);
  std::unordered_set<std::string, SvHash, std::equal_to<>> UnsubQuote_;
  std::unordered_map<std::string, std::uint64_t, SvHash, std::equal_to<>> wanted_;
  std::uint64_t seq_ = 0;
  std::uint64_t ticks_ = 0;  // quotes handed on so far (their tick numbers)
  const std::uint64_t steps_source_ = new_quote_source();
  // Ids the front was asked to send this session (subscriptions accepted or on their way, taken
  // back when refused); emptied by every login, as the front forgets a session's subscriptions.
  std::unordered_set<std::string, SvHash, std::equal_to<>> at_front_;
  // Cached ids whose subscription the front refused since they were last asked for: quiet
  // though cached, so the owner's next request for one is sent.
  std::unordered_set<std::string, SvHash, std::equal_to<>> refused_;
  std::uint64_t session_ = 0;  // logins so far
  // The differences still to send, by id and in the order they arose.
  struct PendingChange {
    std::uint64_t order;
    bool subscribe;
    std::optional<Value> req_id;  // the ReqID of the request that made the difference
    bool again = false;           // a subscription asked for again while it has no quote
  };
  std::unordered_map<std::string, PendingChange, SvHash, std::equal_to<>> pending_;
  std::map<std::uint64_t, std::string> pending_order_;
  std::uint64_t pending_seq_ = 0;
  bool send_due_ = false;  // a wake-up item for the pending differences is on _sendReqQryqueue

  // Held by the send thread from its look at the login to the end of its native call, and by
  // OnFrontDisconnected to clear the login: a send goes out only on the connection whose login
  // it saw.
  std::mutex send_mu_;

  // native API
  std::mutex api_mu_;
  CThostFtdcMdApi* CMdApi_ = nullptr;
  bool released_ = false;

  std::unique_ptr<CThostFtdcMdSpi> relay_;  // registered in place of the gateway when set
  std::atomic<bool> started_{false};
  std::unique_ptr<WorkThread> init_queue_, exception_, CheckSubscribeMarketData_, sendreqqry_;
  std::mutex close_mu_;
  std::atomic<bool> closed_{false};
  // The stop without the joins: the stop flag, the workers' stop token, the native API released.
  void ask_stop();
  // close() on any other thread: the stop, then every worker joined and the secrets wiped.
  void close_and_join();
};

}  // namespace fg
