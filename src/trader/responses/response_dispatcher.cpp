// The response dispatcher: every query answer of the trading front, one at a time in arrival
// order. An error answer gets its error line (a refused authentication or login ends the
// process); a last packet without record gets the empty-answer line; then the branch of the
// callback name runs (books, follow-up requests of the initialisation chain, waited answers);
// last the CompletionItem releases the query send thread.
//
// This file holds the loop and the branches of the initialisation chain (authentication, login,
// settlement, account); the book branches are in book_answers.cpp.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "core/table.hpp"
#include "core/textforms.hpp"
#include "trader/accounting/account_figures.hpp"
#include "trader/accounting/account_rules.hpp"
#include "trader/accounting/rate_rules.hpp"
#include "trader/common/books.hpp"
#include "trader/common/capped_text.hpp"
#include "trader/common/instruments.hpp"
#include "trader/frames/snapshot_files.hpp"
#include "trader/orders/order_rules.hpp"
#include "trader/positions/depth_rules.hpp"
#include "trader/positions/position_rules.hpp"
#include "trader/responses/answer_branches.hpp"
#include "trader/session/trader_gateway.hpp"
#include "trader/trades/trade_rules.hpp"

namespace fg {

namespace responses {

namespace {

const Value kReturn("return");

Record no_back_kw() { return Record{{Value("no_back"), Value(true)}}; }

// Seconds since the epoch at the policy's "now".
double epoch_seconds(const TraderGateway& t) {
  using namespace std::chrono;
  return duration_cast<duration<double>>(t.policy().now().time_since_epoch()).count();
}

// The account frame of `account` (the book's record as an answer left it), built without
// data_lock, which is held only to put it in place: an order waiting for the lock never waits
// for a frame being built. Answers are handled one at a time on this one thread, the only one
// that replaces the frame, so frames go in in the order of the answers.
void install_account_frame(TraderGateway& t, const Record& account) {
  Value frame(std::make_shared<const Table>(Table::from_records(std::vector<const Record*>{&account})));
  std::lock_guard lk(t.data_lock());
  t.accounting().books().frame = std::move(frame);
}

}  // namespace

// How many times in a row an account answer after the ready signal that counts fewer fills than
// the books hold is left out and asked again (then one is taken as it is).
constexpr int kAccountRechecks = 3;

std::int64_t front_rate_limit(int announced) noexcept {
  return std::clamp<std::int64_t>(std::int64_t{announced} - 1, 1, kMaxFrontRate);
}

std::vector<std::string> confirmation_queries(const TraderPolicy& policy) {
  std::vector<std::string> out = {"ReqQryBrokerTradingParams",           "ReqQryOrder",
                                  "ReqQryTrade",                         "ReqQryInvestorPosition",
                                  "ReqQryInvestorPositionCombineDetail", "ReqQryInvestorPositionDetail"};
  if (policy.account_after_confirmation) out.emplace_back("ReqQryTradingAccount");
  return out;
}

bool stalls_initialisation(std::string_view reqfunc) noexcept {
  return reqfunc == "OnRspSettlementInfoConfirm" || reqfunc == "OnRspQryInvestorPositionDetail" ||
         reqfunc == "OnRspQryTradingAccount";
}

void on_authenticate(TraderGateway& t, Packet& p) {
  if (!p.bIsLast) return;
  t.log(now_str() + " -身份认证成功\n", true);
  t.send_initialisation("ReqUserLogin", Record{});
}

void on_user_login(TraderGateway& t, const SnapshotPaths& paths, Packet& p) {
  if (!p.bIsLast) return;
  // Only the first answer to this connection's own login request is the session's: one under
  // another number, or a second one, may name any front, session or trading day.
  if (!t.take_login_answer(p.nRequestID)) {
    t.log(now_str() + " -登录应答不属于本连接的登录请求,已丢弃,nRequestID:" + str(p.nRequestID) +
              ",应答:" + capped_repr(p.rsp ? Value(*p.rsp) : Value()) + "\n",
          true);
    return;
  }
  t.log(now_str() + " -账户登录成功,等待初始化\n", true);
  if (!p.rsp) throw std::runtime_error("the login answer carries no record: no session to take over");
  const Record& r = *p.rsp;
  t.set_session(r.at(Value("FrontID")), r.at(Value("SessionID")), str(r.at(Value("TradingDay"))));
  // A later trading day sets the earlier day's orders and trades aside before this login's
  // answers come: its numbers start afresh.
  begin_trading_day(t, paths, t.TradingDay());
  if (auto ref = books::integer_of(r.at(Value("MaxOrderRef"))))
    if (t.raise_order_ref(*ref) == OrderRefSeen::TooFar)
      t.log(now_str() + " -登录应答的MaxOrderRef:" + std::to_string(*ref) + "超出本交易端的编号范围,不用于编号\n", true);
  {
    std::lock_guard lk(t.data_lock());
    t.positions().login_picture().login_began();
  }
  t.send_initialisation("ReqSettlementInfoConfirm", Record{});
}

void on_settlement_info(TraderGateway& t, Packet& p) {
  if (!p.bIsLast) return;
  t.log(now_str() + " -查询结算单成功\n", false);
  t.send_initialisation("ReqSettlementInfoConfirm", Record{});
}

void on_settlement_confirm(TraderGateway& t, const SnapshotPaths& paths, Packet& p) {
  if (!p.bIsLast) return;
  t.log(now_str() + " -确认结算单成功\n", false);
  // Instruments: only while none are loaded (a reconnection keeps the book).
  bool loaded;
  {
    std::lock_guard lk(t.data_lock());
    loaded = t.instrument_book().frame.is_table() && !t.instrument_book().frame.as_table()->is_empty();
  }
  if (!loaded) {
    books::CacheResult res;
    Value notice;
    {
      std::lock_guard lk(t.data_lock());
      res = books::load_instrument_cache(paths.product_property, t.instrument_book().instruments, t.instrument_book().frame,
                                         t.policy().now, t.policy().cache_night_hour, t.policy().cache_day_hour);
      t.positions().mark(MarkedBook::Instruments);
      if (res.status == books::CacheLoad::Loaded) notice = instruments_notice(t);
      if (res.status == books::CacheLoad::Failed)
        t.log(now_str() + " -本地读取合约属性失败,重新请求,错误原因:\n" + res.error + "\n", true);
    }
    if (res.status == books::CacheLoad::Loaded) {
      t.ReqBack(notice, true);
    } else {
      t.send_initialisation("ReqQryInstrument", Record{});
    }
  }
  // The front's per-second limits.
  if (auto fi = t.GetFrontInfo()) {
    t.rate_table()->set("Session", front_rate_limit(fi->FTDPkgFreq));
    t.rate_table()->set("ReqQry", front_rate_limit(fi->QryFreq));
  }
  for (const std::string& kind : confirmation_queries(t.policy())) t.send_initialisation(kind, no_back_kw());
}

namespace {

// The session epoch at which this account answer ends the login, when it may: the trader is not
// logged in and the answer is to the current connection's own initialisation chain. An account
// answer that came in before a loss and is taken only after it (a refresh after a fill, or the
// chain's answer of the connection lost) is an account figure, never the next login's end: the
// trader would take itself as logged in on a dead link and send a ready signal under the ended
// session.
std::optional<std::uint64_t> login_ending_epoch(TraderGateway& t, const Packet& p) {
  if (t.is_login()) return std::nullopt;
  return t.login_chain_epoch(p.nRequestID);
}

// The day the trader asks the broker's word for when this answer to its own account query is
// dated a later day than the books' (the pace allowing: DayShelf::ask_for); empty when none. A
// front may start the next day keeping its links, and a strategy that sends nothing, or whose
// orders are all refused, has no return of that day to show it: the account answers, which
// come whatever the strategy does, do. The answer moves nothing itself (no frame alone moves
// the books' day): the trader logs out and in. Not an answer of the login, whose own answer
// is the broker's word already. data_lock held.
std::string later_account_day(TraderGateway& t, const Packet& p, bool ending) {
  if (ending || !p.rsp || !t.is_login()) return {};
  books::DayShelf& shelf = t.orders().books().shelf;
  if (!shelf.later(*p.rsp)) return {};
  const std::string day = books::record_day(*p.rsp);
  const auto pace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      runtime_settings().duration(RuntimeSettings::ReplyTimeout));
  return shelf.ask_for(day, std::chrono::steady_clock::now(), pace) ? day : std::string();
}

// The account answer of a host whose account is kept as the answers give it
// (AccountAnswer::AsReceived): see TraderPolicy.
void account_as_received(TraderGateway& t, Packet& p) {
  const std::optional<std::uint64_t> chain = login_ending_epoch(t, p);
  std::string later_day;
  bool ended = false;
  Value account_notice, position_notice;
  std::vector<Value> held;  // held instruments the table knows, in the position book's order
  {
    std::lock_guard lk(t.data_lock());
    Record& account = t.accounting().books().account;
    const std::optional<std::int64_t> counted =
        p.nRequestID.is_int() ? t.arrivals().trades_before_answer(p.nRequestID.as_int(), p.bIsLast) : std::nullopt;
    if (p.rsp) {
      account.update(*p.rsp);
      account.set(Value("local_timestamp"), Value(epoch_seconds(t)));
      if (counted) t.accounting().books().trades_counted = *counted;
    }
    if (!p.bIsLast) return;
    later_day = later_account_day(t, p, chain.has_value());
    // Read before the first write: an account without them changes nothing.
    const double curr = account.at(Value("CurrMargin")).as_float();
    const double balance = account.at(Value("Balance")).as_float();
    std::optional<Value> float_profit;
    if (!account.contains(Value("float_profit"))) float_profit = account.at(Value("PositionProfit"));
    account.set(Value("risk_ratio"), Value(books::ratio_or_zero(curr, balance)));
    if (float_profit) account.set(Value("float_profit"), *float_profit);
    t.accounting().books().frame =
        Value(std::make_shared<const Table>(Table::from_records(std::vector<const Record*>{&account})));
    account_notice = Value(Record{{Value("account"), Value(account)}, {kReturn, Value(true)}});
    if (chain && t.set_login_at(*chain)) {
      ended = true;
      t.set_progresss(Value(false));
      t.positions().get_position(Value(""), Value(false), Value(true));
      const Record& positions = t.positions().books().positions;
      if (!positions.empty()) {
        position_notice = Value(Record{{Value("pos"), Value(positions)}, {kReturn, Value(true)}});
        for (const Value& id : positions.keys())
          if (t.instrument_book().instruments.contains(id)) held.push_back(id);
      }
    }
  }
  if (!later_day.empty()) t.confirm_trading_day(later_day, TraderGateway::DayWitness::AccountAnswer);
  // The notices and requests leave after the lock, in the order of the answer.
  t.ReqBack(account_notice, true);
  if (!ended) return;
  // The console line first: a script that prints from the ready signal on is never cut by it.
  t.log("\r" + now_str() + " -初始化完成\n", true);
  t.free_orders(*chain);
  t.ReqBack(Value(true), false);
  if (!position_notice.is_none()) t.ReqBack(position_notice, true);
  for (const Value& id : held)
    t.sendreq("ReqQryDepthMarketData", Record{{Value("InstrumentID"), id}, {Value("no_back"), Value(true)}});
}

}  // namespace

void on_trading_account(TraderGateway& t, Packet& p) {
  if (t.policy().account_answer == AccountAnswer::AsReceived) {
    account_as_received(t, p);
    return;
  }
  const std::optional<std::uint64_t> chain = login_ending_epoch(t, p);
  const bool ending = chain.has_value();  // the answer may end the login
  bool ended = false;
  Value account_notice, position_notice;
  Record account;
  std::optional<Value> answer;  // for the caller waiting for this query, once the frame is in place
  bool reask = false;
  std::optional<Record> again;  // the query asked once more, for an answer left out
  std::string later_day;        // a later day its TradingDay asks the broker's word for
  {
    std::lock_guard lk(t.data_lock());
    if (p.bIsLast) later_day = later_account_day(t, p, ending);
    Value merged;
    // The trade returns that came before this answer: it counts them.
    const std::optional<std::int64_t> counted =
        p.nRequestID.is_int() ? t.arrivals().trades_before_answer(p.nRequestID.as_int(), p.bIsLast) : std::nullopt;
    // After the ready signal the trade intake books fills beside this answer: one that misses a
    // fill the intake has handled tells a moment before the books, and merged it would take the
    // money that fill moved back. It is left out and the same query asked again once the intake
    // has taken every fill that came before now, a few times in a row at most: then one is taken
    // as it is, unless it is older than a fill the account already holds (below). A caller waiting for it gets the account as the books hold it. (One that counts a
    // fill the intake has still to book is merged: the intake leaves that fill's money alone.)
    if (!ending && t.is_login() && p.rsp && p.bIsLast && counted && t.trades().intake().handled_after(*counted)) {
      RequestRef asked = t.ReqID(p.nRequestID.as_int());
      const Value asks = asked ? asked->get(Value("account_recheck"), Value(0)) : Value(0);
      const std::int64_t n = asks.is_int() ? asks.as_int() : 0;
      if (n < kAccountRechecks) {
        again = Record{{Value("no_back"), Value(true)}, {Value("account_recheck"), Value(n + 1)}};
        if (!no_back(t, p.nRequestID)) answer = Value(t.accounting().books().account);
      }
    }
    // An answer composed before a fill the account already holds (applied while the answer was on
    // its way) would take that fill back out: the books keep, and the fill's own follow-up query
    // brings the front's figures. A waiting caller still gets the answer as it came.
    const bool older = !ending && counted && *counted < t.accounting().books().fills_applied;
    if (p.rsp && older && !again) {
      merged = Value(*p.rsp);
    } else if (p.rsp && !again) {
      merged = Value(books::account_merge(t.accounting().books().account, *p.rsp, epoch_seconds(t)));
      if (counted) t.accounting().books().trades_counted = *counted;
    }
    if (!p.bIsLast) return;
    if (!again) {
      // Fills came after the login's lots answer: their returns wait for the login, and a spread
      // opened among them has no rows before the front is asked for them. The rows and lots are
      // asked again, then the account, a few times at most, so that the books at the ready signal
      // are the front's at one moment.
      LoginPicture& picture = t.positions().login_picture();
      reask = ending && counted && picture.fills_after_lots(*counted) && !t.policy().account_after_confirmation &&
              picture.ask_for_fills_after_lots();
      if (!reask && ending) picture.login_ended();
      books::account_ratios(t.accounting().books().account, merged.is_map() ? &merged.as_map() : nullptr);
      if (ending) t.positions().mark(MarkedBook::Details);  // the floating profit rewrites every lot's profits
      if (ending) t.positions().books().detail_marks.all_changed();
      if (ending)
        t.accounting().books().account.set(Value("float_profit"), Value(books::float_profit(t.positions().books().details, t.instrument_book().instruments,
                                                                          t.positions().books().quotes, t.TradingDay())));
      account = t.accounting().books().account;  // its frame is built after the lock
      if (!no_back(t, p.nRequestID)) answer = std::move(merged);
      if (ending && !reask && t.set_login_at(*chain)) {
        ended = true;
        t.log(now_str() + " -查询账户资金成功\n", false);
        t.set_progresss(Value(false));
        t.positions().get_position(Value(""), Value(false), Value(true));
        if (!t.positions().books().positions.empty())
          position_notice = Value(Record{{Value("pos"), Value(t.positions().books().positions)}, {kReturn, Value(true)}});
      }
      account_notice = Value(Record{{Value("account"), Value(t.accounting().books().account)}, {kReturn, Value(true)}});
    }
  }
  if (!later_day.empty()) t.confirm_trading_day(later_day, TraderGateway::DayWitness::AccountAnswer);
  if (again) {
    if (answer) t.put_return_data(p.nRequestID.as_int(), std::move(*answer));
    t.log(now_str() + " -资金查询结果早于已入账成交,待成交入账后重新查询\n", false);
    t.ask_when_booked("ReqQryTradingAccount", std::move(*again));
    return;
  }
  install_account_frame(t, account);
  if (answer) t.put_return_data(p.nRequestID.as_int(), std::move(*answer));
  // The notices leave after the lock, in the order of the chain.
  if (!ended && !reask) {
    t.ReqBack(account_notice, true);
    return;
  }
  if (reask) {
    t.log(now_str() + " -初始化期间有新成交,重新查询组合持仓与持仓明细\n", false);
    t.send_initialisation("ReqQryInvestorPositionCombineDetail", no_back_kw());
    t.send_initialisation("ReqQryInvestorPositionDetail", no_back_kw());
    return;
  }
  if (!position_notice.is_none()) t.ReqBack(position_notice, true);
  t.ReqBack(account_notice, true);
  t.owe_ready();
}

bool run_branch(TraderGateway& t, const SnapshotPaths& paths, Packet& p) {
  const std::string& f = p.reqfunc;
  if (f == "OnRspAuthenticate") {
    on_authenticate(t, p);
  } else if (f == "OnRspUserLogin") {
    on_user_login(t, paths, p);
  } else if (f == "OnRspUserLogout") {
    // The front ends the link next; the login of the next one answers its trading day.
    if (p.bIsLast) t.log(now_str() + " -账户登出成功,等待重新连接并登录\n", true);
  } else if (f == "OnRspQrySettlementInfo") {
    on_settlement_info(t, p);
  } else if (f == "OnRspSettlementInfoConfirm") {
    on_settlement_confirm(t, paths, p);
  } else if (f == "OnRspQryInstrument") {
    on_instrument(t, paths, p, false);
  } else if (f == "OnRspQryClassifiedInstrument") {
    on_instrument(t, paths, p, true);
  } else if (f == "OnRspQryTradingAccount") {
    on_trading_account(t, p);
  } else if (f == "OnRspQryInvestorPositionDetail") {
    on_position_detail(t, paths, p);
  } else if (f == "OnRspQryInvestorPosition") {
    on_position(t, paths, p);
  } else if (f == "OnRspQryInvestorPositionCombineDetail") {
    on_position_combine_detail(t, paths, p);
  } else if (f == "OnRspQryDepthMarketData") {
    on_depth(t, p);
  } else if (f == "OnRspQryOrder") {
    on_order(t, paths, p);
  } else if (f == "OnRspQryTrade") {
    on_trade(t, paths, p);
  } else if (books::rate_kind_of(f)) {
    on_rate(t, p);
  } else if (f == "OnRspQryBrokerTradingParams") {
    // accepted; nothing is read
  } else {
    return false;
  }
  return true;
}

}  // namespace responses

void TraderGateway::checkrsp() {
  const responses::SnapshotPaths paths(logfile_);
  // An initialisation whose last query the send thread gave up on (the front stays connected
  // but never answers) would leave every operation waiting for a login that cannot come. When,
  // before login and while connected, nothing is waiting on the query road, no query is on its
  // way and no answer has come for twice the answer time-out (and 2 s more, well above any rate
  // gate wait), the owner is told through the exception road, once per such silence.
  auto idle_since = Clock::now();
  bool stall_told = false;
  auto nothing_pending = [this] {
    if (!sendReqQryqueue_->empty()) return false;
    const auto sent = nRequestID_req();
    if (sent.empty()) return true;
    RequestRef r = ReqID(sent.back());
    return !r || !r->flag("on_road");
  };
  for (;;) {
    const auto poll = std::max<std::chrono::nanoseconds>(runtime_settings().duration(RuntimeSettings::Poll),
                                                         std::chrono::milliseconds(10));
    // Without the watch nothing needs a wake-up: the dispatcher sleeps until the next item.
    std::optional<Value> got =
        policy_.initialisation_watch ? sendOnRspqueue_->try_get_for(poll) : std::optional<Value>(sendOnRspqueue_->get());
    if (!got) {
      if (is_login_.load() || Disconnected_.load() || stopping() || !nothing_pending()) {
        idle_since = Clock::now();
      } else if (!stall_told && Clock::now() - idle_since > 2 * runtime_settings().duration(
                                                                     RuntimeSettings::AnswerTimeout) +
                                                                 std::chrono::seconds(2)) {
        stall_told = true;
        exception_queue_->put(Value(now_str() + " -初始化无法完成:交易前置长时间无应答"));
      }
      continue;
    }
    idle_since = Clock::now();
    stall_told = false;
    Value v = std::move(*got);
    if (is_exception_token(v)) return;
    if (!policy_.contain_item_errors) {
      dispatch_answer(paths, v);
      continue;
    }
    // The item's error is its own: logged with it, the item completed, the next one taken.
    Value completion[3];  // nRequestID, bIsLast, pRspInfo as far as they could be read
    try {
      if (v.is_map())
        for (int k = 0; k < 3; ++k)
          if (const Value* f = v.as_map().find(Value(k == 0 ? "nRequestID" : k == 1 ? "bIsLast" : "pRspInfo")))
            completion[k] = *f;
      dispatch_answer(paths, v);
    } catch (const std::exception& e) {
      try {
        log(now_str() + " -应答处理出错,已跳过:" + e.what() + ",应答:" + capped_repr(v) + "\n", true);
        put_completion(completion[0], completion[1], completion[2]);
      } catch (...) {
      }
    }
  }
}

void TraderGateway::dispatch_answer(const responses::SnapshotPaths& paths, Value& v) {
  {
    Record& item = v.as_map();
    const Value n = item.at(Value("nRequestID"));
    const Value last = item.at(Value("bIsLast"));
    const Value info = item.at(Value("pRspInfo"));
    const std::string reqfunc = item.at(Value("reqfunc")).as_str();
    const Record& kw = item.at(Value("kw")).as_map();
    // A kw without its request text (a host's own to_dict call) writes an empty one.
    const std::string reqoper = str(kw.get(Value("reqoper"), Value("")));
    const Value& rsp = item.at(Value("rsp"));
    const bool has_record = rsp.is_map() && !rsp.as_map().empty();

    if (books::is_error_info(info)) {
      // Error answer: the line, then only the completion (or the end of the process).
      Value param;
      const auto sent = nRequestID_req();
      if (!sent.empty() && n == Value(sent.back()))
        if (RequestRef r = ReqID(sent.back())) param = Value(r->snapshot());
      if (param.is_none()) param = v;
      std::string text;
      try {
        text = capped_text(json_dumps(param));
      } catch (const TypeError&) {
        text = capped_repr(param);  // a value JSON cannot write: its plain text instead
      }
      const std::string line = now_str() + " -" + reqfunc + reqoper + "失败,错误信息:" +
                               str(info.as_map().at(Value("ErrorMsg"))) + ",nRequestID:" + str(n) +
                               ",参数:" + text + "\n";
      log(line, true);
      // Only a refusal of the trader's current authentication or login ends the process; a
      // stray, late or foreign one is logged and dropped.
      if (current_sign_in(reqfunc, n)) {
        exit_after_refusal();  // starts the shutdown, which stops this loop
        return;
      }
      // A refused step that the initialisation cannot go past: the owner learns it through the
      // exception road instead of waiting for a login that cannot come. Only the chain's own
      // requests count: a strategy's query refused around a reconnect fails only its caller.
      if (!is_login_.load() && last.truthy() && responses::stalls_initialisation(reqfunc) &&
          initialisation_request(n))
        exception_queue_->put(Value(now_str() + " -初始化无法完成:" + reqfunc + reqoper + "失败,错误信息:" +
                                    str(info.as_map().at(Value("ErrorMsg"))) + ",nRequestID:" + str(n)));
    } else {
      // An answer to no request of ours (a number never used, or the number of a request of
      // another kind), or to one that no longer waits for it (its answer over, or given up, or
      // the request not sent), changes nothing: logged once per number and dropped, its
      // completion too, so the road goes on waiting for its own answer. The login answer has its
      // own check. A seeded session has no road and numbers no request: what it is handed is its
      // host's own.
      const AnswerFit fit = policy_.start == SessionStart::Seed || reqfunc == "OnRspUserLogin"
                                ? AnswerFit::Waited
                                : answer_fit(reqfunc, n);
      if (fit != AnswerFit::Waited) {
        if (!(n == stray_answer_logged_)) {
          stray_answer_logged_ = n;
          log(now_str() + (fit == AnswerFit::Stray ? " -应答不属于本交易端的请求,已丢弃," : " -应答所属请求已结束或未发送,已丢弃,") +
                  reqfunc + ",nRequestID:" + str(n) + ",应答:" + capped_repr(rsp) + "\n",
              true);
        }
        return;
      }
      if (!has_record && last.truthy()) {
        Value param;
        if (n.is_int() && local_req(n.as_int(), "req"))
          if (RequestRef r = ReqID(n.as_int())) param = Value(r->snapshot());
        if (param.is_none()) param = v;
        log(now_str() + " -" + reqoper + "失败,数据为空,当前无数据或可能有未知原因错误,参数:" + capped_repr(param) + "\n",
            is_login_.load());
      }
      responses::Packet p;
      if (has_record) p.rsp = std::move(item.at(Value("rsp")).as_map());
      p.nRequestID = n;
      p.bIsLast = last.truthy();
      p.reqfunc = reqfunc;
      p.kw = kw;
      responses::run_branch(*this, paths, p);
    }
    put_completion(n, last, info);
  }
}

}  // namespace fg
