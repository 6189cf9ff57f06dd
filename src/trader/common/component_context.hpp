// What the trader gives each of its components: the lock of the books, the policy (and its
// clock), the request road, the log and the owner's notice road. A component gets these, not the
// gateway.
//
// How a component is wired to what it needs (the one way, for every component):
// - The owner builds the components in their layer order (accounting < positions < orders <
//   trades) and gives each, in its constructor, this context and references to the components
//   below it that it uses. It asks them through their operations and reads their books through
//   their const views (Accounting::account, Positions::details, ...), never through books().
// - A book is written only by the component that owns it, through its operations: the figures of
//   the account by Accounting::set_account_figures, a fill's lots and combination rows by
//   Positions::add_lot and close_on_books, the frozen volumes of a position record by
//   Positions::store_frozen, the order book's store hook by Orders::on_order_stored.
// - What a component reads of a component above it (whose type the layer order keeps it from
//   naming) is a const view of common/book_views.hpp, built from the owning component's view()
//   and handed over once by the owner before the workers start (Accounting::read_books,
//   Orders::read_trades).
// No component gets another's books by pointer, nor a table of closures standing for another
// component; the functions below are the owner's own services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/value.hpp"
#include "frame/gateway_common.hpp"
#include "trader/common/books.hpp"
#include "trader/common/marked_book.hpp"
#include "trader/common/request_record.hpp"
#include "trader/common/trader_policy.hpp"

namespace fg {

// What a whole number another party gave as an OrderRef of this session (the login's MaxOrderRef,
// an order return's OrderRef) did to the trader's numbering.
enum class OrderRefSeen {
  Behind,  // at or below the counter: nothing moved
  Raised,  // the counter moved up to it: the next order comes after it
  TooFar,  // past kOrderRefRaiseLimit: not taken, the counter stays where it was
};

// The largest OrderRef the field holds (12 characters).
inline constexpr std::int64_t kLastOrderRef = 999'999'999'999;
// The highest ref another party's number may raise the counter to. Past it the counter is not
// raised: the trader's own numbering keeps 100 billion refs inside the field however a front
// numbers, so no frame can number the trader out of its field.
inline constexpr std::int64_t kOrderRefRaiseLimit = kLastOrderRef - 100'000'000'000;

struct ComponentContext {
  // The trader's data_lock (re-entrant): held for every read and write of a book.
  std::recursive_mutex* lock = nullptr;
  // The trader's policy: what its host changes (where rates come from, who holds the truth of
  // the books, the order road, the quote snapshot). Every component asks it through policy_of;
  // null in a context built by hand, which then runs under the live policy.
  const TraderPolicy* policy = nullptr;
  // The policy's clock: every "now" of the books and of texts handed to the strategy.
  books::NowFn now;
  // Builds, numbers and queues a request of a kind (the trader's sendreq).
  std::function<RequestRef(std::string_view kind, Record kw)> send;
  // The same for a request record its caller made (and may have named elsewhere) first.
  std::function<void(std::string_view kind, const RequestRef& request)> send_request;
  // The outcome of a waited query (True, or None when it failed; nullopt when the request was
  // not queued, the trader stopped or the deadline passed) and its answer (nullopt at the
  // time-out): each takes only what was posted for its own request number.
  std::function<std::optional<Value>(const RequestRef& kw, std::chrono::steady_clock::time_point deadline)>
      wait_outcome;
  std::function<std::optional<Value>(const RequestRef& kw, std::chrono::nanoseconds timeout)> wait_answer;
  // Writes a line to the daily log (printing it too when asked); takes data_lock itself.
  std::function<void(const std::string& line, bool print)> log;
  // Pushes (rtn true) or answers (rtn false) a copy of a value on the owner's notice channels.
  std::function<void(const Value& data, bool rtn)> notify;
  // Pushes a notice already copied under data_lock, by move (rtn true).
  std::function<void(Value data)> push;
  // Puts a SubscriptionRequest on the owner's subscription channel; false when there is none.
  std::function<bool(Value request)> subscribe;
  // Whether subscribe() has a channel to put on, so a caller builds no request nobody takes;
  // unset: it may have one.
  std::function<bool()> subscribes;
  // The trader's trading day (text of eight digits; empty before the first login).
  std::function<std::string()> trading_day;
  // Sets the trader's trading day (a quote engine that takes it from the quotes); never waits.
  std::function<void(const std::string& day)> set_trading_day;
  // The login flag, and a wait for it that gives false once the trader is stopping.
  std::function<bool()> is_login;
  std::function<bool()> wait_login;
  // Whether the current login's ready signal was given (may be null: always). Until then the
  // login's account answer, composed after every return that came before the login's mark, is
  // the front's word on the account.
  std::function<bool()> ready_given;
  // Whether the trader is stopping or stopped: nothing is sent from then on (may be null: never).
  std::function<bool()> stopped;
  // Puts a quote on each of the owner's market-data channels, in their order.
  std::function<void(const Value& quote)> market_data;
  // Waits for the order road's reply to this request (its own number only); nullopt at the
  // time-out or when the trader stops.
  std::function<std::optional<Value>(const RequestRef& kw, std::chrono::nanoseconds timeout)> wait_order_reply;
  // Offered by an order or a cancel once its request is on the order road: `finish` is the rest
  // of the operation (the wait for the reply and the result made of it). True: the thread that
  // runs the operation leaves `finish` to be run and answered later, and the operation returns
  // at once (what it returns then is not used); false: the operation runs `finish` itself. Unset:
  // never taken.
  std::function<bool(const RequestRef& kw, std::function<Value()>& finish)> answer_later;
  // The RequestRecord of request n while the trader keeps it (in flight, or among the recent
  // finished ones); null otherwise.
  std::function<RequestRef(std::int64_t n)> request;
  // This session's FrontID and SessionID ("roruz" for both before the first login).
  std::function<std::pair<Value, Value>()> session;
  // Raises the trader's order-reference counter to `ref` when that is larger and within
  // kOrderRefRaiseLimit (as the login's MaxOrderRef does): the next order it numbers comes after
  // it. May be empty.
  std::function<OrderRefSeen(std::int64_t ref)> raise_order_ref;
  // Tells the positions component what a writer of the detail, combination, position or
  // instrument book changed, with data_lock held (Positions::mark; marked_book.hpp).
  std::function<void(MarkedBook book, std::string_view id)> mark;
  // Asks for a follow-up query (fresh positions or account values): queued in the query merger's
  // lane unless one of the same kind and InstrumentID waits there already, which then answers for
  // this ask too (session/query_merger.hpp); true when it queued. Never call under data_lock.
  std::function<bool(std::string_view kind, Record kw)> send_once;
  // Asks the broker for its word on the trading day, where a return of this session came dated
  // `day`, later than the books': the trader logs in again (it logs out; the front ends the
  // link, and the next link's login answers the front's day). Never call under data_lock. May
  // be empty.
  std::function<void(const std::string& day)> confirm_day;
  // A number that moves on every connection and loss: the books a re-initialisation queries
  // again hold whatever the front had done before it moved.
  std::function<std::uint64_t()> session_epoch;
  // Puts a token ("order", "trade") on the snapshot writer's channel; never waits.
  std::function<void(Value token)> save_data;
  // Stores or merges a quote into the quote cache under its id (Positions::cache_quote, which
  // keeps the quote engine's indexes), data_lock held: where a component below the positions
  // takes a quote snapshot the cache did not hold. Empty: the snapshot is not kept.
  std::function<void(const std::string& id, Record quote)> cache_quote;
  // The number of the request on the query road (0: none), and the answer that releases it: the
  // reply on the waited answers under its number and its last CompletionItem on the road. Used
  // by the order-return consumer under the policy's order_returns_answer_the_road; may be empty.
  std::function<std::int64_t()> road_request;
  std::function<void(std::int64_t n, Value reply)> answer_road;
  // A return consumer took the login's mark (is_login_booked_mark) off its channel: every return
  // that came before the login's last answer is in the books. May be empty.
  std::function<void(const Value& mark)> login_booked;
  // The trade intake took a query mark (is_booked_query_mark): every fill that came before it is
  // booked, or parked for its order; the mark's query may leave. May be empty.
  std::function<void(const Value& mark)> booked_query;
};

// The type name of the mark a login puts behind the returns on each return consumer's channel.
extern const char* const kLoginBookedMark;
bool is_login_booked_mark(const Value& v) noexcept;
// The type name of the mark a query waits behind on the trade intake's channel until every fill
// before it is booked (TraderGateway::ask_when_booked).
extern const char* const kBookedQueryMark;
bool is_booked_query_mark(const Value& v) noexcept;

// The mark a waiter puts behind every item already on a worker's channel: the worker passes it
// when it takes it off (before anything else it does with items), and the waiter learns that
// every item before it has been taken. Never put on a channel whose worker does not pass it.
struct ReadUpTo {
  std::mutex mu;
  std::condition_variable cv;
  bool passed = false;
};
extern const char* const kReadUpToMark;
bool is_read_up_to_mark(const Value& v) noexcept;
// The worker took `mark` off its channel: its waiter goes on.
void pass_read_up_to(const Value& mark);

// The policy the context names; the live policy (the defaults of TraderPolicy) when it names none.
const TraderPolicy& policy_of(const ComponentContext& ctx);

// The policy's clock read once (the system clock when the context has none).
books::SysClock::time_point now_of(const ComponentContext& ctx);
// The date-time text of the policy's clock (the system clock when the context has none): the
// stamp of every text a component makes, whether it is handed to the strategy or logged.
std::string now_text(const ComponentContext& ctx);

// The answer of an operation whose rules are not built yet: logs and returns the text
// "<name> not available yet" with its arguments; it never makes up a result.
Value not_available(const ComponentContext& ctx, std::string_view name, Record args);

// Takes items off `chan` (a ThreadChan or an OwnerChan) until the stop token: the worker of a
// component whose intake is not built yet honours the stop token and does nothing else.
template <class Chan>
void drain_until_token(Chan& chan) {
  for (;;)
    if (is_exception_token(chan.get())) return;
}

}  // namespace fg
