// The simulated front's requests: sessions, queries, orders and cancels, and the investor's books.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "platform/ctp/ctp_constants.hpp"
#include "platform/simfront/sim_front_impl.hpp"

namespace fgsim {

namespace {

// Reads a fixed-size char field as text up to its size; TXT passes `sizeof(field)`, so it must be
// given an array member, not a pointer.
std::string txt(const char* s, std::size_t n) { return std::string(ctp_text(s, n)); }
#define TXT(field) txt(field, sizeof(field))

// Copies at most sizeof(R) bytes: a shorter body leaves the rest of the record zero, a longer
// body's extra bytes are ignored.
template <class R>
R body_of(const Request& r) {
  R rec{};
  std::memcpy(static_cast<void*>(&rec), r.body.data(), std::min(r.body.size(), sizeof(R)));
  return rec;
}

// The raw bytes of a record, as queued in return events and request bodies.
template <class R>
std::string bytes_of(const R& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Strips only spaces at both ends; tabs and other blanks stay.
std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Matches a filter member: empty matches everything.
bool pass(const char* filter, std::size_t n, const char* value, std::size_t m) {
  const std::string_view f = ctp_text(filter, n);
  return f.empty() || f == ctp_text(value, m);
}
#define PASS(filter, value) pass(filter, sizeof(filter), value, sizeof(value))

// The four terminal statuses; an order in any other status, such as NoTradeQueueing or
// PartTradedQueueing, can still trade or be cancelled.
bool finished(char status) {
  return status == THOST_FTDC_OST_AllTraded || status == THOST_FTDC_OST_PartTradedNotQueueing ||
         status == THOST_FTDC_OST_NoTradeNotQueueing || status == THOST_FTDC_OST_Canceled;
}

bool shfe_like(std::string_view exchange) { return exchange == "SHFE" || exchange == "INE"; }

// Lots of these trade types belong to a combination and are left out of the single-lot counts.
bool derived_type(char t) { return t == THOST_FTDC_TRDT_CombinationDerived || t == THOST_FTDC_TRDT_SplitCombination; }

// Tolerance for comparing prices against limits and funds against needs, so rounding noise in
// doubles does not reject an order.
constexpr double kEps = 1e-7;

// A price is on tick when price / tick lies within 1e-6 of a whole number: 3501.0 / 0.2 is 17505
// and passes, 3501.1 / 0.2 is 17505.5 and fails.
bool on_tick(double price, double tick) {
  const double q = price / tick;
  return std::fabs(q - std::round(q)) < 1e-6;
}

// Splits text into packets of at most `cap` bytes, at line ends where possible and never inside
// a UTF-8 character.
std::vector<std::string> packets(const std::vector<std::string>& lines, std::size_t cap) {
  // Each line gets "\r\n" and joins the current packet if it fits; otherwise the packet is flushed
  // and the line retried on an empty one. Only a line longer than `cap` on its own is cut: with
  // cap 10, "abcdefghij\r\n" becomes "abcdefghij" and then "\r\n" starts the next packet.
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::string line : lines) {
    line += "\r\n";
    while (!line.empty()) {
      if (cur.size() + line.size() <= cap) {
        cur += line;
        line.clear();
        break;
      }
      if (!cur.empty()) {
        flush();
        continue;
      }
      // The cut steps back over UTF-8 continuation bytes (10xxxxxx) so a multi-byte character
      // stays whole in one packet.
      std::size_t cut = cap;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      out.push_back(line.substr(0, cut));
      line.erase(0, cut);
    }
  }
  flush();
  return out;
}

// One trade of an order: a price and the lots traded there.
struct Fill {
  double price;
  int volume;
};

// What the book offers to an order: levels on the other side within the order's limit price and
// the day's limits. A level beyond the day's limits (a quote a test pushed) is passed over: the
// order rests, or an immediate one is cancelled, for want of a counterpart there.
std::vector<Fill> take(const CThostFtdcDepthMarketDataField& d, bool buy, double limit, int want) {
  const double prices[] = {buy ? d.AskPrice1 : d.BidPrice1, buy ? d.AskPrice2 : d.BidPrice2,
                           buy ? d.AskPrice3 : d.BidPrice3, buy ? d.AskPrice4 : d.BidPrice4,
                           buy ? d.AskPrice5 : d.BidPrice5};
  const int volumes[] = {buy ? d.AskVolume1 : d.BidVolume1, buy ? d.AskVolume2 : d.BidVolume2,
                         buy ? d.AskVolume3 : d.BidVolume3, buy ? d.AskVolume4 : d.BidVolume4,
                         buy ? d.AskVolume5 : d.BidVolume5};
  std::vector<Fill> fills;
  // Levels are walked best first; an empty level or one outside the day's limits is skipped, but a
  // level worse than the order's limit ends the walk, since later levels are worse still. A buy at
  // limit 101 for 4 lots against asks 100x3, 101x2, 102x5 fills 100x3 and 101x1.
  for (int k = 0; k < 5 && want > 0; ++k) {
    if (volumes[k] <= 0 || !inside_limits(d, prices[k])) continue;
    if (buy ? prices[k] > limit + kEps : prices[k] < limit - kEps) break;
    const int n = std::min(want, volumes[k]);
    fills.push_back(Fill{prices[k], n});
    want -= n;
  }
  return fills;
}

int total(const std::vector<Fill>& f) {
  int n = 0;
  for (const auto& x : f) n += x.volume;
  return n;
}

}  // namespace

// ------------------------------------------------------------------ dispatch and scripts

void SimFront::Impl::take_in_turn(const ConnPtr& c, const Request& r, std::chrono::steady_clock::time_point when,
                                  bool scripted) {
  // A front reads its socket in order: a request it has received is taken when its turn comes,
  // whatever became of its link meanwhile (the link ended, the session logged out), under the
  // session it came on. Only its answer needs the link: it goes to the link while that still
  // carries the session, and is lost with it otherwise.
  auto as_received = std::make_shared<Conn>();
  // A snapshot of the link's session state at the time of receipt, which is what the request is
  // carried out under if the link has since changed session.
  as_received->kind = c->kind;
  as_received->authenticated = c->authenticated;
  as_received->logged_in = c->logged_in;
  as_received->user_id = c->user_id;
  as_received->product_info = c->product_info;
  as_received->session_id = c->session_id;
  as_received->subs = c->subs;
  as_received->closed = true;  // sends nothing: it is no link
  // `held_back` counts this link's requests still queued and `held_until` is the latest of their
  // turns; taking the maximum keeps the turns in receipt order, so no later request is scheduled
  // before an earlier one.
  ++c->held_back;
  c->held_until = std::max(c->held_until, when);
  // Only a trade link with a user is counted per user, so a login of that user on another link can
  // wait behind what this link still holds back.
  const std::string user = c->kind == FrontKind::Trade ? c->user_id : std::string();
  if (!user.empty()) {
    UserLine& line = user_lines[user];
    ++line.held_back;
    line.held_until = std::max(line.held_until, c->held_until);
  }
  std::weak_ptr<Conn> wc = c;
  // The task holds the link only weakly, so a queued request does not keep a closed link alive.
  schedule_at(c->held_until, [this, wc, as_received, r, scripted, user] {
    std::lock_guard<std::mutex> lk(mu);
    ConnPtr live = wc.lock();
    // Both counts drop as each queued request is taken; the user's line is erased when its count
    // reaches zero, so a later login no longer waits on it.
    if (live) --live->held_back;
    if (auto line = user_lines.find(user); line != user_lines.end() && --line->second.held_back <= 0)
      user_lines.erase(line);
    // The answer goes to the live link only when it is still logged in under the same session;
    // otherwise the request still runs, but against the snapshot, whose answers go nowhere.
    const bool same_session =
        live && live->logged_in == as_received->logged_in && live->session_id == as_received->session_id;
    // `in_turn` is true, so dispatch neither counts the request again nor queues it a second time.
    dispatch(same_session ? live : as_received, r, scripted, true);
  });
}

// The script is copied before its count is spent; a count of 0 or below never runs down, so such a
// script stays for every later request. A count of 2 answers twice and is then erased.
Script SimFront::Impl::take_script(std::map<Msg, Script>::iterator it) {
  const Script s = it->second;
  if (it->second.count > 0 && --it->second.count == 0) scripts.erase(it);
  return s;
}

void SimFront::Impl::dispatch(const ConnPtr& c, const Request& r, bool scripted, bool in_turn) {
  // A silent link takes nothing: no count, no answer, no effect on the books.
  if (c->silent) return;
  if (scripted && !in_turn) {
    // Received: counted now, whenever its turn comes.
    ++counts[r.type];
    last_bodies[r.type] = r.body;
    // Behind a request held back, the link's later requests wait their turn (a logout never
    // overtakes an order sent before it), and so does a login behind what its user's other
    // links hold back. A late answer scripted for this one is decided as it is received, so
    // that its wait keeps its place in the line: one decided at its turn would let what came
    // behind it, already waiting for that turn, go first.
    std::optional<std::chrono::steady_clock::time_point> behind;
    // A link already holding requests back queues this one behind them; otherwise a trade login
    // waits only behind what the same user's other links hold back.
    if (c->held_back > 0) {
      behind = c->held_until;
    } else if (r.type == Msg::ReqUserLogin && c->kind == FrontKind::Trade) {
      const auto in = body_of<CThostFtdcReqUserLoginField>(r);
      if (auto line = user_lines.find(TXT(in.UserID)); line != user_lines.end()) behind = line->second.held_until;
    }
    if (behind) {
      auto it = scripts.find(r.type);
      // A Late script with no canned answer waiting is spent now and its wait starts now, never
      // earlier than the line ahead; it is queued as unscripted so the script is not applied a
      // second time at its turn. Any other request is queued as scripted and meets its script at
      // its turn.
      if (it != scripts.end() && it->second.mode == AnswerMode::Late && canned.find(r.type) == canned.end()) {
        const Script s = take_script(it);
        const auto late = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.delay_ms);
        take_in_turn(c, r, std::max(*behind, late), false);
      } else {
        take_in_turn(c, r, *behind, true);
      }
      return;
    }
  }
  if (scripted) {
    // A canned answer takes precedence over a script of the same request kind. Its records are
    // copied before the entry may be erased; unlike a script, a canned answer is removed once its
    // count reaches 0 or below.
    if (auto cn = canned.find(r.type); cn != canned.end()) {
      const std::vector<CannedRecord> records = cn->second.records;
      if (--cn->second.count <= 0) canned.erase(cn);
      answer_canned(*c, r, records);
      return;
    }
    auto it = scripts.find(r.type);
    if (it != scripts.end()) {
      const Script s = take_script(it);
      // Split, Unended and KeepLink set a member that the handlers read while this one request is
      // handled, and reset it right after, so the effect covers only this request's answers.
      switch (s.mode) {
        case AnswerMode::Error:
          answer_scripted_error(*c, r, info(s.error_id, s.error_msg));
          return;
        case AnswerMode::Empty:
          answer_empty(*c, r);
          return;
        case AnswerMode::Never:
          // The request is consumed with no answer and no effect on the books.
          return;
        case AnswerMode::Late:
          if (in_turn) break;  // its turn has come: the wait was the line's (see above)
          take_in_turn(c, r, std::chrono::steady_clock::now() + std::chrono::milliseconds(s.delay_ms), false);
          return;
        case AnswerMode::Split:
          split_conn = c;
          split_ms = s.delay_ms;
          handle(c, r);
          split_conn.reset();
          split_ms = 0;
          return;
        case AnswerMode::Unended:
          unended_conn = c;
          handle(c, r);
          unended_conn.reset();
          return;
        case AnswerMode::KeepLink:
          kept_conn = c;
          handle(c, r);
          kept_conn.reset();
          return;
        case AnswerMode::Normal:
          break;
      }
    }
  }
  handle(c, r);
}

// Routes by the link's kind, not by the request type; a request of the other front's kind ends in
// that handler's default error answer.
void SimFront::Impl::handle(const ConnPtr& c, const Request& r) {
  if (c->kind == FrontKind::Trade)
    handle_trade(*c, r);
  else
    handle_md(*c, r);
}

namespace {

// The answer callback of a trade request kind: ReqXxx -> OnRspXxx.
Msg answer_of(Msg request) {
  // Maps a name such as "ReqQryOrder" to "OnRspQryOrder"; a request whose name does not start with
  // "Req" has no answer kind.
  const std::string name = fgwire::msg_name(request);
  if (name.rfind("Req", 0) != 0) return Msg::None;
  return fgwire::msg_by_name("OnRsp" + name.substr(3));
}

}  // namespace

void SimFront::Impl::answer_scripted_error(Conn& c, const Request& r, const CThostFtdcRspInfoField& e) {
  switch (r.type) {
    case Msg::ReqOrderInsert: {
      const auto in = body_of<CThostFtdcInputOrderField>(r);
      // A refused order gets both its response and the error return, each carrying the input order
      // as received.
      send(c, frame(Msg::OnRspOrderInsert, r.request_id, true, &e, &in, sizeof in));
      send(c, frame(Msg::OnErrRtnOrderInsert, 0, true, &e, &in, sizeof in));
      return;
    }
    case Msg::ReqOrderAction: {
      const auto in = body_of<CThostFtdcInputOrderActionField>(r);
      send(c, frame(Msg::OnRspOrderAction, r.request_id, true, &e, &in, sizeof in));
      // The rejected action is rebuilt from the input action with status Rejected and the error
      // text, and sent as the error return after the response.
      CThostFtdcOrderActionField oa{};
      ctp_set_text(oa.BrokerID, ctp_text(in.BrokerID));
      ctp_set_text(oa.InvestorID, ctp_text(in.InvestorID));
      oa.OrderActionRef = in.OrderActionRef;
      ctp_set_text(oa.OrderRef, ctp_text(in.OrderRef));
      oa.RequestID = r.request_id;
      oa.FrontID = in.FrontID;
      oa.SessionID = in.SessionID;
      ctp_set_text(oa.ExchangeID, ctp_text(in.ExchangeID));
      ctp_set_text(oa.OrderSysID, ctp_text(in.OrderSysID));
      oa.ActionFlag = in.ActionFlag;
      ctp_set_text(oa.UserID, ctp_text(in.UserID));
      ctp_set_text(oa.InstrumentID, ctp_text(in.InstrumentID));
      ctp_set_text(oa.ActionDate, w.trading_day);
      ctp_set_text(oa.ActionTime, now_time());
      oa.OrderActionStatus = THOST_FTDC_OAS_Rejected;
      ctp_set_text(oa.StatusMsg, ctp_text(e.ErrorMsg));
      send(c, frame(Msg::OnErrRtnOrderAction, 0, true, &e, &oa, sizeof oa));
      return;
    }
    case Msg::MdReqUserLogin:
      send(c, frame(Msg::MdOnRspUserLogin, r.request_id, true, &e, nullptr, 0));
      return;
    case Msg::SubscribeMarketData:
    case Msg::UnSubscribeMarketData: {
      const Msg type = r.type == Msg::SubscribeMarketData ? Msg::MdOnRspSubMarketData : Msg::MdOnRspUnSubMarketData;
      // One response per instrument record in the body, the last one flagged as last, all sent in
      // a single write; an empty body still gets one bare response flagged last.
      const std::size_t n = r.body.size() / sizeof(CThostFtdcSpecificInstrumentField);
      std::string bytes;
      for (std::size_t k = 0; k < n; ++k)
        fgwire::encode(bytes, type, r.request_id, k + 1 == n, &e,
                       r.body.data() + k * sizeof(CThostFtdcSpecificInstrumentField),
                       sizeof(CThostFtdcSpecificInstrumentField));
      if (n == 0) fgwire::encode(bytes, type, r.request_id, true, &e, nullptr, 0);
      send(c, std::move(bytes));
      return;
    }
    default: {
      const Msg a = answer_of(r.type);
      // A request kind with no OnRsp counterpart gets no answer at all.
      if (a != Msg::None) send(c, frame(a, r.request_id, true, &e, nullptr, 0));
      return;
    }
  }
}

void SimFront::Impl::answer_empty(Conn& c, const Request& r) {
  Msg a;
  switch (r.type) {
    case Msg::MdReqUserLogin: a = Msg::MdOnRspUserLogin; break;
    case Msg::SubscribeMarketData: a = Msg::MdOnRspSubMarketData; break;
    case Msg::UnSubscribeMarketData: a = Msg::MdOnRspUnSubMarketData; break;
    default: a = answer_of(r.type); break;
  }
  // The single answer carries neither a record nor error info, only the request id and the last
  // flag.
  if (a != Msg::None) send(c, frame(a, r.request_id, true, nullptr, nullptr, 0));
}

namespace {

template <class R>
std::vector<R> canned_records(const std::vector<CannedRecord>& records) {
  std::vector<R> out;
  for (const CannedRecord& cr : records) {
    R rec{};
    for (const auto& [name, value] : cr) {
      std::string err;
      if (!ctp_set(&rec, R::record_info(), name, value, &err))
        throw std::invalid_argument("canned answer: " + name + ": " + err);
    }
    out.push_back(rec);
  }
  return out;
}

}  // namespace

void SimFront::Impl::answer_canned(Conn& c, const Request& r, const std::vector<CannedRecord>& records) {
  // Only these six query kinds can carry canned records; any other kind gets the empty answer
  // instead.
  switch (r.type) {
    case Msg::ReqQryInstrumentMarginRate:
      answer_all(c, Msg::OnRspQryInstrumentMarginRate, r.request_id,
                 canned_records<CThostFtdcInstrumentMarginRateField>(records));
      return;
    case Msg::ReqQryInstrumentCommissionRate:
      answer_all(c, Msg::OnRspQryInstrumentCommissionRate, r.request_id,
                 canned_records<CThostFtdcInstrumentCommissionRateField>(records));
      return;
    case Msg::ReqQryOptionInstrTradeCost:
      answer_all(c, Msg::OnRspQryOptionInstrTradeCost, r.request_id,
                 canned_records<CThostFtdcOptionInstrTradeCostField>(records));
      return;
    case Msg::ReqQryOptionInstrCommRate:
      answer_all(c, Msg::OnRspQryOptionInstrCommRate, r.request_id,
                 canned_records<CThostFtdcOptionInstrCommRateField>(records));
      return;
    case Msg::ReqQryDepthMarketData:
      answer_all(c, Msg::OnRspQryDepthMarketData, r.request_id,
                 canned_records<CThostFtdcDepthMarketDataField>(records));
      return;
    case Msg::ReqQryOrder:
      answer_all(c, Msg::OnRspQryOrder, r.request_id, canned_records<CThostFtdcOrderField>(records));
      return;
    default:
      answer_empty(c, r);
  }
}

// ------------------------------------------------------------------ books

namespace {

// A view over the world's books, made afresh for each request: lots in w.details, combination rows
// in w.combine_details and running money in w.account. It keeps no state of its own, so every
// figure it reports is recomputed from those on each call.
struct Books {
  SimFront::Impl& f;
  SimWorld& w;

  // A lot opened on the current trading day; OpenDate is compared as text with w.trading_day.
  bool today(const CThostFtdcInvestorPositionDetailField& d) const { return TXT(d.OpenDate) == w.trading_day; }

  // Whether the lots of `inst` also count by their first-open count (DCE and GFEX). There a
  // close takes TimeFirstVolume from the very lots whose Volume it takes, so every lot keeps
  // both figures equal: a lot of Volume 0 still counting 2 lots, or the other way round, is a
  // lot no exchange reports.
  bool counts_first(const std::string& inst) const {
    const CThostFtdcInstrumentField* i = w.instrument(inst);
    if (!i) return false;
    const std::string_view ex = ctp_text(i->ExchangeID);
    return ex == "DCE" || ex == "GFEX";
  }
  // Lowers the first-open count by `n` without letting it go below 0.
  static void take_first(CThostFtdcInvestorPositionDetailField& d, int n) {
    d.TimeFirstVolume = std::max(0, d.TimeFirstVolume - n);
  }

  // 0 for an instrument without a quote base, which then serves as both settlement prices of its
  // lots and rows.
  double pre_settlement(const std::string& id) const {
    auto it = w.quote_bases.find(id);
    return it == w.quote_bases.end() ? 0.0 : it->second.pre_settlement;
  }

  // Lots an order of `offset` may close among the lots of direction `lot_dir`.
  bool eligible(const CThostFtdcInvestorPositionDetailField& d, const std::string& inst, char lot_dir, char offset,
                bool shfe) const {
    if (d.Volume <= 0 || d.Direction != lot_dir || TXT(d.InstrumentID) != inst) return false;
    const bool t = today(d);
    // Force-close kinds '5' and '6' take lots of any day; off SHFE and INE the day never matters,
    // and there a force close '2' names no day, so it takes nothing (as the trader books it).
    if (offset == '5' || offset == THOST_FTDC_OF_LocalForceClose) return true;
    if (!shfe) return true;
    if (offset == THOST_FTDC_OF_CloseToday) return t;
    if (offset == THOST_FTDC_OF_CloseYesterday) return !t;
    if (offset == THOST_FTDC_OF_ForceClose) return false;
    // On SHFE and INE a plain Close, and any other close kind reaching here, takes only the
    // earlier days' lots.
    return !t;
  }

  // Which lots a resting close of `offset` holds on SHFE and INE, which tell the days apart: a
  // CloseToday today's, a Close or CloseYesterday the earlier days', a force close of the
  // broker's ('5', '6') lots of any day, so it counts against both.
  static bool holds_day(char offset, char date) {
    if (offset == '5' || offset == THOST_FTDC_OF_LocalForceClose) return true;
    // Apart from the broker's force closes, a CloseToday holds the Today side and every other
    // close the History side.
    return (offset == THOST_FTDC_OF_CloseToday) == (date == THOST_FTDC_PSD_Today);
  }

  // Volume that resting close orders already hold on lots of `lot_dir`: on the lots of `date`
  // (THOST_FTDC_PSD_Today or THOST_FTDC_PSD_History) on SHFE and INE, on all lots when `date`
  // is 0 or elsewhere.
  int frozen_close(const std::string& inst, char lot_dir, char date = 0) const {
    int n = 0;
    auto it = f.resting.find(inst);
    if (it == f.resting.end()) return 0;
    const CThostFtdcInstrumentField* i = w.instrument(inst);
    const bool by_day = date != 0 && i && shfe_like(ctp_text(i->ExchangeID));
    for (std::size_t k : it->second) {
      const auto& o = w.orders[k];
      // Opening orders hold no lots; a resting buy close holds short lots and a sell close long
      // ones, each by its unfilled VolumeTotal.
      if (o.CombOffsetFlag[0] == THOST_FTDC_OF_Open) continue;
      if (by_day && !holds_day(o.CombOffsetFlag[0], date)) continue;
      const char closes = o.Direction == THOST_FTDC_D_Buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy;
      if (closes == lot_dir) n += o.VolumeTotal;
    }
    return n;
  }

  // Eligible lot volume less what resting closes already hold; on SHFE and INE only the resting
  // closes of the same day side count. Five yesterday lots with a resting sell Close of 2 leave 3
  // for a CloseYesterday. The result may be negative; the volume query clamps it at 0.
  int closable(const std::string& inst, char lot_dir, char offset) const {
    const CThostFtdcInstrumentField* i = w.instrument(inst);
    if (!i) return 0;
    const bool shfe = shfe_like(ctp_text(i->ExchangeID));
    int n = 0;
    for (const auto& d : w.details)
      if (eligible(d, inst, lot_dir, offset, shfe)) n += d.Volume;
    if (!shfe || offset == '5' || offset == THOST_FTDC_OF_LocalForceClose) return n - frozen_close(inst, lot_dir);
    return n - frozen_close(inst, lot_dir,
                            offset == THOST_FTDC_OF_CloseToday ? THOST_FTDC_PSD_Today : THOST_FTDC_PSD_History);
  }

  // Each trade becomes a lot of its own. A combination leg's lot carries no margin, as the
  // combination row holds it; on DCE and GFEX its first-open count starts equal to its volume,
  // elsewhere at 0.
  void open_lot(const CThostFtdcTradeField& t, const CThostFtdcInstrumentField& i, const std::string& comb) {
    CThostFtdcInvestorPositionDetailField d{};
    ctp_set_text(d.InstrumentID, ctp_text(t.InstrumentID));
    ctp_set_text(d.BrokerID, w.broker_id);
    ctp_set_text(d.InvestorID, w.investor_id);
    d.HedgeFlag = t.HedgeFlag ? t.HedgeFlag : THOST_FTDC_HF_Speculation;
    d.Direction = t.Direction;
    ctp_set_text(d.OpenDate, w.trading_day);
    ctp_set_text(d.TradeID, ctp_text(t.TradeID));
    d.Volume = t.Volume;
    d.OpenPrice = t.Price;
    ctp_set_text(d.TradingDay, w.trading_day);
    d.SettlementID = w.settlement_id;
    d.TradeType = t.TradeType;
    ctp_set_text(d.ExchangeID, ctp_text(t.ExchangeID));
    if (!derived_type(t.TradeType)) {
      const Margins m = lot_margin(w, i, t.Direction, t.Volume, t.Price);
      d.Margin = m.investor;
      d.ExchMargin = m.exchange;
      d.MarginRateByMoney = m.rate_by_money;
      d.MarginRateByVolume = m.rate_by_volume;
    }
    d.LastSettlementPrice = pre_settlement(TXT(t.InstrumentID));
    d.SettlementPrice = d.LastSettlementPrice;
    const std::string_view ex = ctp_text(t.ExchangeID);
    d.TimeFirstVolume = (ex == "DCE" || ex == "GFEX") ? t.Volume : 0;
    d.SpecPosiType = THOST_FTDC_SPOST_Common;
    ctp_set_text(d.CombInstrumentID, comb);
    w.details.push_back(d);
  }

  // Oldest first: OpenDate, then TradeID and ComTradeID read as whole numbers.
  static bool older(const std::string& date_a, const std::string& id_a, const std::string& date_b,
                    const std::string& id_b) {
    if (date_a != date_b) return date_a < date_b;
    const std::string a = trimmed(id_a), b = trimmed(id_b);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }

  // Finds the lot behind a combination row by instrument, open date, direction and trade id;
  // asking for type '0' also accepts '#' or NUL. Returns a pointer into w.details, which a later
  // push_back may invalidate.
  CThostFtdcInvestorPositionDetailField* lot_of(const CThostFtdcInvestorPositionCombineDetailField& row, char type) {
    for (auto& d : w.details)
      if (TXT(d.InstrumentID) == TXT(row.InstrumentID) && TXT(d.OpenDate) == TXT(row.OpenDate) &&
          d.Direction == row.Direction && TXT(d.TradeID) == TXT(row.TradeID) &&
          (d.TradeType == type || (type == '0' && (d.TradeType == '#' || d.TradeType == '\0'))))
        return &d;
    return nullptr;
  }

  // Closing on DCE, GFEX and CZCE, in the trader's order: single lots first, oldest first; what
  // they cannot take comes out of the combination rows, oldest first, with their leg lots; the
  // other leg of each broken combination is then released into a lot of TradeType '0'.

  // A combination row taken, and what it keeps.
  struct TakenRow {
    // The combination and open date the row belongs to, so its other leg's rows can be found.
    std::string com_trade_id, open_date;
    // The LegID of the row taken, so the other leg is found by LegID.
    int leg = 0;
    // What the row still holds after the close.
    int kept = 0;
  };

  // The realised profit of n lots of `d` at `price` (futures only), as close_lots books it.
  void realise(CThostFtdcInvestorPositionDetailField& d, int n, double price) {
    // Close volume and amount are booked for every instrument; an unknown one books them with a
    // multiplier of 0 and no profit. By-date profit is taken against the open price for today's
    // lots and the last settlement price for older ones: a long lot from yesterday settled at
    // 3500, opened at 3480 and closed 2 lots at 3520 with a multiplier of 10 books 400 by date and
    // 800 by trade.
    const CThostFtdcInstrumentField* i = w.instrument(TXT(d.InstrumentID));
    const double vm = i ? i->VolumeMultiple : 0;
    d.CloseVolume += n;
    d.CloseAmount += price * vm * n;
    if (!i || is_option(*i)) return;
    const double sign = d.Direction == THOST_FTDC_D_Buy ? 1.0 : -1.0;
    const double ref = today(d) ? d.OpenPrice : d.LastSettlementPrice;
    const double by_date = (price - ref) * vm * n * sign;
    d.CloseProfitByDate += by_date;
    d.CloseProfitByTrade += (price - d.OpenPrice) * vm * n * sign;
    w.account.CloseProfit += by_date;
  }

  // Single lots of `inst` on `lot_dir`, oldest first, up to `want`; returns what is left.
  int take_singles(const std::string& inst, char lot_dir, int want, double price) {
    std::vector<std::size_t> singles;
    for (std::size_t k = 0; k < w.details.size(); ++k) {
      const auto& d = w.details[k];
      // Combination leg lots are left for the row path.
      if (d.Volume > 0 && d.Direction == lot_dir && TXT(d.InstrumentID) == inst && !derived_type(d.TradeType))
        singles.push_back(k);
    }
    std::stable_sort(singles.begin(), singles.end(), [&](std::size_t a, std::size_t b) {
      return older(TXT(w.details[a].OpenDate), TXT(w.details[a].TradeID), TXT(w.details[b].OpenDate),
                   TXT(w.details[b].TradeID));
    });
    for (std::size_t k : singles) {
      if (want == 0) break;
      auto& d = w.details[k];
      const int n = std::min(want, d.Volume);
      // Margins shrink in proportion to what remains, taken before Volume drops: closing 1 of 4
      // lots holding 8000 leaves 6000.
      const double share = static_cast<double>(d.Volume - n) / d.Volume;
      d.Margin *= share;
      d.ExchMargin *= share;
      realise(d, n, price);
      d.Volume -= n;
      if (counts_first(inst)) take_first(d, n);
      want -= n;
    }
    return want;
  }

  // Rows of `inst` on `lot_dir` (only those of combination `only`, or all but those of `skip`),
  // oldest first, up to `want`, with their leg lots; each row taken is noted in `taken`.
  int take_rows(const std::string& inst, char lot_dir, int want, double price, const std::string& only,
                const std::string& skip, std::vector<TakenRow>& taken) {
    // Rows with nothing left or of another instrument or side are passed over; `only` and `skip`
    // let a combination's own rows be taken in one call and the rest in another without taking any
    // row twice.
    if (want <= 0) return want;
    std::vector<std::size_t> rows;
    for (std::size_t k = 0; k < w.combine_details.size(); ++k) {
      const auto& c = w.combine_details[k];
      if (c.TotalAmt <= 0 || c.Direction != lot_dir || TXT(c.InstrumentID) != inst) continue;
      if (!only.empty() && TXT(c.CombInstrumentID) != only) continue;
      if (!skip.empty() && TXT(c.CombInstrumentID) == skip) continue;
      rows.push_back(k);
    }
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      const auto& x = w.combine_details[a];
      const auto& y = w.combine_details[b];
      if (TXT(x.OpenDate) != TXT(y.OpenDate) || trimmed(TXT(x.TradeID)) != trimmed(TXT(y.TradeID)))
        return older(TXT(x.OpenDate), TXT(x.TradeID), TXT(y.OpenDate), TXT(y.TradeID));
      // Rows of the same lot are ordered by their ComTradeID as whole numbers.
      return older("", TXT(x.ComTradeID), "", TXT(y.ComTradeID));
    });
    for (std::size_t k : rows) {
      if (want <= 0) break;
      auto& row = w.combine_details[k];
      CThostFtdcInvestorPositionDetailField* leg = lot_of(row, THOST_FTDC_TRDT_CombinationDerived);
      // A row whose leg lot is missing or empty is passed over.
      if (!leg || leg->Volume <= 0) continue;
      const int n = std::min(want, row.TotalAmt);
      const int kept = row.TotalAmt - n;
      realise(*leg, n, price);
      leg->Volume -= n;
      if (counts_first(inst)) take_first(*leg, n);
      // The leg lot keeps no margin of its own; the row's margin shrinks in proportion to what it
      // keeps.
      leg->Margin = leg->ExchMargin = 0;
      const double share = static_cast<double>(kept) / row.TotalAmt;
      row.Margin *= share;
      row.ExchMargin *= share;
      row.TotalAmt = kept;
      want -= n;
      // The row is noted with what it keeps, for the later release of its other leg.
      taken.push_back({TXT(row.ComTradeID), TXT(row.OpenDate), row.LegID, kept});
    }
    return want;
  }

  // A plain close on DCE, GFEX or CZCE: single lots first, oldest first, then the combination
  // rows. Returns false when lots and rows together cannot cover the trade (nothing is changed
  // then).
  bool close_singles_then_rows(const CThostFtdcTradeField& t) {
    const std::string inst = TXT(t.InstrumentID);
    const char lot_dir = t.Direction == THOST_FTDC_D_Buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy;
    // The coverage check runs before anything changes, over both single lots and rows, so a
    // refused close leaves the books as they were.
    int have = 0;
    for (const auto& d : w.details)
      if (d.Volume > 0 && d.Direction == lot_dir && TXT(d.InstrumentID) == inst && !derived_type(d.TradeType))
        have += d.Volume;
    for (const auto& c : w.combine_details)
      if (c.TotalAmt > 0 && c.Direction == lot_dir && TXT(c.InstrumentID) == inst) have += c.TotalAmt;
    if (have < t.Volume) return false;
    std::vector<TakenRow> taken;
    const int left = take_singles(inst, lot_dir, t.Volume, t.Price);
    take_rows(inst, lot_dir, left, t.Price, "", "", taken);
    release(taken);
    return true;
  }

  // The fill of leg 1 of combination `comb` on DCE, GFEX or CZCE closes both legs with its own
  // volume: leg 1's lots against its direction, leg 2's on it; on DCE and GFEX the rows of `comb`
  // itself go first. The fill of leg 2 changes nothing.
  void close_combination(const CThostFtdcTradeField& leg1_trade, const std::string& leg2, const std::string& comb,
                         bool own_first) {
    // No coverage check is made here: each leg is closed as far as its lots and rows reach. Leg
    // 1's lots are on the side opposite the trade and leg 2's on its side. With `own_first`, this
    // combination's rows go first and the second call then skips them.
    const std::string leg1 = TXT(leg1_trade.InstrumentID);
    const char dir = leg1_trade.Direction;
    const char opposite = dir == THOST_FTDC_D_Buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy;
    const double price = leg1_trade.Price;
    int left1 = take_singles(leg1, opposite, leg1_trade.Volume, price);
    int left2 = take_singles(leg2, dir, leg1_trade.Volume, price);
    std::vector<TakenRow> taken;
    if (own_first) left1 = take_rows(leg1, opposite, left1, price, comb, "", taken);
    take_rows(leg1, opposite, left1, price, "", own_first ? comb : "", taken);
    if (own_first) left2 = take_rows(leg2, dir, left2, price, comb, "", taken);
    take_rows(leg2, dir, left2, price, "", own_first ? comb : "", taken);
    release(taken);
  }

  // The other leg of each taken row, once every row is taken.
  void release(const std::vector<TakenRow>& taken) {
    // Releases run only after every row of the close is taken, so a combination whose two legs
    // were both taken by this close finds its other leg already down to what it keeps and releases
    // nothing.
    for (const TakenRow& r : taken) release_other_leg(r);
  }

  // The other leg of a combination whose row `broken` keeps `broken.kept`: what its rows hold
  // beyond that leaves them and their leg lot for a lot of its own.
  void release_other_leg(const TakenRow& broken) {
    // The other leg's rows of the same ComTradeID and open date give up whatever they hold beyond
    // `kept`. A combination of 5 lots closed by 2 on leg 0 keeps 3, so 2 lots of leg 1 move from
    // its row and leg lot into a common lot.
    const int kept = broken.kept;
    const int other = broken.leg == 1 ? 0 : 1;
    std::vector<std::size_t> mates;
    int combined = 0;
    for (std::size_t k = 0; k < w.combine_details.size(); ++k) {
      const auto& c = w.combine_details[k];
      if (TXT(c.ComTradeID) != broken.com_trade_id || TXT(c.OpenDate) != broken.open_date || c.LegID != other ||
          c.TotalAmt <= 0)
        continue;
      mates.push_back(k);
      combined += c.TotalAmt;
    }
    int to_release = combined - kept;
    for (std::size_t k : mates) {
      if (to_release <= 0) break;
      auto& row = w.combine_details[k];
      CThostFtdcInvestorPositionDetailField* leg = lot_of(row, THOST_FTDC_TRDT_CombinationDerived);
      if (!leg || leg->Volume <= 0) continue;
      const int n = std::min(row.TotalAmt, to_release);
      const CThostFtdcInstrumentField* i = w.instrument(TXT(row.InstrumentID));
      // The released lots take a fresh margin at the leg lot's open price; an unknown instrument
      // gives zero margins.
      const Margins m = i ? lot_margin(w, *i, row.Direction, n, leg->OpenPrice) : Margins{};
      CThostFtdcInvestorPositionDetailField* released = lot_of(row, THOST_FTDC_TRDT_Common);
      if (!released) {
        // With no common lot for this trade yet, one is copied from the leg lot, emptied, and
        // filled below.
        CThostFtdcInvestorPositionDetailField d = *leg;
        d.TradeType = THOST_FTDC_TRDT_Common;
        d.Volume = 0;
        d.TimeFirstVolume = 0;
        d.Margin = d.ExchMargin = 0;
        ctp_set_text(d.CombInstrumentID, "");
        w.details.push_back(d);
        leg = lot_of(row, THOST_FTDC_TRDT_CombinationDerived);  // the push may have moved it
        released = &w.details.back();
      }
      released->Volume += n;
      released->Margin += m.investor;
      released->ExchMargin += m.exchange;
      leg->Volume -= n;
      if (counts_first(TXT(row.InstrumentID))) {  // the released lots leave the leg lot's count too
        released->TimeFirstVolume += n;
        take_first(*leg, n);
      }
      // The row's margin shrinks in proportion to the lots it gives up.
      const double share = static_cast<double>(row.TotalAmt - n) / row.TotalAmt;
      row.Margin *= share;
      row.ExchMargin *= share;
      row.TotalAmt -= n;
      to_release -= n;
    }
  }

  // Closes lots for a trade; returns false when the lots did not suffice (nothing is changed then).
  bool close_lots(const CThostFtdcTradeField& t, const CThostFtdcInstrumentField& i, const std::string& comb) {
    const std::string_view ex = ctp_text(i.ExchangeID);
    // A plain close on the row exchanges goes through singles-then-rows; every other close, and
    // the leg closes of a combination, take eligible lots here, including combination leg lots.
    if (comb.empty() && (ex == "DCE" || ex == "GFEX" || ex == "CZCE")) return close_singles_then_rows(t);
    const std::string inst = TXT(t.InstrumentID);
    const char lot_dir = t.Direction == THOST_FTDC_D_Buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy;
    const bool shfe = shfe_like(ctp_text(i.ExchangeID));
    std::vector<std::size_t> idx;
    for (std::size_t k = 0; k < w.details.size(); ++k)
      if (eligible(w.details[k], inst, lot_dir, t.OffsetFlag, shfe)) idx.push_back(k);
    // Lots of the same combination first, then oldest first.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      const auto& x = w.details[a];
      const auto& y = w.details[b];
      const bool cx = !comb.empty() && TXT(x.CombInstrumentID) == comb;
      const bool cy = !comb.empty() && TXT(y.CombInstrumentID) == comb;
      if (cx != cy) return cx;
      const std::string ox = TXT(x.OpenDate), oy = TXT(y.OpenDate);
      if (ox != oy) return ox < oy;
      return trimmed(TXT(x.TradeID)).size() != trimmed(TXT(y.TradeID)).size()
                 ? trimmed(TXT(x.TradeID)).size() < trimmed(TXT(y.TradeID)).size()
                 : trimmed(TXT(x.TradeID)) < trimmed(TXT(y.TradeID));
    });
    int have = 0;
    for (std::size_t k : idx) have += w.details[k].Volume;
    // Checked before any lot changes, so a short close books nothing.
    if (have < t.Volume) return false;
    int left = t.Volume;
    const double vm = i.VolumeMultiple;
    for (std::size_t k : idx) {
      if (left == 0) break;
      auto& d = w.details[k];
      const int n = std::min(left, d.Volume);
      const double sign = d.Direction == THOST_FTDC_D_Buy ? 1.0 : -1.0;
      // Same by-date rule as realise: today's lots against the open price, older ones against the
      // last settlement price. Options book close volume and amount but no profit.
      const double ref = today(d) ? d.OpenPrice : d.LastSettlementPrice;
      const double by_date = (t.Price - ref) * vm * n * sign;
      const double by_trade = (t.Price - d.OpenPrice) * vm * n * sign;
      const double share = static_cast<double>(d.Volume - n) / d.Volume;
      d.Margin *= share;
      d.ExchMargin *= share;
      d.Volume -= n;
      d.CloseVolume += n;
      d.CloseAmount += t.Price * vm * n;
      if (!is_option(i)) {
        d.CloseProfitByDate += by_date;
        d.CloseProfitByTrade += by_trade;
        w.account.CloseProfit += by_date;
      }
      left -= n;
    }
    return true;
  }

  void settle_cash(const CThostFtdcTradeField& t, const CThostFtdcInstrumentField& i) {
    // Each trade record (each leg of a spread's fill) is booked to the cent on its own.
    w.account.Commission += booked_fee(lot_fee(w, i, t.OffsetFlag, t.Volume, t.Price));
    if (is_option(i)) {
      // A bought option pays its premium and a sold one receives it: 2 lots at 35.5 with a
      // multiplier of 10 move 710 out of CashIn for a buy.
      const double premium = t.Price * i.VolumeMultiple * t.Volume;
      w.account.CashIn += t.Direction == THOST_FTDC_D_Buy ? -premium : premium;
    }
  }

  void combine_rows(const CThostFtdcTradeField& t1, const CThostFtdcTradeField& t2, const std::string& comb,
                    const CThostFtdcInstrumentField& l1, const CThostFtdcInstrumentField& l2) {
    // Both legs' margins are computed at their own trade prices; leg 0's row takes the larger
    // investor margin of the two and leg 1's row none: 5000 against 4200 puts 5000 on leg 0.
    const Margins m1 = lot_margin(w, l1, t1.Direction, t1.Volume, t1.Price);
    const Margins m2 = lot_margin(w, l2, t2.Direction, t2.Volume, t2.Price);
    int leg = 0;
    for (const auto* t : {&t1, &t2}) {
      CThostFtdcInvestorPositionCombineDetailField c{};
      ctp_set_text(c.TradingDay, w.trading_day);
      ctp_set_text(c.OpenDate, w.trading_day);
      ctp_set_text(c.ExchangeID, ctp_text(t->ExchangeID));
      c.SettlementID = w.settlement_id;
      ctp_set_text(c.BrokerID, w.broker_id);
      ctp_set_text(c.InvestorID, w.investor_id);
      // Both rows share leg 1's trade id as ComTradeID, which is how a broken combination finds
      // its other leg.
      ctp_set_text(c.ComTradeID, ctp_text(t1.TradeID));
      ctp_set_text(c.TradeID, ctp_text(t->TradeID));
      c.HedgeFlag = t->HedgeFlag;
      c.Direction = t->Direction;
      c.TotalAmt = t->Volume;
      const Margins& m = leg == 0 ? (m1.investor >= m2.investor ? m1 : m2) : Margins{};
      c.Margin = m.investor;
      c.ExchMargin = m.exchange;
      c.MarginRateByMoney = m.rate_by_money;
      c.MarginRateByVolume = m.rate_by_volume;
      c.LegID = leg;
      c.LegMultiple = 1;
      ctp_set_text(c.InstrumentID, ctp_text(t->InstrumentID));
      ctp_set_text(c.CombInstrumentID, comb);
      w.combine_details.push_back(c);
      ++leg;
    }
  }

  void uncombine(const std::string& comb, char leg0_dir, int volume) {
    // Reduces the rows of each leg by `volume`, leg 0 on `leg0_dir` and leg 1 on the other side,
    // scaling their margins; the lots were already closed by close_lots.
    for (int leg = 0; leg < 2; ++leg) {
      int left = volume;
      for (auto& c : w.combine_details) {
        if (left == 0) break;
        if (TXT(c.CombInstrumentID) != comb || c.LegID != leg || c.TotalAmt <= 0) continue;
        const char want = leg == 0 ? leg0_dir : (leg0_dir == THOST_FTDC_D_Buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy);
        if (c.Direction != want) continue;
        const int n = std::min(left, c.TotalAmt);
        const double share = static_cast<double>(c.TotalAmt - n) / c.TotalAmt;
        c.Margin *= share;
        c.ExchMargin *= share;
        c.TotalAmt -= n;
        left -= n;
      }
    }
  }

  // Frozen funds of resting opening orders: margin, fee, and the premium a resting option buy
  // will pay, held back as a broker holds it so the money cannot be spent twice meanwhile.
  // What an open of a spread takes: the larger of its legs' margins, leg 2 on the other side,
  // and both legs' fees, at the legs' marks (the spread's own price is a difference of prices,
  // no price a margin is taken at).
  void spread_cost(const std::string& comb, char direction, int volume, double& margin, double& fee) const {
    // Zero cost when the id does not split into two known legs; the legs are valued at their mark
    // prices.
    margin = fee = 0;
    const auto legs = combination_legs(comb);
    if (legs.size() != 2) return;
    const CThostFtdcInstrumentField* l1 = w.instrument(legs[0]);
    const CThostFtdcInstrumentField* l2 = w.instrument(legs[1]);
    if (!l1 || !l2) return;
    const double p1 = f.mark_price(legs[0]), p2 = f.mark_price(legs[1]);
    const char other = direction == THOST_FTDC_D_Buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy;
    margin = std::max(lot_margin(w, *l1, direction, volume, p1).investor, lot_margin(w, *l2, other, volume, p2).investor);
    fee = lot_fee(w, *l1, THOST_FTDC_OF_Open, volume, p1) + lot_fee(w, *l2, THOST_FTDC_OF_Open, volume, p2);
  }

  void frozen(double& margin, double& fee, double& cash) const {
    // Only resting opening orders freeze money; a single instrument's are valued at the order's
    // limit price for its unfilled volume, and a resting option buy also freezes its premium: 3
    // lots at 20 with a multiplier of 10 freeze 600 in cash.
    margin = fee = cash = 0;
    for (const auto& [inst, orders] : f.resting) {
      const CThostFtdcInstrumentField* i = w.instrument(inst);
      if (!i) continue;
      for (std::size_t k : orders) {
        const auto& o = w.orders[k];
        if (o.CombOffsetFlag[0] != THOST_FTDC_OF_Open) continue;
        if (is_combination(*i)) {
          // A resting spread holds the money its entry was checked against, as a broker
          // freezes it: else its fill takes money the account showed as free meanwhile.
          double m = 0, c = 0;
          spread_cost(inst, o.Direction, o.VolumeTotal, m, c);
          margin += m;
          fee += c;
          continue;
        }
        margin += lot_margin(w, *i, o.Direction, o.VolumeTotal, o.LimitPrice).investor;
        fee += lot_fee(w, *i, THOST_FTDC_OF_Open, o.VolumeTotal, o.LimitPrice);
        if (is_option(*i) && o.Direction == THOST_FTDC_D_Buy) cash += o.LimitPrice * i->VolumeMultiple * o.VolumeTotal;
      }
    }
  }

  CThostFtdcTradingAccountField account() const {
    // Margins and floating profit are rebuilt from lots and rows on every call; only PreBalance,
    // deposits, withdrawals, CloseProfit, CashIn and Commission come from the running account.
    CThostFtdcTradingAccountField a = w.account;
    a.CurrMargin = a.ExchangeMargin = a.PositionProfit = a.OptionValue = 0;
    for (const auto& d : w.details) {
      a.CurrMargin += d.Margin;
      a.ExchangeMargin += d.ExchMargin;
      if (d.Volume <= 0) continue;
      const CThostFtdcInstrumentField* i = w.instrument(TXT(d.InstrumentID));
      if (!i) continue;
      const double mark = f.mark_price(TXT(d.InstrumentID));
      const double sign = d.Direction == THOST_FTDC_D_Buy ? 1.0 : -1.0;
      if (is_option(*i)) {
        // OptionValue is reported but not added into Balance; the premium flows through CashIn
        // instead.
        a.OptionValue += mark * i->VolumeMultiple * d.Volume * sign;
      } else {
        const double ref = today(d) ? d.OpenPrice : d.LastSettlementPrice;
        a.PositionProfit += (mark - ref) * i->VolumeMultiple * d.Volume * sign;
      }
    }
    for (const auto& c : w.combine_details) {
      a.CurrMargin += c.Margin;
      a.ExchangeMargin += c.ExchMargin;
    }
    double premiums = 0;
    frozen(a.FrozenMargin, a.FrozenCommission, premiums);
    a.FrozenCash += premiums;
    // With PreBalance 1000000, CloseProfit 400, PositionProfit -300 and Commission 12, Balance is
    // 1000088; a floating loss then lowers Available by the same 300, a floating gain would not
    // raise it.
    a.Balance = a.PreBalance + a.Deposit - a.Withdraw + a.CloseProfit + a.PositionProfit + a.CashIn - a.Commission;
    // A floating gain raises the balance but cannot be spent before it is realised; a floating
    // loss lowers both, as a broker (and the trader) count it.
    a.Available = a.Balance - std::max(a.PositionProfit, 0.0) - a.CurrMargin - a.FrozenMargin - a.FrozenCommission -
                  a.FrozenCash - a.DeliveryMargin;
    // Available may be negative; only the withdraw quota is clamped at 0.
    a.WithdrawQuota = std::max(0.0, a.Available);
    ctp_set_text(a.TradingDay, w.trading_day);
    return a;
  }

  std::vector<CThostFtdcInvestorPositionField> positions(const CThostFtdcQryInvestorPositionField& q) const {
    // One row per instrument, direction, hedge flag and date side, filled from lots and returned
    // in key order.
    std::map<std::tuple<std::string, char, char, char>, CThostFtdcInvestorPositionField> rows;
    auto row = [&](const std::string& inst, char posi, char hedge, char date, std::string_view exchange)
        -> CThostFtdcInvestorPositionField& {
      auto& p = rows[{inst, posi, hedge, date}];
      // A row is set up the first time its key is touched.
      if (!p.InstrumentID[0]) {
        ctp_set_text(p.InstrumentID, inst);
        ctp_set_text(p.BrokerID, w.broker_id);
        ctp_set_text(p.InvestorID, w.investor_id);
        p.PosiDirection = posi;
        p.HedgeFlag = hedge;
        p.PositionDate = date;
        ctp_set_text(p.TradingDay, w.trading_day);
        p.SettlementID = w.settlement_id;
        ctp_set_text(p.ExchangeID, exchange);
        p.PreSettlementPrice = pre_settlement(inst);
        p.SettlementPrice = p.PreSettlementPrice;
      }
      return p;
    };
    for (const auto& d : w.details) {
      if (!PASS(q.InstrumentID, d.InstrumentID) || !PASS(q.ExchangeID, d.ExchangeID)) continue;
      const std::string inst = TXT(d.InstrumentID);
      const CThostFtdcInstrumentField* i = w.instrument(inst);
      if (!i) continue;
      const bool t = today(d);
      // Only SHFE and INE split earlier days' lots into a History row; elsewhere every lot counts
      // in the Today row.
      const char date = (shfe_like(ctp_text(i->ExchangeID)) && !t) ? THOST_FTDC_PSD_History : THOST_FTDC_PSD_Today;
      const char posi = d.Direction == THOST_FTDC_D_Buy ? THOST_FTDC_PD_Long : THOST_FTDC_PD_Short;
      auto& p = row(inst, posi, d.HedgeFlag, date, ctp_text(i->ExchangeID));
      const double vm = i->VolumeMultiple;
      const double ref = t ? d.OpenPrice : d.LastSettlementPrice;
      const double sign = d.Direction == THOST_FTDC_D_Buy ? 1.0 : -1.0;
      p.Position += d.Volume;
      if (t) {
        p.TodayPosition += d.Volume;
        // Today's OpenVolume counts what was opened today, closed or not, so closed lots are added
        // back; likewise YdPosition is the start-of-day holding of earlier lots.
        p.OpenVolume += d.Volume + d.CloseVolume;
        p.OpenAmount += d.OpenPrice * vm * (d.Volume + d.CloseVolume);
      } else {
        p.YdPosition += d.Volume + d.CloseVolume;
      }
      p.CloseVolume += d.CloseVolume;
      p.CloseAmount += d.CloseAmount;
      p.CloseProfit += d.CloseProfitByDate;
      p.CloseProfitByDate += d.CloseProfitByDate;
      p.CloseProfitByTrade += d.CloseProfitByTrade;
      p.UseMargin += d.Margin;
      p.ExchangeMargin += d.ExchMargin;
      p.PositionCost += ref * vm * d.Volume;
      p.OpenCost += d.OpenPrice * vm * d.Volume;
      if (d.Volume > 0) p.PositionProfit += (f.mark_price(inst) - ref) * vm * d.Volume * sign;
      p.MarginRateByMoney = d.MarginRateByMoney;
      p.MarginRateByVolume = d.MarginRateByVolume;
      if (derived_type(d.TradeType)) p.CombPosition += d.Volume;
    }
    // Volumes held by resting close orders.
    for (auto& [key, p] : rows) {
      const std::string inst = std::get<0>(key);
      const char lot_dir = p.PosiDirection == THOST_FTDC_PD_Long ? THOST_FTDC_D_Buy : THOST_FTDC_D_Sell;
      // A resting sell close holds long lots and shows as ShortFrozen on the long row, and the
      // reverse for shorts; on SHFE and INE only closes of the row's own day side count.
      const int fz = frozen_close(inst, lot_dir, p.PositionDate);
      if (p.PosiDirection == THOST_FTDC_PD_Long)
        p.ShortFrozen = fz;
      else
        p.LongFrozen = fz;
    }
    // Combination positions, one row per combination and direction.
    for (const auto& c : w.combine_details) {
      // Only leg 0's rows make combination rows, so each combination counts once, keyed by the
      // combination id and always on the Today side with today and yesterday parts split by open
      // date.
      if (c.LegID != 0) continue;
      if (!PASS(q.InstrumentID, c.CombInstrumentID) || !PASS(q.ExchangeID, c.ExchangeID)) continue;
      const char posi = c.Direction == THOST_FTDC_D_Buy ? THOST_FTDC_PD_Long : THOST_FTDC_PD_Short;
      auto& p = row(TXT(c.CombInstrumentID), posi, c.HedgeFlag, THOST_FTDC_PSD_Today, ctp_text(c.ExchangeID));
      p.Position += c.TotalAmt;
      p.TodayPosition += TXT(c.OpenDate) == w.trading_day ? c.TotalAmt : 0;
      p.YdPosition += TXT(c.OpenDate) == w.trading_day ? 0 : c.TotalAmt;
      p.UseMargin += c.Margin;
      p.ExchangeMargin += c.ExchMargin;
    }
    std::vector<CThostFtdcInvestorPositionField> out;
    for (auto& [k, p] : rows) out.push_back(p);
    return out;
  }
};

}  // namespace

// ------------------------------------------------------------------ trade front

void SimFront::Impl::handle_trade(Conn& c, const Request& r) {
  const CThostFtdcRspInfoField ok = info(0, "CTP:正确");
  Books books{*this, w};
  switch (r.type) {
    case Msg::ReqAuthenticate: {
      const auto in = body_of<CThostFtdcReqAuthenticateField>(r);
      // A failed check also clears an earlier authentication on this link.
      if (TXT(in.BrokerID) != w.broker_id || TXT(in.AppID) != w.app_id || TXT(in.AuthCode) != w.auth_code) {
        c.authenticated = false;
        const auto e = info(63, "CTP:客户端认证失败");
        send(c, frame(Msg::OnRspAuthenticate, r.request_id, true, &e, nullptr, 0));
        return;
      }
      c.authenticated = true;
      CThostFtdcRspAuthenticateField a{};
      ctp_set_text(a.BrokerID, ctp_text(in.BrokerID));
      ctp_set_text(a.UserID, ctp_text(in.UserID));
      ctp_set_text(a.UserProductInfo, ctp_text(in.UserProductInfo));
      ctp_set_text(a.AppID, ctp_text(in.AppID));
      a.AppType = THOST_FTDC_APP_TYPE_Investor;
      answer(c, Msg::OnRspAuthenticate, r.request_id, &a, &ok, true);
      return;
    }
    case Msg::ReqUserLogin: {
      const auto in = body_of<CThostFtdcReqUserLoginField>(r);
      if (!c.authenticated) {
        const auto e = info(64, "CTP:客户端未认证");
        send(c, frame(Msg::OnRspUserLogin, r.request_id, true, &e, nullptr, 0));
        return;
      }
      const std::string user = TXT(in.UserID);
      auto pw = w.passwords.find(user);
      if (TXT(in.BrokerID) != w.broker_id || pw == w.passwords.end() || pw->second != TXT(in.Password)) {
        const auto e = info(3, "CTP:不合法的登录");
        send(c, frame(Msg::OnRspUserLogin, r.request_id, true, &e, nullptr, 0));
        return;
      }
      c.logged_in = true;
      c.user_id = user;
      c.product_info = TXT(in.UserProductInfo);
      // Session ids rise with each login across both fronts.
      c.session_id = next_session++;
      // MaxOrderRef is the largest wholly numeric OrderRef among all orders, spaces trimmed: refs
      // "  12", "7" and "a1" give 12; with none numeric it is 0.
      long max_ref = 0;
      for (const auto& o : w.orders) {
        const std::string ref = trimmed(TXT(o.OrderRef));
        char* end = nullptr;
        const long v = std::strtol(ref.c_str(), &end, 10);
        if (!ref.empty() && end && !*end) max_ref = std::max(max_ref, v);
      }
      CThostFtdcRspUserLoginField a{};
      const std::string now = now_time();
      ctp_set_text(a.TradingDay, w.trading_day);
      ctp_set_text(a.LoginTime, now);
      ctp_set_text(a.BrokerID, w.broker_id);
      ctp_set_text(a.UserID, user);
      ctp_set_text(a.SystemName, w.system_name);
      a.FrontID = w.front_id;
      a.SessionID = c.session_id;
      ctp_set_text(a.MaxOrderRef, std::to_string(max_ref));
      for (char* t : {a.SHFETime, a.DCETime, a.CZCETime, a.FFEXTime, a.INETime, a.GFEXTime}) ctp_set_text(t, FG_CTP_TIME, now);
      ctp_set_text(a.SysVersion, "futgate-simfront 1.0");
      answer(c, Msg::OnRspUserLogin, r.request_id, &a, &ok, true);
      // The flow replay follows the login answer, using the request's extra fields.
      replay_flow(c, r.aux, r.aux2);
      return;
    }
    default:
      break;
  }
  // Apart from authentication and login, every trade request needs a logged-in session; without
  // one it is answered as a scripted error.
  if (!c.logged_in) {
    const auto e = info(4, "CTP:还没有登录");
    answer_scripted_error(c, r, e);
    return;
  }
  switch (r.type) {
    case Msg::ReqUserLogout: {
      // The session ends, and the link with it once the answer is out, as a broker's front
      // closes a connection whose user logged out: the client's API connects again. Under a
      // KeepLink script the link stays up, logged out, as some fronts leave it.
      const auto in = body_of<CThostFtdcUserLogoutField>(r);
      CThostFtdcUserLogoutField a{};
      ctp_set_text(a.BrokerID, ctp_text(in.BrokerID));
      ctp_set_text(a.UserID, ctp_text(in.UserID));
      answer(c, Msg::OnRspUserLogout, r.request_id, &a, &ok, true);
      c.logged_in = false;
      // The Drop frame ends the link after the answer unless this request runs under a KeepLink
      // script.
      if (kept_conn.lock().get() != &c) send(c, frame(Msg::Drop, 0, true, nullptr, nullptr, 0, fgwire::kReadFailure));
      return;
    }
    case Msg::ReqQrySettlementInfo: {
      std::vector<CThostFtdcSettlementInfoField> out;
      int seq = 0;
      // Packets leave one byte of the content field for its terminator; records are numbered from
      // 1.
      for (const std::string& p : packets(w.settlement_lines, FG_CTP_CONTENT - 1)) {
        CThostFtdcSettlementInfoField s{};
        ctp_set_text(s.TradingDay, w.trading_day);
        s.SettlementID = w.settlement_id;
        ctp_set_text(s.BrokerID, w.broker_id);
        ctp_set_text(s.InvestorID, w.investor_id);
        s.SequenceNo = ++seq;
        ctp_set_text(s.Content, p);
        ctp_set_text(s.CurrencyID, "CNY");
        out.push_back(s);
      }
      answer_all(c, Msg::OnRspQrySettlementInfo, r.request_id, out);
      return;
    }
    case Msg::ReqSettlementInfoConfirm: {
      const auto in = body_of<CThostFtdcSettlementInfoConfirmField>(r);
      CThostFtdcSettlementInfoConfirmField a{};
      ctp_set_text(a.BrokerID, w.broker_id);
      // An empty investor id in the request is answered with the world's investor.
      ctp_set_text(a.InvestorID, in.InvestorID[0] ? TXT(in.InvestorID) : w.investor_id);
      ctp_set_text(a.ConfirmDate, w.trading_day);
      ctp_set_text(a.ConfirmTime, now_time());
      a.SettlementID = w.settlement_id;
      ctp_set_text(a.CurrencyID, "CNY");
      answer(c, Msg::OnRspSettlementInfoConfirm, r.request_id, &a, &ok, true);
      return;
    }
    case Msg::ReqQryInstrument: {
      const auto q = body_of<CThostFtdcQryInstrumentField>(r);
      std::vector<CThostFtdcInstrumentField> out;
      for (const auto& i : w.instruments)
        if (PASS(q.InstrumentID, i.InstrumentID) && PASS(q.ExchangeID, i.ExchangeID) && PASS(q.ProductID, i.ProductID) &&
            PASS(q.ExchangeInstID, i.ExchangeInstID))
          out.push_back(i);
      answer_all(c, Msg::OnRspQryInstrument, r.request_id, out);
      return;
    }
    case Msg::ReqQryClassifiedInstrument: {
      const auto q = body_of<CThostFtdcQryClassifiedInstrumentField>(r);
      std::vector<CThostFtdcInstrumentField> out;
      for (const auto& i : w.instruments) {
        if (!PASS(q.InstrumentID, i.InstrumentID) || !PASS(q.ExchangeID, i.ExchangeID) || !PASS(q.ProductID, i.ProductID))
          continue;
        if (q.ClassType == THOST_FTDC_INS_FUTURE && i.ProductClass != THOST_FTDC_PC_Futures) continue;
        if (q.ClassType == THOST_FTDC_INS_OPTION && !is_option(i)) continue;
        if (q.ClassType == THOST_FTDC_INS_COMB && !is_combination(i)) continue;
        if (q.TradingType == THOST_FTDC_TD_TRADE && !i.IsTrading) continue;
        if (q.TradingType == THOST_FTDC_TD_UNTRADE && i.IsTrading) continue;
        out.push_back(i);
      }
      answer_all(c, Msg::OnRspQryClassifiedInstrument, r.request_id, out);
      return;
    }
    case Msg::ReqQryTradingAccount: {
      const auto a = books.account();
      answer(c, Msg::OnRspQryTradingAccount, r.request_id, &a, nullptr, true);
      return;
    }
    case Msg::ReqQryInvestorPositionDetail: {
      const auto q = body_of<CThostFtdcQryInvestorPositionDetailField>(r);
      std::vector<CThostFtdcInvestorPositionDetailField> out;
      for (const auto& d : w.details)
        if (PASS(q.InstrumentID, d.InstrumentID) && PASS(q.ExchangeID, d.ExchangeID)) out.push_back(d);
      // While `overcount` has uses left, the first live lot of its instrument in this answer's
      // copy shows `extra` more lots; the books themselves are unchanged, and each answer spends
      // one use.
      if (overcount.count > 0) {
        for (auto& d : out)
          if (d.Volume > 0 && TXT(d.InstrumentID) == overcount.instrument_id) {
            d.Volume += overcount.extra;
            --overcount.count;
            break;
          }
      }
      answer_all(c, Msg::OnRspQryInvestorPositionDetail, r.request_id, out);
      return;
    }
    case Msg::ReqQryInvestorPosition: {
      answer_all(c, Msg::OnRspQryInvestorPosition, r.request_id,
                 books.positions(body_of<CThostFtdcQryInvestorPositionField>(r)));
      return;
    }
    case Msg::ReqQryInvestorPositionCombineDetail: {
      const auto q = body_of<CThostFtdcQryInvestorPositionCombineDetailField>(r);
      std::vector<CThostFtdcInvestorPositionCombineDetailField> out;
      for (const auto& d : w.combine_details)
        if (PASS(q.CombInstrumentID, d.CombInstrumentID) && PASS(q.ExchangeID, d.ExchangeID)) out.push_back(d);
      answer_all(c, Msg::OnRspQryInvestorPositionCombineDetail, r.request_id, out);
      return;
    }
    case Msg::ReqQryDepthMarketData: {
      const auto q = body_of<CThostFtdcQryDepthMarketDataField>(r);
      std::vector<CThostFtdcDepthMarketDataField> out;
      // A named instrument gives at most one quote; with none named, quotes go out sorted by
      // instrument id.
      if (q.InstrumentID[0]) {
        auto it = markets.find(TXT(q.InstrumentID));
        if (it != markets.end() && PASS(q.ExchangeID, it->second.d.ExchangeID)) out.push_back(it->second.d);
      } else {
        std::map<std::string, const CThostFtdcDepthMarketDataField*> sorted;
        for (const auto& [id, m] : markets)
          if (PASS(q.ExchangeID, m.d.ExchangeID)) sorted[id] = &m.d;
        for (const auto& [id, d] : sorted) out.push_back(*d);
      }
      answer_all(c, Msg::OnRspQryDepthMarketData, r.request_id, out);
      return;
    }
    case Msg::ReqQryOrder: {
      const auto q = body_of<CThostFtdcQryOrderField>(r);
      std::vector<CThostFtdcOrderField> out;
      // An OrderSysID filter matches with spaces trimmed on both sides; the trade query treats
      // TradeID the same way.
      const std::string sys = trimmed(TXT(q.OrderSysID));
      for (const auto& o : w.orders) {
        if (!PASS(q.ExchangeID, o.ExchangeID) || !PASS(q.InstrumentID, o.InstrumentID)) continue;
        if (!sys.empty() && trimmed(TXT(o.OrderSysID)) != sys) continue;
        out.push_back(o);
      }
      answer_all(c, Msg::OnRspQryOrder, r.request_id, out);
      return;
    }
    case Msg::ReqQryTrade: {
      const auto q = body_of<CThostFtdcQryTradeField>(r);
      std::vector<CThostFtdcTradeField> out;
      const std::string id = trimmed(TXT(q.TradeID));
      for (const auto& t : w.trades) {
        if (!PASS(q.ExchangeID, t.ExchangeID) || !PASS(q.InstrumentID, t.InstrumentID)) continue;
        if (!id.empty() && trimmed(TXT(t.TradeID)) != id) continue;
        out.push_back(t);
      }
      answer_all(c, Msg::OnRspQryTrade, r.request_id, out);
      return;
    }
    case Msg::ReqQryInstrumentMarginRate: {
      const auto q = body_of<CThostFtdcQryInstrumentMarginRateField>(r);
      std::vector<CThostFtdcInstrumentMarginRateField> out;
      // A known instrument gets its rate as find_margin_rate resolves it; an unknown id still
      // matches a rate record of exactly that id, the last such record winning.
      if (q.InstrumentID[0]) {
        const CThostFtdcInstrumentField* i = w.instrument(TXT(q.InstrumentID));
        const CThostFtdcInstrumentMarginRateField* rate = i ? find_margin_rate(w, *i) : nullptr;
        if (!i)
          for (const auto& x : w.margin_rates)
            if (TXT(x.InstrumentID) == TXT(q.InstrumentID)) rate = &x;
        if (rate) out.push_back(*rate);
      } else {
        out = w.margin_rates;
      }
      // A hedge flag asked for is written into every record returned.
      for (auto& x : out)
        if (q.HedgeFlag) x.HedgeFlag = q.HedgeFlag;
      answer_all(c, Msg::OnRspQryInstrumentMarginRate, r.request_id, out);
      return;
    }
    case Msg::ReqQryInstrumentCommissionRate: {
      const auto q = body_of<CThostFtdcQryInstrumentCommissionRateField>(r);
      std::vector<CThostFtdcInstrumentCommissionRateField> out;
      if (q.InstrumentID[0]) {
        const CThostFtdcInstrumentField* i = w.instrument(TXT(q.InstrumentID));
        const CThostFtdcInstrumentCommissionRateField* rate = i ? find_commission_rate(w, *i) : nullptr;
        if (!i)
          for (const auto& x : w.commission_rates)
            if (TXT(x.InstrumentID) == TXT(q.InstrumentID)) rate = &x;
        if (rate) out.push_back(*rate);
      } else {
        out = w.commission_rates;
      }
      answer_all(c, Msg::OnRspQryInstrumentCommissionRate, r.request_id, out);
      return;
    }
    case Msg::ReqQryOptionInstrCommRate: {
      const auto q = body_of<CThostFtdcQryOptionInstrCommRateField>(r);
      std::vector<CThostFtdcOptionInstrCommRateField> out;
      if (q.InstrumentID[0]) {
        const CThostFtdcInstrumentField* i = w.instrument(TXT(q.InstrumentID));
        const CThostFtdcOptionInstrCommRateField* rate = i ? find_option_comm_rate(w, *i) : nullptr;
        if (!i)
          for (const auto& x : w.option_comm_rates)
            if (TXT(x.InstrumentID) == TXT(q.InstrumentID)) rate = &x;
        if (rate) out.push_back(*rate);
      } else {
        out = w.option_comm_rates;
      }
      answer_all(c, Msg::OnRspQryOptionInstrCommRate, r.request_id, out);
      return;
    }
    case Msg::ReqQryOptionInstrTradeCost: {
      const auto q = body_of<CThostFtdcQryOptionInstrTradeCostField>(r);
      std::vector<CThostFtdcOptionInstrTradeCostField> out;
      const CThostFtdcInstrumentField* i = w.instrument(TXT(q.InstrumentID));
      // Cost records exist only for options, valued at the request's input and underlying prices.
      if (i && is_option(*i)) {
        auto cost = option_trade_cost(w, *i, q.InputPrice, q.UnderlyingPrice);
        if (q.HedgeFlag) cost.HedgeFlag = q.HedgeFlag;
        out.push_back(cost);
      }
      answer_all(c, Msg::OnRspQryOptionInstrTradeCost, r.request_id, out);
      return;
    }
    case Msg::ReqQryBrokerTradingParams: {
      auto p = w.trading_params;
      ctp_set_text(p.CurrencyID, "CNY");
      answer(c, Msg::OnRspQryBrokerTradingParams, r.request_id, &p, nullptr, true);
      return;
    }
    case Msg::ReqQryMaxOrderVolume: {
      auto q = body_of<CThostFtdcQryMaxOrderVolumeField>(r);
      const CThostFtdcInstrumentField* i = w.instrument(TXT(q.InstrumentID));
      if (!i) {
        answer_all(c, Msg::OnRspQryMaxOrderVolume, r.request_id, std::vector<CThostFtdcQryMaxOrderVolumeField>{});
        return;
      }
      // For an open, the volume is what Available buys at the mark price, per lot margin plus fee
      // plus an option buyer's premium, floored and capped by MaxLimitOrderVolume: 100000
      // available at 7500 a lot gives 13. A zero per-lot cost gives the cap itself.
      if (q.OffsetFlag == THOST_FTDC_OF_Open || q.OffsetFlag == 0) {
        const double price = mark_price(TXT(q.InstrumentID));
        const double per_lot = lot_margin(w, *i, q.Direction, 1, price).investor +
                               lot_fee(w, *i, THOST_FTDC_OF_Open, 1, price) +
                               (is_option(*i) && q.Direction == THOST_FTDC_D_Buy ? price * i->VolumeMultiple : 0.0);
        const double avail = books.account().Available;
        q.MaxVolume = per_lot > 0 ? static_cast<int>(std::max(0.0, std::floor(avail / per_lot))) : i->MaxLimitOrderVolume;
        q.MaxVolume = std::min(q.MaxVolume, i->MaxLimitOrderVolume);
      } else {
        const char lot_dir = q.Direction == THOST_FTDC_D_Buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy;
        // A close kind is answered with closable lots, clamped at 0.
        q.MaxVolume = std::max(0, books.closable(TXT(q.InstrumentID), lot_dir, q.OffsetFlag));
      }
      answer(c, Msg::OnRspQryMaxOrderVolume, r.request_id, &q, nullptr, true);
      return;
    }
    case Msg::ReqQryExchangeMarginRate: {
      const auto q = body_of<CThostFtdcQryExchangeMarginRateField>(r);
      std::vector<CThostFtdcExchangeMarginRateField> out;
      for (const auto& i : w.instruments) {
        // Options are left out; the ratios come from the instrument record's long and short margin
        // ratios.
        if (!PASS(q.InstrumentID, i.InstrumentID) || !PASS(q.ExchangeID, i.ExchangeID) || is_option(i)) continue;
        CThostFtdcExchangeMarginRateField x{};
        ctp_set_text(x.BrokerID, w.broker_id);
        x.HedgeFlag = q.HedgeFlag ? q.HedgeFlag : THOST_FTDC_HF_Speculation;
        x.LongMarginRatioByMoney = i.LongMarginRatio;
        x.ShortMarginRatioByMoney = i.ShortMarginRatio;
        ctp_set_text(x.ExchangeID, ctp_text(i.ExchangeID));
        ctp_set_text(x.InstrumentID, ctp_text(i.InstrumentID));
        out.push_back(x);
      }
      answer_all(c, Msg::OnRspQryExchangeMarginRate, r.request_id, out);
      return;
    }
    case Msg::ReqQryInvestorProductGroupMargin: {
      const auto q = body_of<CThostFtdcQryInvestorProductGroupMarginField>(r);
      std::map<std::string, CThostFtdcInvestorProductGroupMarginField> groups;
      // Grouped by product id, lots of zero volume included; a group's hedge flag and exchange
      // come from its first lot.
      for (const auto& d : w.details) {
        const CThostFtdcInstrumentField* i = w.instrument(TXT(d.InstrumentID));
        if (!i) continue;
        const std::string product = TXT(i->ProductID);
        if (q.ProductGroupID[0] && TXT(q.ProductGroupID) != product) continue;
        auto& g = groups[product];
        if (!g.ProductGroupID[0]) {
          ctp_set_text(g.BrokerID, w.broker_id);
          ctp_set_text(g.InvestorID, w.investor_id);
          ctp_set_text(g.TradingDay, w.trading_day);
          g.SettlementID = w.settlement_id;
          g.HedgeFlag = d.HedgeFlag;
          ctp_set_text(g.ExchangeID, ctp_text(i->ExchangeID));
          ctp_set_text(g.ProductGroupID, product);
        }
        g.UseMargin += d.Margin;
        g.ExchMargin += d.ExchMargin;
        (d.Direction == THOST_FTDC_D_Buy ? g.LongUseMargin : g.ShortUseMargin) += d.Margin;
        (d.Direction == THOST_FTDC_D_Buy ? g.LongExchMargin : g.ShortExchMargin) += d.ExchMargin;
      }
      std::vector<CThostFtdcInvestorProductGroupMarginField> out;
      for (auto& [k, g] : groups) out.push_back(g);
      answer_all(c, Msg::OnRspQryInvestorProductGroupMargin, r.request_id, out);
      return;
    }
    case Msg::ReqOrderInsert:
      order_insert(&c, body_of<CThostFtdcInputOrderField>(r), r.request_id, c.session_id, nullptr, nullptr);
      return;
    case Msg::ReqOrderAction:
      order_action(c, body_of<CThostFtdcInputOrderActionField>(r), r.request_id);
      return;
    // Any other request kind on the trade front.
    default: {
      // A message the trade front does not serve (a market-data request, say).
      const auto e = info(8195, "CTP:收到错误报文");
      send(c, frame(Msg::OnRspError, r.request_id, true, &e, nullptr, 0));
      return;
    }
  }
}

// ------------------------------------------------------------------ market-data front

void SimFront::Impl::handle_md(Conn& c, const Request& r) {
  switch (r.type) {
    case Msg::MdReqUserLogin: {
      const auto in = body_of<CThostFtdcReqUserLoginField>(r);
      // The market-data front knows the broker and its users; it does not check passwords.
      if (TXT(in.BrokerID) != w.broker_id || !w.passwords.count(TXT(in.UserID))) {
        const auto e = info(3, "CTP:不合法的登录");
        send(c, frame(Msg::MdOnRspUserLogin, r.request_id, true, &e, nullptr, 0));
        return;
      }
      c.logged_in = true;
      c.user_id = TXT(in.UserID);
      c.session_id = next_session++;
      CThostFtdcRspUserLoginField a{};
      const std::string now = now_time();
      ctp_set_text(a.TradingDay, w.trading_day);
      ctp_set_text(a.LoginTime, now);
      ctp_set_text(a.BrokerID, ctp_text(in.BrokerID));
      ctp_set_text(a.UserID, ctp_text(in.UserID));
      ctp_set_text(a.SystemName, w.system_name);
      a.FrontID = w.front_id;
      a.SessionID = c.session_id;
      ctp_set_text(a.MaxOrderRef, "1");
      const auto ok = info(0, "CTP:正确");
      answer(c, Msg::MdOnRspUserLogin, r.request_id, &a, &ok, true);
      return;
    }
    case Msg::SubscribeMarketData:
    case Msg::UnSubscribeMarketData: {
      // Unlike the trade front, market-data requests are not routed through the login check above;
      // only (un)subscribe checks here.
      if (!c.logged_in) {
        answer_scripted_error(c, r, info(4, "CTP:还没有登录"));
        return;
      }
      const bool sub = r.type == Msg::SubscribeMarketData;
      const Msg type = sub ? Msg::MdOnRspSubMarketData : Msg::MdOnRspUnSubMarketData;
      const std::size_t n = r.body.size() / sizeof(CThostFtdcSpecificInstrumentField);
      const auto ok = info(0, "");
      std::string bytes;
      std::vector<std::string> fresh;
      for (std::size_t k = 0; k < n; ++k) {
        CThostFtdcSpecificInstrumentField s{};
        std::memcpy(static_cast<void*>(&s), r.body.data() + k * sizeof s, sizeof s);
        // The last byte is forced to NUL so an unterminated id in the body cannot run past the
        // field.
        s.InstrumentID[sizeof s.InstrumentID - 1] = '\0';
        const std::string id = TXT(s.InstrumentID);
        if (sub) {
          // Only ids not already subscribed count as fresh; every requested id, known or not, gets
          // its response record.
          if (c.subs.insert(id).second) fresh.push_back(id);
        } else {
          c.subs.erase(id);
        }
        fgwire::encode(bytes, type, r.request_id, k + 1 == n, &ok, &s, sizeof s);
      }
      send(c, std::move(bytes));
      // A new subscription gets the current quote at once.
      for (const auto& id : fresh) {
        auto it = markets.find(id);
        // A snapshot goes out only for ids the front has a market for, after all responses.
        if (it != markets.end()) send(c, frame(Msg::MdOnRtnDepthMarketData, 0, true, nullptr, &it->second.d, sizeof it->second.d));
      }
      return;
    }
    default: {
      const auto e = info(8195, "CTP:收到错误报文");
      send(c, frame(Msg::OnRspError, r.request_id, true, &e, nullptr, 0));
      return;
    }
  }
}

// ------------------------------------------------------------------ orders

namespace {

// Lists of encoded returns, each a message kind with its record bytes.
struct OrderReturns {
  std::vector<std::pair<Msg, std::string>> orders;
  std::vector<std::pair<Msg, std::string>> trades;
  std::vector<std::pair<Msg, std::string>> in_order;  // natural order of events
};

}  // namespace

void SimFront::Impl::order_insert(Conn* req, const CThostFtdcInputOrderField& in, int request_id, int session_id,
                                  const ExternalOrder* external, std::string* sysid_out) {
  Books books{*this, w};
  auto reject = [&](int id, std::string_view msg) {
    // An order with no requesting link, from another session, is refused without any answer.
    if (!req) return;
    const auto e = info(id, msg);
    send(*req, frame(Msg::OnRspOrderInsert, request_id, true, &e, &in, sizeof in));
    send(*req, frame(Msg::OnErrRtnOrderInsert, 0, true, &e, &in, sizeof in));
  };
  const std::string inst_id = TXT(in.InstrumentID);
  const std::string ref = TXT(in.OrderRef);
  if (TXT(in.BrokerID) != w.broker_id || TXT(in.InvestorID) != w.investor_id) return reject(3, "CTP:不合法的登录");
  // An OrderRef may be used once per front and session.
  if (order_by_ref.count({w.front_id, session_id, ref})) return reject(22, "CTP:不允许重复报单");
  const CThostFtdcInstrumentField* inst = w.instrument(inst_id);
  // The exchange id is optional; when given it must be the instrument's.
  if (!inst || (in.ExchangeID[0] && TXT(in.ExchangeID) != TXT(inst->ExchangeID))) return reject(16, "CTP:找不到合约");
  if (!inst->IsTrading) return reject(15, "CTP:合约不在交易状态");
  const char offset = in.CombOffsetFlag[0];
  const bool open = offset == THOST_FTDC_OF_Open;
  const bool buy = in.Direction == THOST_FTDC_D_Buy;
  const bool comb = is_combination(*inst);
  if (in.Direction != THOST_FTDC_D_Buy && in.Direction != THOST_FTDC_D_Sell) return reject(15, "CTP:报单字段有误:买卖方向");
  // An order of another session may carry any close kind (a force close of the broker's).
  const bool known_close = offset == THOST_FTDC_OF_Close || offset == THOST_FTDC_OF_CloseToday ||
                           offset == THOST_FTDC_OF_CloseYesterday ||
                           (external && offset >= THOST_FTDC_OF_ForceClose && offset <= THOST_FTDC_OF_LocalForceClose);
  if (!open && !known_close) return reject(15, "CTP:报单字段有误:开平标志");
  const char hedge = in.CombHedgeFlag[0];
  if (hedge != THOST_FTDC_HF_Speculation && hedge != THOST_FTDC_HF_Arbitrage && hedge != THOST_FTDC_HF_Hedge)
    return reject(15, "CTP:报单字段有误:投机套保标志");
  const bool limit = in.OrderPriceType == THOST_FTDC_OPT_LimitPrice;
  const bool any = in.OrderPriceType == THOST_FTDC_OPT_AnyPrice;
  if (!limit && !any) return reject(15, "CTP:报单字段有误:报单价格条件");
  const bool ioc = in.TimeCondition == THOST_FTDC_TC_IOC;
  // IOC is allowed with either price type, GFD only with a limit price, so a market order never
  // rests.
  if (!(ioc || (limit && in.TimeCondition == THOST_FTDC_TC_GFD))) return reject(15, "CTP:报单字段有误:有效期类型");
  const char vc = in.VolumeCondition;
  if (vc != THOST_FTDC_VC_AV && vc != THOST_FTDC_VC_CV && vc != THOST_FTDC_VC_MV)
    return reject(15, "CTP:报单字段有误:成交量类型");
  if (in.ContingentCondition != THOST_FTDC_CC_Immediately) return reject(15, "CTP:报单字段有误:触发条件");
  const int volume = in.VolumeTotalOriginal;
  const int max_v = any ? inst->MaxMarketOrderVolume : inst->MaxLimitOrderVolume;
  const int min_v = any ? inst->MinMarketOrderVolume : inst->MinLimitOrderVolume;
  // A max volume of 0 sets no cap; the minimum is at least 1.
  if (volume <= 0 || (max_v > 0 && volume > max_v) || volume < std::max(1, min_v))
    return reject(15, "CTP:报单字段有误:报单数量");
  if (vc == THOST_FTDC_VC_MV && (in.MinVolume <= 0 || in.MinVolume > volume)) return reject(15, "CTP:报单字段有误:最小成交量");
  Market* mk = market(inst_id);
  if (!mk) return reject(16, "CTP:找不到合约");
  if (limit) {
    if (!std::isfinite(in.LimitPrice) || !on_tick(in.LimitPrice, inst->PriceTick))
      return reject(15, "CTP:报单价格不是最小变动价位的整数倍");
    // A spread's price is a difference of leg prices and is not held to the day's limits.
    if (!comb && (in.LimitPrice > mk->d.UpperLimitPrice + kEps || in.LimitPrice < mk->d.LowerLimitPrice - kEps))
      return reject(15, "CTP:报单价格超出涨跌停板");
  }
  const auto legs = comb ? combination_legs(inst_id) : std::vector<std::string>{};
  if (comb && (legs.size() != 2 || !w.instrument(legs[0]) || !w.instrument(legs[1]) || !market(legs[0]) || !market(legs[1])))
    return reject(16, "CTP:找不到合约");
  // Orders from another session skip the position and funds checks; their closes are checked when
  // they fill.
  if (!external) {
    if (!open) {
      const char lot_dir = buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy;
      if (comb) {
        // Closing a spread needs leg 1's lots opposite the order and leg 2's on the order's side.
        const char lot_dir2 = buy ? THOST_FTDC_D_Buy : THOST_FTDC_D_Sell;
        if (books.closable(legs[0], lot_dir, offset) < volume || books.closable(legs[1], lot_dir2, offset) < volume)
          return reject(30, "CTP:平仓量超过持仓量");
      } else if (books.closable(inst_id, lot_dir, offset) < volume) {
        return reject(30, "CTP:平仓量超过持仓量");
      }
    } else {
      double need = 0;
      if (comb) {
        double m = 0, c = 0;
        books.spread_cost(inst_id, in.Direction, volume, m, c);
        need = m + c;
      } else {
        // A market order is valued at the worst price it could reach: a buy at the upper limit, a
        // sell at the lower.
        const double price = limit ? in.LimitPrice : (buy ? mk->d.UpperLimitPrice : mk->d.LowerLimitPrice);
        need = lot_margin(w, *inst, in.Direction, volume, price).investor + lot_fee(w, *inst, offset, volume, price);
        if (is_option(*inst) && buy) need += price * inst->VolumeMultiple * volume;
      }
      if (need > books.account().Available + kEps) return reject(31, "CTP:资金不足");
    }
  }

  // Accepted: the order exists from here on.
  const std::string now = now_time();
  CThostFtdcOrderField o{};
  ctp_set_text(o.BrokerID, w.broker_id);
  ctp_set_text(o.InvestorID, w.investor_id);
  ctp_set_text(o.OrderRef, ref);
  ctp_set_text(o.UserID, in.UserID[0] ? TXT(in.UserID) : w.investor_id);
  o.OrderPriceType = in.OrderPriceType;
  o.Direction = in.Direction;
  std::memcpy(o.CombOffsetFlag, in.CombOffsetFlag, sizeof o.CombOffsetFlag);
  std::memcpy(o.CombHedgeFlag, in.CombHedgeFlag, sizeof o.CombHedgeFlag);
  o.CombOffsetFlag[sizeof o.CombOffsetFlag - 1] = o.CombHedgeFlag[sizeof o.CombHedgeFlag - 1] = '\0';
  o.LimitPrice = in.LimitPrice;
  o.VolumeTotalOriginal = volume;
  o.TimeCondition = in.TimeCondition;
  ctp_set_text(o.GTDDate, ctp_text(in.GTDDate));
  o.VolumeCondition = vc;
  o.MinVolume = in.MinVolume;
  o.ContingentCondition = in.ContingentCondition;
  o.StopPrice = in.StopPrice;
  o.ForceCloseReason = in.ForceCloseReason;
  o.IsAutoSuspend = in.IsAutoSuspend;
  ctp_set_text(o.BusinessUnit, ctp_text(in.BusinessUnit));
  o.RequestID = request_id;
  ctp_set_text(o.OrderLocalID, std::to_string(next_local++));
  ctp_set_text(o.ExchangeID, ctp_text(inst->ExchangeID));
  ctp_set_text(o.ParticipantID, "0001");
  ctp_set_text(o.ClientID, w.investor_id);
  ctp_set_text(o.TraderID, "0001_sim");
  o.InstallID = 1;
  o.OrderSubmitStatus = THOST_FTDC_OSS_InsertSubmitted;
  ctp_set_text(o.TradingDay, w.trading_day);
  o.SettlementID = w.settlement_id;
  o.OrderSource = THOST_FTDC_OSRC_Participant;
  o.OrderStatus = THOST_FTDC_OST_Unknown;
  o.OrderType = THOST_FTDC_ORDT_Normal;
  o.VolumeTraded = 0;
  o.VolumeTotal = volume;
  ctp_set_text(o.InsertDate, w.trading_day);
  ctp_set_text(o.InsertTime, now);
  ctp_set_text(o.UpdateTime, now);
  o.FrontID = w.front_id;
  o.SessionID = session_id;
  ctp_set_text(o.UserProductInfo, req ? req->product_info : std::string("external"));
  ctp_set_text(o.StatusMsg, "报单已提交");
  o.UserForceClose = in.UserForceClose;
  // Numbered by order count, starting at 1.
  o.BrokerOrderSeq = static_cast<int>(w.orders.size() + 1);
  ctp_set_text(o.InvestUnitID, ctp_text(in.InvestUnitID));
  ctp_set_text(o.AccountID, w.investor_id);
  ctp_set_text(o.CurrencyID, "CNY");
  ctp_set_text(o.MacAddress, ctp_text(in.MacAddress));
  ctp_set_text(o.InstrumentID, inst_id);
  ctp_set_text(o.ExchangeInstID, ctp_text(inst->ExchangeInstID));
  ctp_set_text(o.IPAddress, ctp_text(in.IPAddress));
  ctp_set_text(o.OrderMemo, ctp_text(in.OrderMemo));
  o.SessionReqSeq = in.SessionReqSeq;

  // The order, its fee-freeze slot and its reference entry are added together, so they share the
  // index.
  const std::size_t index = w.orders.size();
  w.orders.push_back(o);
  order_fee_frozen.push_back(0.0);
  order_by_ref[{w.front_id, session_id, ref}] = index;

  std::vector<std::pair<Msg, std::string>> events;  // in the order they happen
  // Each call snapshots the order as it stands, so the returns show its states in sequence:
  // submitted, then accepted, then each fill.
  auto order_event = [&] { events.emplace_back(Msg::OnRtnOrder, bytes_of(w.orders[index])); };
  order_event();

  // The exchange takes it.
  {
    auto& x = w.orders[index];
    const std::string sys = make_id(next_sysid++);
    ctp_set_text(x.OrderSysID, sys);
    x.OrderSubmitStatus = THOST_FTDC_OSS_Accepted;
    x.OrderStatus = THOST_FTDC_OST_NoTradeQueueing;
    x.SequenceNo = next_sequence++;
    ctp_set_text(x.StatusMsg, "未成交");
    order_by_sysid[{TXT(x.ExchangeID), sys}] = index;
    if (sysid_out) *sysid_out = sys;
  }
  order_event();

  // Matching against the current quote.
  std::vector<Fill> fills;
  // An order from another session fills in full when told to, at its given price, or, when that is
  // 0 or below, at the touch or the last price if the touch is empty.
  if (external) {
    if (external->fill) {
      double p = external->price;
      if (p <= 0) p = buy ? (mk->d.AskVolume1 ? mk->d.AskPrice1 : mk->d.LastPrice) : (mk->d.BidVolume1 ? mk->d.BidPrice1 : mk->d.LastPrice);
      fills.push_back(Fill{p, volume});
    }
  } else {
    // A market order's limit is infinite, so only the book's depth and the day's limits bound it.
    const double lim = limit ? in.LimitPrice
                             : (buy ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
    fills = take(mk->d, buy, lim, volume);
    const int can = total(fills);
    // A fill-or-kill needs the whole volume available and a minimum-volume order its minimum;
    // short of that nothing fills and the order rests or is cancelled below.
    if (vc == THOST_FTDC_VC_CV && can < volume) fills.clear();
    if (vc == THOST_FTDC_VC_MV && can < in.MinVolume) fills.clear();
  }

  for (const Fill& fl : fills) book_fill(index, fl.price, fl.volume, events);

  auto& x = w.orders[index];
  // An unfilled remainder of an IOC order is cancelled with its own return; a GFD remainder joins
  // the resting list.
  if (x.VolumeTotal > 0) {
    if (ioc) {
      x.OrderStatus = THOST_FTDC_OST_Canceled;
      ctp_set_text(x.StatusMsg, "已撤单");
      ctp_set_text(x.CancelTime, now_time());
      order_event();
    } else {
      resting[inst_id].push_back(index);
    }
  }

  // When set, trade returns are moved ahead of order returns, each keeping its own order.
  if (trade_before_order) {
    std::stable_partition(events.begin(), events.end(), [](const auto& e) { return e.first == Msg::OnRtnTrade; });
  }
  emit_returns(events);
}

CThostFtdcTradingAccountField SimFront::account() const {
  // Takes the front's lock for the account read, as the handlers run under it.
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Books{*impl_, impl_->w}.account();
}

bool SimFront::Impl::book_fill(std::size_t index, double price, int volume,
                               std::vector<std::pair<Msg, std::string>>& events) {
  Books books{*this, w};
  auto& o = w.orders[index];
  const std::string inst_id = TXT(o.InstrumentID);
  const CThostFtdcInstrumentField* inst = w.instrument(inst_id);
  const bool comb = is_combination(*inst);
  const bool buy = o.Direction == THOST_FTDC_D_Buy;
  const char offset = o.CombOffsetFlag[0];
  const bool open = offset == THOST_FTDC_OF_Open;
  std::vector<CThostFtdcTradeField> trades;
  // Each leg's trade carries the full fill volume and the next trade id and sequence number; a
  // forced trade type, when set, replaces the type given.
  auto make_trade = [&](const CThostFtdcInstrumentField& leg, char dir, double at, char type) {
    CThostFtdcTradeField t{};
    ctp_set_text(t.BrokerID, w.broker_id);
    ctp_set_text(t.InvestorID, w.investor_id);
    ctp_set_text(t.OrderRef, ctp_text(o.OrderRef));
    ctp_set_text(t.UserID, ctp_text(o.UserID));
    ctp_set_text(t.ExchangeID, ctp_text(leg.ExchangeID));
    ctp_set_text(t.TradeID, make_id(next_tradeid++));
    t.Direction = dir;
    ctp_set_text(t.OrderSysID, ctp_text(o.OrderSysID));
    ctp_set_text(t.ParticipantID, "0001");
    ctp_set_text(t.ClientID, w.investor_id);
    t.TradingRole = THOST_FTDC_ER_Broker;
    t.OffsetFlag = offset;
    t.HedgeFlag = o.CombHedgeFlag[0];
    t.Price = at;
    t.Volume = volume;
    ctp_set_text(t.TradeDate, w.trading_day);
    ctp_set_text(t.TradeTime, now_time());
    t.TradeType = forced_trade_type >= 0 ? static_cast<char>(forced_trade_type) : type;
    t.PriceSource = THOST_FTDC_PSRC_LastPrice;
    ctp_set_text(t.TraderID, "0001_sim");
    ctp_set_text(t.OrderLocalID, ctp_text(o.OrderLocalID));
    t.SequenceNo = next_sequence++;
    ctp_set_text(t.TradingDay, w.trading_day);
    t.SettlementID = w.settlement_id;
    t.BrokerOrderSeq = o.BrokerOrderSeq;
    t.TradeSource = THOST_FTDC_TSRC_NORMAL;
    ctp_set_text(t.InstrumentID, ctp_text(leg.InstrumentID));
    ctp_set_text(t.ExchangeInstID, ctp_text(leg.ExchangeInstID));
    trades.push_back(t);
  };
  std::vector<std::string> legs;
  if (comb) {
    // A spread fills leg 1 at its touch and leg 2 at the price that makes the spread.
    legs = combination_legs(inst_id);
    const auto* l1 = w.instrument(legs[0]);
    const auto* l2 = w.instrument(legs[1]);
    const auto& q1 = market(legs[0])->d;
    // Leg 1 fills at the opposite touch, or the last price when that level is empty; leg 2 at leg
    // 1's price less the spread's: buying a spread at 20 with leg 1's ask at 3500 sells leg 2 at
    // 3480.
    const double p1 = buy ? (q1.AskVolume1 ? q1.AskPrice1 : q1.LastPrice) : (q1.BidVolume1 ? q1.BidPrice1 : q1.LastPrice);
    make_trade(*l1, o.Direction, p1, THOST_FTDC_TRDT_CombinationDerived);
    make_trade(*l2, buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy, p1 - price, THOST_FTDC_TRDT_CombinationDerived);
  } else {
    make_trade(*inst, o.Direction, price, THOST_FTDC_TRDT_Common);
  }
  if (!open) {
    // A close the lots cannot cover changes nothing (an order of this session was checked
    // before it was accepted; an injected one is checked here).
    for (const auto& t : trades) {
      const CThostFtdcInstrumentField* leg = w.instrument(TXT(t.InstrumentID));
      const char lot_dir = t.Direction == THOST_FTDC_D_Buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy;
      const bool shfe = shfe_like(ctp_text(leg->ExchangeID));
      int have = 0;
      for (const auto& d : w.details)
        if (books.eligible(d, TXT(t.InstrumentID), lot_dir, t.OffsetFlag, shfe)) have += d.Volume;
      if (have < t.Volume) {
        // The ids and sequence numbers taken for the refused trades are handed back, so a refused
        // fill leaves no gap.
        next_tradeid -= static_cast<long>(trades.size());
        next_sequence -= static_cast<int>(trades.size());
        return false;
      }
    }
  }
  const std::string_view exchange = ctp_text(inst->ExchangeID);
  const bool by_rows = exchange == "DCE" || exchange == "GFEX" || exchange == "CZCE";
  // The books follow the trades as reported: leg trades typed as plain ones (a forced TradeType)
  // open and close plain lots, each leg on its own, and make or break no combination row, as a
  // client booking those trades does. A lot is never both a single lot and a row's leg.
  const bool combined = comb && derived_type(trades[0].TradeType);
  // On the row exchanges a combination close is booked once, from leg 1's trade, before the
  // per-trade loop; CZCE takes no rows of this combination first.
  if (combined && !open && by_rows) books.close_combination(trades[0], legs[1], inst_id, exchange != "CZCE");
  for (const auto& t : trades) {
    const CThostFtdcInstrumentField* leg = w.instrument(TXT(t.InstrumentID));
    // Each trade opens a lot, tagged with the combination id when combined; a close goes through
    // close_lots unless the row path above already booked it. Fees and premiums are booked per
    // trade either way.
    if (open)
      books.open_lot(t, *leg, combined ? inst_id : std::string());
    else if (!(combined && by_rows))
      books.close_lots(t, *leg, combined ? inst_id : std::string());
    books.settle_cash(t, *leg);
    w.trades.push_back(t);
  }
  if (combined) {
    if (open)
      books.combine_rows(trades[0], trades[1], inst_id, *w.instrument(legs[0]), *w.instrument(legs[1]));
    else if (!by_rows)
      books.uncombine(inst_id, buy ? THOST_FTDC_D_Sell : THOST_FTDC_D_Buy, volume);
  }
  o.VolumeTraded += volume;
  o.VolumeTotal -= volume;
  // The order return is queued before its trades, in the order the events happen.
  o.OrderStatus = o.VolumeTotal == 0 ? THOST_FTDC_OST_AllTraded : THOST_FTDC_OST_PartTradedQueueing;
  ctp_set_text(o.StatusMsg, o.VolumeTotal == 0 ? "全部成交" : "部分成交");
  ctp_set_text(o.UpdateTime, now_time());
  events.emplace_back(Msg::OnRtnOrder, bytes_of(o));
  for (const auto& t : trades) events.emplace_back(Msg::OnRtnTrade, bytes_of(t));
  return true;
}

void SimFront::Impl::match_resting(const std::string& instrument_id) {
  auto it = resting.find(instrument_id);
  if (it == resting.end() || it->second.empty()) return;
  Market* mk = market(instrument_id);
  const CThostFtdcInstrumentField* inst = w.instrument(instrument_id);
  if (!mk || !inst) return;
  // The list is copied because book_fill and the emitted returns may change the resting lists
  // while it is walked.
  const std::vector<std::size_t> orders = it->second;
  std::vector<std::size_t> still;
  for (std::size_t index : orders) {
    auto& o = w.orders[index];
    // Orders already finished, or with nothing left, drop out of the list here.
    if (finished(o.OrderStatus) || o.VolumeTotal <= 0) continue;
    const bool buy = o.Direction == THOST_FTDC_D_Buy;
    // A resting order trades at its own price, so only while that lies within the day's limits:
    // a later quote may state narrower ones, and a spread's price is not checked at entry.
    std::vector<Fill> fills;
    if (inside_limits(mk->d, o.LimitPrice)) fills = take(mk->d, buy, o.LimitPrice, o.VolumeTotal);
    if (fills.empty()) {
      still.push_back(index);
      continue;
    }
    // A resting order trades at its own price.
    std::vector<std::pair<Msg, std::string>> events;
    // A resting order fills at its own limit price for all the volume the book offers within it.
    book_fill(index, o.LimitPrice, total(fills), events);
    if (trade_before_order)
      std::stable_partition(events.begin(), events.end(), [](const auto& e) { return e.first == Msg::OnRtnTrade; });
    emit_returns(events);
    if (o.VolumeTotal > 0) still.push_back(index);
  }
  // The list is rebuilt from the orders still open.
  resting[instrument_id] = still;
}

void SimFront::Impl::order_action(Conn& c, const CThostFtdcInputOrderActionField& in, int request_id) {
  auto reject = [&](int id, std::string_view msg) {
    Request r;
    r.type = Msg::ReqOrderAction;
    r.request_id = request_id;
    r.body = bytes_of(in);
    answer_scripted_error(c, r, info(id, msg));
  };
  // Only deletion is served.
  if (in.ActionFlag != THOST_FTDC_AF_Delete) return reject(15, "CTP:报单字段有误:操作标志");
  std::size_t index = w.orders.size();
  const std::string ref = TXT(in.OrderRef);
  // The order is looked up by front, session and OrderRef first, then by exchange and OrderSysID,
  // then by a scan with both ids trimmed and the exchange optional.
  if (in.FrontID != 0 && !ref.empty()) {
    auto it = order_by_ref.find({in.FrontID, in.SessionID, ref});
    if (it != order_by_ref.end()) index = it->second;
  }
  if (index == w.orders.size() && in.OrderSysID[0]) {
    const std::string ex = TXT(in.ExchangeID);
    const std::string sys = TXT(in.OrderSysID);
    auto it = order_by_sysid.find({ex, sys});
    if (it != order_by_sysid.end()) {
      index = it->second;
    } else {
      for (std::size_t k = 0; k < w.orders.size(); ++k)
        if ((ex.empty() || TXT(w.orders[k].ExchangeID) == ex) && trimmed(TXT(w.orders[k].OrderSysID)) == trimmed(sys)) {
          index = k;
          break;
        }
    }
  }
  // The order must belong to the investor named in the action.
  if (index == w.orders.size() || TXT(w.orders[index].InvestorID) != TXT(in.InvestorID))
    return reject(25, "CTP:撤单找不到相应报单");
  auto& o = w.orders[index];
  if (finished(o.OrderStatus)) return reject(26, "CTP:报单已全成交或已撤销，不能再撤");
  const std::string inst = TXT(o.InstrumentID);
  auto& list = resting[inst];
  // The order leaves the resting list before it is marked cancelled, so matching no longer sees
  // it.
  list.erase(std::remove(list.begin(), list.end(), index), list.end());
  o.OrderStatus = THOST_FTDC_OST_Canceled;
  ctp_set_text(o.StatusMsg, "已撤单");
  ctp_set_text(o.CancelTime, now_time());
  ctp_set_text(o.UpdateTime, now_time());
  // A successful cancel sends only the order return; no action response goes out.
  emit_return(Msg::OnRtnOrder, &o, sizeof o);
}

}  // namespace fgsim
