// The two send threads: the query road (one query in flight, waiting for its last answer) and
// the order road (sends as soon as logged in, books a placeholder order and replies at once; an
// order reaching an idle road with the gate open is sent on the thread that made it).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/literal_key.hpp"
#include "core/settings.hpp"
#include "core/textforms.hpp"
#include "frame/daily_log.hpp"
#include "frame/presets.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/common/console_writer.hpp"
#include "trader/session/line_stamp.hpp"
#include "trader/session/request_repr.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

namespace {

using namespace std::chrono_literals;

// How often a gate wait looks whether the trader stops.
constexpr auto kStopCheck = 100ms;
// How often the query road, with follow-ups waiting behind a closed rate gate, looks whether the
// gate opened (while it waits for a caller's query to come).
constexpr auto kFollowUpLook = 5ms;
// How long after a caller's query the follow-ups still give way to that caller's next one.
constexpr auto kCallerNext = 50ms;
// How long the query road gives a front that answered a logout to end the link, as a front does
// right after its answer, before it ends the link itself.
constexpr auto kLogoutLinkEnd = 3s;

// The line of a request leaving on the order road, "<stamp> -<operation>:<outcome>,nRequestID:<n>,
// 参数:<request's repr, capped>\n", written into one buffer sized for the common request: the
// request's repr goes straight into the line, not through a text of its own.
std::string sent_line(std::chrono::system_clock::time_point stamp, std::string_view reqoper, const std::string& outcome,
                      std::int64_t n, const Record& req) {
  std::string line;
  line.reserve(768);
  append_line_stamp(line, stamp);
  line.append(" -").append(reqoper).append(":").append(outcome).append(",nRequestID:");
  char digits[24];
  const int len = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
  line.append(digits, static_cast<std::size_t>(len)).append(",参数:");
  const std::size_t from = line.size();
  append_request_repr(line, req);
  if (line.size() - from > kRequestTextCap) {
    std::string capped = capped_text(line.substr(from));
    line.resize(from);
    line += capped;
  }
  line += "\n";
  return line;
}

}  // namespace

bool TraderGateway::wait_gate(const RequestItem& item) {
  while (!stopping_.load()) {
    if (TimeFrequency_->wait_admit(item.charge, Clock::now() + kStopCheck)) return true;
  }
  return false;
}

// ------------------------------------------------------------------ query road

// A query of the strategy sent before the login (between authentication and login, or during the
// initialisation) would be refused as "not logged in"; it waits for the login instead, in its
// arrival order, while the chain's own queries pass it. So does one taken once a loss is counted
// but before the login flag went down with it (OnFrontDisconnected): taken under the count of
// that loss, it would pass the look at the send (whilereq) and go out on the next connection
// ahead of its login. Held, it is answered unsent with the others the loss or the next
// connection drains.
std::shared_ptr<RequestItem> TraderGateway::next_query(std::uint64_t& taken_gen) {
  // Under req_mu_.
  auto logged_in = [this] { return is_login_.load() && !link_lost_; };
  for (;;) {
    {
      std::lock_guard lk(req_mu_);
      taken_gen = disconnect_gen_;
      if (logged_in() && !held_for_login_.empty()) {
        std::shared_ptr<RequestItem> ip = std::move(held_for_login_.front());
        held_for_login_.pop_front();
        return ip;
      }
    }
    Value v;
    if (is_login_.load() && query_merger_.waiting()) {
      // The follow-ups go only when nothing else waits and the gate would let one go now, so a
      // query put meanwhile is never behind them (query_merger.hpp).
      std::optional<Value> got = sendReqQryqueue_->try_get_for(std::chrono::nanoseconds(0));
      if (!got) {
        std::shared_ptr<RequestItem> follow_up;
        if (Clock::now() >= follow_ups_from_)
          follow_up = query_merger_.take_if(
              [this](const RequestItem& item) { return TimeFrequency_->enable_reqtime(item.charge); });
        if (follow_up) {
          std::lock_guard lk(req_mu_);
          taken_gen = disconnect_gen_;
          if (logged_in()) return follow_up;
          held_for_login_.push_back(std::move(follow_up));
          continue;
        }
        got = sendReqQryqueue_->try_get_for(kFollowUpLook);
        if (!got) continue;
      }
      v = std::move(*got);
    } else if (const std::optional<Clock::time_point> due = idle_account_due()) {
      std::optional<Value> got = sendReqQryqueue_->try_get_for(std::max<Clock::duration>(*due - Clock::now(), 0ns));
      if (!got) {
        // Nothing asked the account for a while (no quote, no fill, no caller): the road asks it,
        // quietly, so the front's TradingDay reaches the trader whatever the strategy does.
        account_asked_ = Clock::now();
        query_merger_.ask("ReqQryTradingAccount", Record{{Value("no_back"), Value(true)}, {Value("no_log"), Value(true)}});
        continue;
      }
      v = std::move(*got);
    } else {
      v = sendReqQryqueue_->get();
    }
    if (is_exception_token(v)) return nullptr;
    if (v.is_none()) continue;
    if (v.is_str() && v.as_str() == road_wake().as_str()) continue;
    if (policy_.road_marks_taken) sendReqQryqueue_->put(Value());
    std::shared_ptr<RequestItem> ip = as_request_item(v);
    if (!ip) ip = outer_request_item(v);
    if (!ip) {
      const std::string what = "not a request on the query road: " + capped_repr(v);
      if (!policy_.contain_item_errors) throw std::runtime_error(what);
      log(now_str() + " -请求无法发送,已跳过:" + what + "\n", true);
      continue;
    }
    std::lock_guard lk(req_mu_);
    taken_gen = disconnect_gen_;
    // The chain's own pass, but not one of the chain the loss ended: the next connection begins
    // a chain of its own once it drains the held ones (OnFrontConnected).
    if (ip->record->initialisation() && !link_lost_) return ip;
    // Behind the held ones even once logged in, so that the arrival order holds.
    if (logged_in() && held_for_login_.empty()) return ip;
    held_for_login_.push_back(std::move(ip));
  }
}

std::optional<TraderGateway::Clock::time_point> TraderGateway::idle_account_due() const {
  if (!is_login_.load() || policy_.truth != BookTruth::Front || policy_.start == SessionStart::Seed ||
      !CTradeApi_.load())
    return std::nullopt;
  const auto watch = runtime_settings().duration(RuntimeSettings::AccountWatch);
  // 0 asks nothing; nor does a figure too large to add to a time point (a test's "never").
  if (watch <= 0ns || watch > std::chrono::hours(24 * 365)) return std::nullopt;
  return account_asked_ + std::chrono::duration_cast<Clock::duration>(watch);
}

std::shared_ptr<RequestItem> TraderGateway::ask_again(const RequestItem& item) {
  const RequestRecord& rec = *item.record;
  const std::string secs = repr(Value(runtime_settings().get(RuntimeSettings::LoginQueryTimeout)));
  const std::string asked = now_str() + " -" + item.reqoper + ":" + secs + "秒内未收到完整应答,nRequestID:" +
                            std::to_string(item.n) + ",第" + std::to_string(item.ask) + "次查询";
  if (item.ask >= kLoginQueryAsks) {
    log(asked + ",登录失败\n", true);
    exception_queue_->put(Value(now_str() + " -初始化无法完成:" + item.reqoper + "查询" + std::to_string(item.ask) +
                                "次均未收到完整应答"));
    return nullptr;
  }
  auto again = std::make_shared<RequestItem>(item);
  Record kw = rec.snapshot();
  kw.erase(Value("on_road"));
  auto ref = std::make_shared<RequestRecord>(std::move(kw));
  ref->mark_initialisation();
  {
    std::scoped_lock lk(numbers_mu_, req_mu_);
    again->n = ++nRequestID_;
    ref->set("nRequestID", Value(again->n));
    ref->number_.store(again->n, std::memory_order_release);
    ReqID_[again->n] = ref;
  }
  again->record = std::move(ref);
  ++again->ask;
  log(asked + ",重新查询,nRequestID:" + std::to_string(again->n) + "\n", true);
  return again;
}

void TraderGateway::whilereq() {
  std::shared_ptr<RequestItem> again;  // a login query asked again, sent before anything else
  std::uint64_t again_gen = 0;
  for (;;) {
    std::uint64_t taken_gen = 0;
    std::shared_ptr<RequestItem> ip;
    if (again) {
      ip = std::move(again);
      taken_gen = again_gen;  // a loss since then answers it as unsent below
    } else {
      ip = next_query(taken_gen);
    }
    if (!ip) {
      std::deque<std::shared_ptr<RequestItem>> held;
      {
        std::lock_guard lk(req_mu_);
        held.swap(held_for_login_);
      }
      for (const auto& h : held) answer_unsent(*h, "交易接口已停止");
      for (const auto& f : query_merger_.drain()) answer_unsent(*f, "交易接口已停止");
      return;
    }
    RequestItem& item = *ip;
    RequestRecord& rec = *item.record;
    const std::int64_t n = item.n;
    const bool no_log = rec.flag("no_log");
    const bool wait_return = rec.flag("wait_return");

    if (!wait_gate(item)) {
      answer_unsent(item, "交易接口已停止");
      continue;
    }
    std::uint64_t gen;
    // The send line bears the moment the send was decided, against the connection then current:
    // a loss counted later is stamped later (OnFrontDisconnected), so a send that meets the
    // link already closed reads as made before the loss line, wherever the line falls.
    std::chrono::system_clock::time_point decided;
    {
      std::lock_guard lk(req_mu_);
      decided = std::chrono::system_clock::now();
      gen = disconnect_gen_;
      if (gen == taken_gen) {
        nRequestID_req_.push_back(n);
        while (nRequestID_req_.size() > kFinishedWindow) nRequestID_req_.pop_front();
        rec.set("on_road", Value(true));
      }
    }
    // The connection it was taken for ended while it waited at the gate: answered as the
    // requests still queued at the loss were, not sent on the next connection (before its login
    // there the front would refuse it as not logged in).
    if (gen != taken_gen) {
      answer_unsent(item, "连接已断开");
      continue;
    }
    // A logout ends the session at the front, and no order may follow it on the link: the front
    // would take it logged out, and its refusal would come after the link ends, never to the
    // trader. The session is over from here, under the hold an order's look at its session and
    // its send are one of (an order after it is refused as of a changed session).
    std::optional<std::uint64_t> logged_out;
    if (item.kind == "ReqUserLogout") {
      std::lock_guard send(order_send_mu_);
      set_login(false);
      logged_out = session_epoch_.load();
    }
    // Without a native API only an item carrying its own operation can leave: the others read
    // as a lost connection.
    int code;
    try {
      code = item.own_send   ? item.own_send(n)
             : CTradeApi_.load() ? item.send(CTradeApi_.load(), item.field.get(), static_cast<int>(n))
                          : -1;
    } catch (const std::exception& e) {
      if (!policy_.contain_item_errors) throw;
      // The item's own operation failed: logged with it, its caller answered, the road goes on.
      log(now_str() + " -" + item.reqoper + ":请求发送出错,已跳过:" + e.what() + ",nRequestID:" + std::to_string(n) +
              ",参数:" + capped_repr(Value(rec.snapshot())) + "\n",
          true);
      if (wait_return) BackSuccFail_.post(n, Value());
      rec.mark_answer_ended();
      rec.set("on_road", Value(false));
      finish_request(n);
      continue;
    }
    if (item.wipe) item.wipe(item.field.get());
    const std::string send_line = datetime_str(decided) + " -" + item.reqoper + ":" + error_text(code) +
                                  ",nRequestID:" + std::to_string(n) +
                                  ",参数:" + capped_repr(Value(rec.snapshot())) + "\n";
    if (!no_log) log(send_line, false);
    if (code != 0) {
      if (logged_out) set_login_at(*logged_out);  // not sent: the session goes on
      if (wait_return) BackSuccFail_.post(n, Value());
      console_write_line(send_line);
      rec.mark_answer_ended();
      rec.set("on_road", Value(false));
      finish_request(n);
      continue;
    }

    if (item.kind == "ReqQryTradingAccount") account_asked_ = Clock::now();

    bool failed = false;
    bool stopped = false;  // close() ended the wait: the query did not fail, the trader stopped
    bool silent = false;   // the front sent nothing more of the answer within the wait
    bool link_ended = false;  // a logout's link ended (the front closed it): its end, not a failure
    Value info;
    const bool order_kind = item.kind == "ReqOrderInsert" || item.kind == "ReqOrderAction";
    // A query of the login (not the sign-in requests, whose fields are wiped once sent) waits
    // login_query_timeout_s for each packet; see ask_again. An account or depth query (a caller's
    // get_account_ctp, get_quote or get_market_data, or the trader's own of the same kind) waits
    // for each packet no longer than such a caller waits for its answer (reply_timeout_s,
    // depth_timeout_s), answer_timeout_s at most: an answer the front stops sending is given up
    // on that time, and the road goes on with the next query instead of holding every query
    // behind it for the whole answer time-out.
    const bool login_query = rec.initialisation() && !item.wipe;
    auto answer_wait = runtime_settings().duration(login_query ? RuntimeSettings::LoginQueryTimeout
                                                               : RuntimeSettings::AnswerTimeout);
    if (!rec.initialisation() && (item.kind == "ReqQryTradingAccount" || item.kind == "ReqQryDepthMarketData"))
      answer_wait = std::min(answer_wait, runtime_settings().duration(item.kind == "ReqQryDepthMarketData"
                                                                          ? RuntimeSettings::DepthTimeout
                                                                          : RuntimeSettings::ReplyTimeout));
    try {
      bool last = false;
      bool after_loss = false;  // the next take is the short one an order gets after a loss
      while (!last) {
        std::optional<Value> got = RoadOne_->try_get_for(
            after_loss ? std::chrono::duration_cast<std::chrono::nanoseconds>(policy_.order_wait_after_loss)
                       : answer_wait);
        after_loss = false;
        if (!got) {
          failed = silent = true;
          break;
        }
        if (is_exception_token(*got)) {  // the trader stops
          failed = stopped = true;
          break;
        }
        if (got->is_str() && got->as_str() == "Disconnected") {
          bool lost_since_send;
          {
            std::lock_guard lk(req_mu_);
            lost_since_send = disconnect_gen_ != gen;
          }
          // A front ends the link of a session that logged out, whether or not its answer came
          // first: the logout is over, and nothing of it was lost.
          if (logged_out) {
            if (!lost_since_send) continue;  // a marker of an earlier loss
            link_ended = true;
            break;
          }
          if (policy_.order_wait_after_loss.count() > 0) {
            // Every marker counts: a query fails, an order or cancel takes one more item.
            if (!order_kind) {
              failed = true;
              break;
            }
            after_loss = true;
            continue;
          }
          if (lost_since_send) {
            failed = true;
            break;
          }
          continue;  // a marker of an earlier loss: stale
        }
        const Record& c = got->as_map();
        if (c.at(Value("nRequestID")) == Value(n)) {
          info = c.at(Value("pRspInfo"));
          last = c.at(Value("bIsLast")).truthy();
          if (last) {
            if (!no_log)
              log(now_str() + " -" + item.reqoper + ":收到响应/回报,bIsLast:" + repr(Value(true)) +
                      ",nRequestID:" + std::to_string(n) + ",rspinfo:" + repr(info) +
                      ",参数:" + capped_repr(Value(rec.snapshot())),
                  false);
            const bool refused = books::is_error_info(info);
            const bool sign_in = item.kind == "ReqAuthenticate" || item.kind == "ReqUserLogin";
            if (refused && sign_in &&
                current_sign_in(item.kind == "ReqAuthenticate" ? "OnRspAuthenticate" : "OnRspUserLogin", Value(n)))
              exit_after_refusal();
            if (item.kind == "ReqUserLogin") set_progresss(Value("|"));
            // A refused logout does not leave the session as it was: the trader asked for the
            // broker's word, and the link is ended below, so the next login gives it.
          }
        }
        spinner_step();
      }
    } catch (const std::exception&) {
      failed = true;
    }
    if (logged_out && !stopped && !link_ended) {
      // The front answered the logout: it ends the link next. One that keeps it (or never
      // answered, or refused) has the link ended here, so the trader logs in again within the
      // logout's answer wait and a few seconds, whatever the front does.
      if (!failed && !books::is_error_info(info)) {
        const auto until = Clock::now() + kLogoutLinkEnd;
        for (;;) {
          {
            std::lock_guard lk(req_mu_);
            if (disconnect_gen_ != gen) break;
          }
          const auto left = until - Clock::now();
          if (left <= Clock::duration::zero()) break;
          std::optional<Value> got = RoadOne_->try_get_for(left);
          if (got && is_exception_token(*got)) {
            stopped = true;
            break;
          }
        }
      } else if (silent) {
        log(now_str() + " -" + item.reqoper + ":未收到应答,nRequestID:" + std::to_string(n) + "\n", true);
      }
      if (!stopped) {
        // Off the road first: the loss renew_link reports puts no marker for the next query to meet.
        rec.set("on_road", Value(false));
        renew_link(gen);
      }
      failed = false;  // nothing was lost: the next login answers what the logout was for
    } else if (logged_out) {
      failed = false;
    }
    if (!failed) {
      if (wait_return) {
        const bool error = books::is_error_info(info);
        Value reply = error ? Value() : Value(true);
        if (error && order_kind && policy_.refused_order_replies_text) reply = info.as_map().get(Value("ErrorMsg"), Value());
        BackSuccFail_.post(n, std::move(reply));
      }
    } else if (login_query && silent && !is_login_.load() && !stopping_.load() && [&] {
                 std::lock_guard lk(req_mu_);
                 return disconnect_gen_ == gen;
               }()) {
      // The login's query left unended on this connection: asked again, or the login fails.
      again = ask_again(item);
      again_gen = gen;
      if (wait_return) BackSuccFail_.post(n, Value());
    } else {
      // A query that close() ended lost nothing the strategy still waits for: no failure line.
      if (!stopped)
        log(now_str() + " -" + item.reqoper + ":执行出错,数据丢失,参数:" + capped_repr(Value(rec.snapshot())) +
                ",请求编号:" + std::to_string(n) + "\n",
            true);
      if (wait_return) BackSuccFail_.post(n, Value());
    }
    TimeFrequency_->add_reqtime(item.charge);
    rec.mark_answer_ended();  // a packet of it from now on is not taken
    rec.set("on_road", Value(false));
    finish_request(n);
    if (!rec.follow_up()) follow_ups_from_ = Clock::now() + kCallerNext;
  }
}

// ------------------------------------------------------------------ order road

void TraderGateway::whilereq_order() {
  for (;;) {
    // The item is taken under the order-send lock and stays in hand until it is answered, so
    // that no order sent on a caller's thread overtakes it (see send_order_now).
    sendReqQryqueue_order_->wait_not_empty();
    Value v;
    {
      std::lock_guard lk(order_send_mu_);
      std::optional<Value> got = sendReqQryqueue_order_->try_get_for(std::chrono::nanoseconds(0));
      if (!got) continue;  // a drain (connect, loss) or another taker was first
      if (is_exception_token(*got)) return;
      v = std::move(*got);
      order_in_hand_ = true;
    }
    // A fault from here on ends the worker with the item still in hand: later orders queue
    // behind it, as they would behind a dead send thread, while the shutdown runs.
    std::shared_ptr<RequestItem> ip = as_request_item(v);
    if (!ip) ip = outer_request_item(v);
    if (!ip) throw std::runtime_error("not a request on the order road: " + repr(v));
    RequestItem& item = *ip;
    auto put_down = [this] {
      std::lock_guard lk(order_send_mu_);
      order_in_hand_ = false;
    };

    // Held for the login until its ready signal: the books are whole at the signal only while
    // nothing sent after the login can move them yet.
    if (!wait_orders_free()) {
      answer_unsent(item, "交易接口已停止");
      put_down();
      continue;
    }
    if (!wait_gate(item)) {
      answer_unsent(item, "交易接口已停止");
      put_down();
      continue;
    }
    // The session is looked at after the gate, not before: the connection may have dropped and
    // another session begun while the order waited there. The look and the send are one hold of
    // the lock a new link's session begins under (OnFrontConnected), so no order goes out under
    // ids that ended in between.
    std::lock_guard lk(order_send_mu_);
    if (!order_session_stale(item)) send_order(item);
    order_in_hand_ = false;
  }
}

bool TraderGateway::send_order_now(RequestItem& item) {
  // Without a send thread of its own (a host that runs the loop itself) the road keeps its queue.
  if (!policy_.inline_order_sends || !policy_.workers.order_road) return false;
  // A cancel's caller waits for its reply no longer than the reply time-out, but a native call
  // can block far longer (a send the front holds, a socket that takes no bytes): the send thread
  // makes that call, so the caller's wait stays its own.
  if (item.reqfunc == "OrderAction") return false;
  std::unique_lock lk(order_send_mu_, std::try_to_lock);
  if (!lk) return false;  // the send thread is taking or sending an item: this one queues behind
  if (!order_road_idle_locked() || !TimeFrequency_->enable_reqtime(item.charge)) return false;
  try {
    if (!order_session_stale(item)) send_order(item);
  } catch (...) {
    // A fault of the order road, as if its send thread had met it: reported, and the trader
    // shuts down. The request may be out already, so it is not queued again.
    report_failure("TD_whilereq_order");
  }
  return true;
}

bool TraderGateway::order_road_idle_locked() const {
  return !order_in_hand_ && !order_sends_closed_ && sendReqQryqueue_order_->empty() && orders_free_.load() &&
         !stopping_.load();
}

bool TraderGateway::order_road_free(const RequestRecord& rec, std::string_view reqfunc) {
  if (!policy_.inline_order_sends || !policy_.workers.order_road) return false;
  std::unique_lock lk(order_send_mu_, std::try_to_lock);
  if (!lk || !order_road_idle_locked()) return false;
  // The keys the request builder will charge the request to (product and exchange are the
  // instrument's and its exchange's).
  const Value product = rec.get(literal_key<"InstrumentID">());
  const Value exchange = rec.get(literal_key<"ExchangeID">());
  auto text = [](const Value& v) { return v.is_str() ? std::string_view(v.as_str()) : std::string_view(); };
  return TimeFrequency_->enable_reqtime(ThreadChan::charge_of(reqfunc, text(product), text(exchange)));
}

// An order numbered under another session (taken before a loss, sent after the next login)
// would go out under a stale FrontID / SessionID and book an order_id the front never gives it:
// a phantom that holds its money and lots for good. So is one that would leave while logged out:
// its session ended at the loss, and whatever connection it went out on, the front would not
// know it by its order_id. Both are refused and release what they held.
bool TraderGateway::order_session_stale(RequestItem& item) {
  if (item.reqfunc != "OrderInsert") return false;
  RequestRecord& rec = *item.record;
  const std::int64_t n = item.n;
  if (is_login_.load()) {
    const Value front = FrontID(), session = SessionID();
    // The order_id too: it is made from the session a moment before the record's ids are
    // written, and a login in between would give the two different sessions.
    const Value oid = rec.get(literal_key<"order_id">());
    const std::string prefix = str(front) + "_" + str(session) + "_";
    if (rec.get(literal_key<"FrontID">()) == front && rec.get(literal_key<"SessionID">()) == session &&
        oid.is_str() && oid.as_str().starts_with(prefix))
      return false;
  }
  // The policy's clock: the order's caller may get this text as its answer.
  const std::string text = datetime_str(policy_.now()) + " -" + item.reqoper +
                           ":会话已变更,委托未发送,请重新报单,nRequestID:" + std::to_string(n) +
                           ",参数:" + capped_repr(Value(rec.snapshot())) + "\n";
  log(text, true);
  reply_unsent(item, text, "会话已变更");
  finish_request(n);
  return true;
}

void TraderGateway::send_order(RequestItem& item) {
  RequestRecord& rec = *item.record;
  const std::int64_t n = item.n;
  const bool no_log = rec.flag(literal_key<"no_log">());
  // The front may answer before the native call returns: the order is known as ours from before
  // the call, so its first return never reads as an order placed elsewhere.
  const bool insert = item.reqfunc == "OrderInsert";
  const Value insert_id = insert ? rec.at(literal_key<"order_id">()) : Value();
  const std::string order_key = insert ? books::plain(insert_id) : std::string();
  if (insert) orders_.order_sending(order_key);
  int code;
  try {
    code = item.send(CTradeApi_.load(), item.field.get(), static_cast<int>(n));
  } catch (...) {
    if (insert) orders_.send_failed(order_key);
    throw;
  }
  if (code != 0 && insert) orders_.send_failed(order_key);
  // A send that close() woke (the link stopped under it) did not go out: its caller hears that
  // the trader stopped, as those queued behind it do, not of a network failure.
  if (code != 0 && stopping_.load()) {
    answer_unsent(item, "交易接口已停止");
    return;
  }
  // One look at the request serves the line and the booking.
  const Record req = rec.snapshot();
  // The policy's clock: a refused send's line is its caller's answer.
  const std::string send_line = sent_line(policy_.now(), item.reqoper, error_text(code), n, req);
  if (!no_log) log(send_line, false);
  if (code != 0) {
    reply_unsent(item, send_line, error_text(code));
    console_write_line(send_line);
    finish_request(n);
    return;
  }
  const Value oid = insert ? insert_id : rec.at(literal_key<"order_id">());
  Record reply;
  if (insert) {
    std::lock_guard lk(data_lock_);
    reply = books::keyed_by_id(oid, orders_.book_sent_order(oid, req, n));
  } else {
    reply = books::keyed_by_id(oid, Value("roruz撤单已报送"));
  }
  ReturnData_order_.post(n, Value(std::move(reply)));
  TimeFrequency_->add_reqtime(item.charge);
  finish_request(n);
}

}  // namespace fg
