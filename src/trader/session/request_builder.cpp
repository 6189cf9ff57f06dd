// The request builder: every native request of the trader is made here, numbered, registered
// and queued for its send thread.
#include <cctype>
#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/literal_key.hpp"
#include "core/textforms.hpp"
#include "trader/orders/entry_checks.hpp"
#include "trader/session/operation_inlet.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

namespace {

// ---- member setting from request values

CtpValue ctp_value_of(const CtpMemberInfo& m, const Value& v) {
  switch (m.kind) {
    case CtpKind::Text:
    case CtpKind::Char:
      if (v.is_str()) return v.as_str();
      break;
    case CtpKind::Int:
      if (v.is_int() || v.is_bool()) {
        std::int64_t i = v.as_int();
        if (i < INT32_MIN || i > INT32_MAX) break;
        return static_cast<int>(i);
      }
      if (v.is_float()) return v.as_float();
      break;
    case CtpKind::Double:
      if (v.is_number()) return v.as_float();
      break;
  }
  throw std::invalid_argument(std::string(m.name) + " cannot take " + repr(v));
}

void put_member(void* field, const CtpMemberInfo& m, const Value& v) {
  std::string err;
  // A text goes into a text member as it stands: no copy of it on the way.
  const bool text = v.is_str() && (m.kind == CtpKind::Text || m.kind == CtpKind::Char);
  if (!(text ? ctp_set_text_value(field, m, v.as_str(), &err) : ctp_set(field, m, ctp_value_of(m, v), &err)))
    throw std::invalid_argument(std::string(m.name) + ": " + err);
}

// The member of `info` named `name`; a name the record lacks is a fault of this file.
const CtpMemberInfo& member_of(const CtpRecordInfo& info, std::string_view name) {
  const CtpMemberInfo* m = info.find(name);
  if (!m) throw std::logic_error(std::string(info.name) + " has no member " + std::string(name));
  return *m;
}

void put_member(void* field, const CtpRecordInfo& info, std::string_view name, const Value& v) {
  put_member(field, member_of(info, name), v);
}

// Parses a text as Python's int() does for plain decimal texts (blanks around, a sign).
std::int64_t int_of_text(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string t = s.substr(b, e - b);
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) throw std::invalid_argument("invalid literal for int() with base 10: " + repr_str(s));
  for (std::size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k])))
      throw std::invalid_argument("invalid literal for int() with base 10: " + repr_str(s));
  try {
    return std::stoll(t);
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("int too large: " + repr_str(s));
  }
}

// Request keys are interned, so each look-up compares addresses.
const Value& need(const Record& kw, std::string_view key) { return kw.at(Value::key(key)); }
const Value& need_key(const Record& kw, const Value& key) { return kw.at(key); }

bool present(const Record& kw, std::string_view key) { return kw.contains(Value::key(key)); }

bool given(const Record& kw, std::string_view key) {
  const Value* v = kw.find(Value::key(key));
  return v && v->truthy();
}

// What the order road reads and writes for every order, found once: the insert's members by
// handle (no search by name per order) and the request's keys interned.
struct OrderInsertShape {
  const CtpMemberInfo &broker, &investor, &user, &exchange, &instrument, &direction, &hedge, &offset, &volume,
      &min_volume, &limit_price, &price_type, &time_condition, &volume_condition, &contingent, &force_close,
      &order_ref, &memo;
  const Value &signal_quote = literal_key<"_signal_quote">(), &reqfunc = literal_key<"reqfunc">(),
              &product = literal_key<"product">(), &exchange_key = literal_key<"exchange">(),
              &instrument_id = literal_key<"InstrumentID">(), &exchange_id = literal_key<"ExchangeID">(),
              &direction_key = literal_key<"Direction">(), &hedge_flag = literal_key<"HedgeFlag">(),
              &offset_key = literal_key<"Offset">(), &volume_key = literal_key<"Volume">(),
              &min_volume_key = literal_key<"MinVolume">(), &limit_price_key = literal_key<"LimitPrice">(),
              &advanced = literal_key<"advanced">(), &order_memo = literal_key<"OrderMemo">(),
              &order_id = literal_key<"order_id">(), &order_ref_key = literal_key<"OrderRef">();
  const Value order_insert{"OrderInsert"}, fak{"FAK"}, fok{"FOK"};

  explicit OrderInsertShape(const CtpRecordInfo& i)
      : broker(member_of(i, "BrokerID")),
        investor(member_of(i, "InvestorID")),
        user(member_of(i, "UserID")),
        exchange(member_of(i, "ExchangeID")),
        instrument(member_of(i, "InstrumentID")),
        direction(member_of(i, "Direction")),
        hedge(member_of(i, "CombHedgeFlag")),
        offset(member_of(i, "CombOffsetFlag")),
        volume(member_of(i, "VolumeTotalOriginal")),
        min_volume(member_of(i, "MinVolume")),
        limit_price(member_of(i, "LimitPrice")),
        price_type(member_of(i, "OrderPriceType")),
        time_condition(member_of(i, "TimeCondition")),
        volume_condition(member_of(i, "VolumeCondition")),
        contingent(member_of(i, "ContingentCondition")),
        force_close(member_of(i, "ForceCloseReason")),
        order_ref(member_of(i, "OrderRef")),
        memo(member_of(i, "OrderMemo")) {}
};

const OrderInsertShape& order_insert_shape() {
  static const auto* s = new OrderInsertShape(CThostFtdcInputOrderField::record_info());  // kept for the process
  return *s;
}

// The numbering keys every request gets.
const Value& number_key() {
  return literal_key<"nRequestID">();
}
const Value& front_key() {
  return literal_key<"FrontID">();
}
const Value& session_key() {
  return literal_key<"SessionID">();
}

// ---- request kinds

struct Kind {
  const char* name;
  const char* reqfunc;
  const char* reqoper;
  const CtpRecordInfo& (*info)();
  std::shared_ptr<void> (*make)();
  int (*send)(CThostFtdcTraderApi*, void*, int);
  void (*wipe)(void*);
};

template <class F>
std::shared_ptr<void> make_field() {
  return std::make_shared<F>();
}

#define FG_SEND(Method, Field) \
  [](CThostFtdcTraderApi* api, void* f, int n) { return api->Method(static_cast<Field*>(f), n); }

void wipe_login(void* f) {
  auto* r = static_cast<CThostFtdcReqUserLoginField*>(f);
  std::memset(r->Password, 0, sizeof r->Password);
}
void wipe_auth(void* f) {
  auto* r = static_cast<CThostFtdcReqAuthenticateField*>(f);
  std::memset(r->AuthCode, 0, sizeof r->AuthCode);
}

#define FG_KIND(Method, Field, reqfunc, reqoper, wipe)                                    \
  Kind {                                                                                   \
    #Method, reqfunc, reqoper, &Field::record_info, &make_field<Field>, FG_SEND(Method, Field), wipe \
  }

const Kind kKinds[] = {
    FG_KIND(ReqAuthenticate, CThostFtdcReqAuthenticateField, "ReqQry", "请求身份认证", &wipe_auth),
    FG_KIND(ReqUserLogin, CThostFtdcReqUserLoginField, "ReqQry", "请求账户登录", &wipe_login),
    FG_KIND(ReqUserLogout, CThostFtdcUserLogoutField, "ReqQry", "请求账户登出", nullptr),
    FG_KIND(ReqQrySettlementInfo, CThostFtdcQrySettlementInfoField, "ReqQry", "请求查询结算单", nullptr),
    FG_KIND(ReqSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField, "ReqQry", "请求确认结算单", nullptr),
    FG_KIND(ReqQryInstrument, CThostFtdcQryInstrumentField, "ReqQry", "查询合约属性", nullptr),
    FG_KIND(ReqQryClassifiedInstrument, CThostFtdcQryClassifiedInstrumentField, "ReqQry", "查询分类合约属性", nullptr),
    FG_KIND(ReqQryTradingAccount, CThostFtdcQryTradingAccountField, "ReqQry", "查询账户资金", nullptr),
    FG_KIND(ReqQryInvestorPositionDetail, CThostFtdcQryInvestorPositionDetailField, "ReqQry", "查询账户持仓明细", nullptr),
    FG_KIND(ReqQryInvestorPosition, CThostFtdcQryInvestorPositionField, "ReqQry", "查询账户持仓汇总", nullptr),
    FG_KIND(ReqQryInvestorPositionCombineDetail, CThostFtdcQryInvestorPositionCombineDetailField, "ReqQry", "查询账户组合持仓明细", nullptr),
    FG_KIND(ReqQryDepthMarketData, CThostFtdcQryDepthMarketDataField, "ReqQry", "查询合约行情快照", nullptr),
    FG_KIND(ReqQryOrder, CThostFtdcQryOrderField, "ReqQry", "查询委托单", nullptr),
    FG_KIND(ReqQryTrade, CThostFtdcQryTradeField, "ReqQry", "查询成交单", nullptr),
    FG_KIND(ReqOrderInsert, CThostFtdcInputOrderField, "OrderInsert", "报单", nullptr),
    FG_KIND(ReqOrderAction, CThostFtdcInputOrderActionField, "OrderAction", "撤单", nullptr),
    FG_KIND(ReqQryInstrumentMarginRate, CThostFtdcQryInstrumentMarginRateField, "ReqQry", "查询合约保证金率", nullptr),
    FG_KIND(ReqQryInstrumentCommissionRate, CThostFtdcQryInstrumentCommissionRateField, "ReqQry", "查询合约手续费", nullptr),
    FG_KIND(ReqQryBrokerTradingParams, CThostFtdcQryBrokerTradingParamsField, "ReqQry", "查询经纪公司交易参数", nullptr),
    FG_KIND(ReqQryOptionInstrTradeCost, CThostFtdcQryOptionInstrTradeCostField, "ReqQry", "查询期权保证金", nullptr),
    FG_KIND(ReqQryOptionInstrCommRate, CThostFtdcQryOptionInstrCommRateField, "ReqQry", "查询期权手续费", nullptr),
};

#undef FG_KIND
#undef FG_SEND

const Kind* find_kind(std::string_view name) {
  for (const Kind& k : kKinds)
    if (name == k.name) return &k;
  return nullptr;
}

// Probe key of the skip test of the rate queries; null for every other kind.
const char* rate_probe(std::string_view kind) {
  if (kind == "ReqQryInstrumentMarginRate") return "LongMarginRatioByMoney";
  if (kind == "ReqQryInstrumentCommissionRate") return "OpenRatioByMoney";
  if (kind == "ReqQryOptionInstrTradeCost") return "FixedMargin";
  if (kind == "ReqQryOptionInstrCommRate") return "StrikeRatioByVolume";
  return nullptr;
}

const Value& mapped(const Record& map, const Value& word) { return map.at(word); }

const Record& direction_map() {
  static const Record m{{"Buy", "0"}, {"Sell", "1"}};
  return m;
}
const Record& offset_map() {
  static const Record m{{"Open", "0"}, {"Close", "1"}, {"CloseToday", "3"}, {"CloseYesterday", "4"}};
  return m;
}

}  // namespace

std::string TraderGateway::order_id(const Value& FrontID, const Value& SessionID, std::int64_t OrderRef) {
  return str(FrontID) + "_" + str(SessionID) + "_" + std::to_string(OrderRef);
}

std::shared_ptr<RequestItem> TraderGateway::as_request_item(const Value& v) {
  if (!v.is_object() || v.as_object().type_name != "RequestItem") return nullptr;
  return std::static_pointer_cast<RequestItem>(v.as_object().ptr);
}

RequestRef TraderGateway::sendreq(std::string_view reqfuncname, Record kw) {
  // An order's request is still held by order entry (for its refusal texts): copied once, with room.
  auto ref = std::make_shared<RequestRecord>(with_room(std::move(kw), kRoadKeys));
  sendreq(reqfuncname, ref);
  return ref;
}

RequestRef TraderGateway::send_initialisation(std::string_view reqfuncname, Record kw) {
  auto ref = std::make_shared<RequestRecord>(std::move(kw));
  ref->mark_initialisation();
  const std::uint64_t epoch = session_epoch_.load();
  sendreq(reqfuncname, ref);
  // The first request of the chain since the last connection or loss opens it: the answers that
  // may end the login are those to it and to the chain's requests after it.
  std::lock_guard lk(chain_mu_);
  if (chain_epoch_ != epoch && ref->number() > 0) {
    chain_epoch_ = epoch;
    chain_from_ = ref->number();
  }
  return ref;
}

bool TraderGateway::initialisation_request(const Value& n) const {
  if (!n.is_int()) return false;
  RequestRef r = ReqID(n.as_int());
  return r && r->initialisation();
}

TraderGateway::AnswerFit TraderGateway::answer_fit(std::string_view reqfunc, const Value& n) const {
  if (!n.is_int()) return AnswerFit::Stray;
  RequestRef r = ReqID(n.as_int());
  if (!r) return AnswerFit::Stray;
  const Value name = r->get(literal_key<"reqfuncname">());
  if (name.is_str()) {
    const std::string& kind = name.as_str();
    if (!(kind.size() > 3 && kind.compare(0, 3, "Req") == 0 && reqfunc.size() > 5 &&
          reqfunc.substr(0, 5) == "OnRsp" && reqfunc.substr(5) == std::string_view(kind).substr(3)))
      return AnswerFit::Stray;
  }
  // Only the query road's sends wait for answers here: `on_road` is set before the send and the
  // end is marked when the last packet is handled (before the road clears `on_road`) or when the
  // road stops waiting. A packet under the number of an answer already over (a login query the
  // road asked again, a follow-up answered a moment ago) would add its records a second time.
  if (r->answer_ended() || !r->flag(literal_key<"on_road">())) return AnswerFit::Over;
  return AnswerFit::Waited;
}

bool TraderGateway::current_sign_in(std::string_view reqfunc, const Value& n) const {
  if (!n.is_int() || n.as_int() == 0) return false;
  if (reqfunc == "OnRspAuthenticate") return n.as_int() == auth_request_.load();
  if (reqfunc == "OnRspUserLogin") return n.as_int() == login_request_.load();
  return false;
}

bool TraderGateway::take_login_answer(const Value& n) {
  if (!current_sign_in("OnRspUserLogin", n) || n.as_int() == login_answered_) return false;
  login_answered_ = n.as_int();
  return true;
}

void TraderGateway::sendreq(std::string_view reqfuncname, const RequestRef& ref) {
  // A seeded session has no road: the request stays unnumbered, so whoever would wait for its
  // outcome learns at once that it was not queued.
  if (policy_.start == SessionStart::Seed) return;
  const Kind* k = find_kind(reqfuncname);
  // An operation running on the thread that put it never waits there: a request whose outcome it
  // would wait for goes back to the dispatcher before anything is numbered (operation_inlet.hpp),
  // unless it is an order or a cancel that leaves at once on this thread.
  if (k && running_on_putter() && ref->flag(literal_key<"wait_return">()) &&
      (std::string_view(k->reqfunc) == "ReqQry" || !order_road_free(*ref, k->reqfunc)))
    throw HandToDispatcher{};
  ref->set(literal_key<"reqfuncname">(), Value(reqfuncname));
  if (!k) return;

  auto item = std::make_shared<RequestItem>();
  item->kind = k->name;
  item->reqfunc = k->reqfunc;
  item->reqoper = k->reqoper;
  item->send = k->send;
  item->wipe = k->wipe;
  item->record = ref;
  const CtpRecordInfo& info = k->info();

  // Book look-ups first, without the record's lock (data_lock is never taken under it); their
  // failures surface where the fill would meet them.
  bool skip = false;
  Value product_class;
  std::exception_ptr depth_error;
  if (const char* probe = rate_probe(reqfuncname)) {
    const bool always = reqfuncname == "ReqQryOptionInstrTradeCost";
    if (always || ref->has("InstrumentID")) {
      const Value id = ref->at("InstrumentID");
      std::lock_guard lk(data_lock_);
      const Value* ins = instruments_.instruments.find(id);
      skip = ins && ins->is_map() && ins->as_map().contains(Value(probe));
    }
  } else if (reqfuncname == "ReqQryDepthMarketData") {
    try {
      const Value id = ref->at("InstrumentID");
      std::lock_guard lk(data_lock_);
      product_class = instruments_.instruments.at(id).as_map().at(Value("ProductClass"));
    } catch (...) {
      depth_error = std::current_exception();
    }
  }
  if (skip) return;

  bool queued = ref->with([&](Record& kw) -> bool {
    item->field = k->make();
    void* f = item->field.get();
    auto set = [&](std::string_view member, const Value& v) { put_member(f, info, member, v); };
    const Value broker(BrokerID_), user(UserID_);
    const std::string kind(reqfuncname);

    if (kind == "ReqOrderInsert") {
      const OrderInsertShape& o = order_insert_shape();
      auto put = [f](const CtpMemberInfo& m, const Value& v) { put_member(f, m, v); };
      kw.erase(o.signal_quote);
      kw.set(o.reqfunc, o.order_insert);
      kw.set(o.product, need_key(kw, o.instrument_id));
      kw.set(o.exchange_key, need_key(kw, o.exchange_id));
      put(o.broker, broker);
      put(o.investor, user);
      put(o.user, user);
      put(o.exchange, need_key(kw, o.exchange_id));
      put(o.instrument, need_key(kw, o.instrument_id));
      put(o.direction, mapped(direction_map(), need_key(kw, o.direction_key)));
      put(o.hedge, need_key(kw, o.hedge_flag));
      put(o.offset, mapped(offset_map(), need_key(kw, o.offset_key)));
      put(o.volume, need_key(kw, o.volume_key));
      if (const Value* mv = kw.find(o.min_volume_key); mv && mv->is_int() && mv->as_int() > 0) put(o.min_volume, *mv);
      const Value& price = need_key(kw, o.limit_price_key);
      const Value& advanced = need_key(kw, o.advanced);
      auto flags = [&](char opt, char tc, char vc) {
        put(o.price_type, Value(std::string(1, opt)));
        put(o.time_condition, Value(std::string(1, tc)));
        put(o.volume_condition, Value(std::string(1, vc)));
      };
      if (price.is_none() && advanced.is_none()) {
        put(o.limit_price, Value(0.0));
        flags(THOST_FTDC_OPT_AnyPrice, THOST_FTDC_TC_IOC, THOST_FTDC_VC_CV);
      } else if (!price.is_none() && advanced.is_none()) {
        put(o.limit_price, price);
        flags(THOST_FTDC_OPT_LimitPrice, THOST_FTDC_TC_GFD, THOST_FTDC_VC_AV);
      } else if (!price.is_none() && advanced == o.fak) {
        put(o.limit_price, price);
        flags(THOST_FTDC_OPT_LimitPrice, THOST_FTDC_TC_IOC, THOST_FTDC_VC_AV);
      } else if (!price.is_none() && advanced == o.fok) {
        put(o.limit_price, price);
        flags(THOST_FTDC_OPT_LimitPrice, THOST_FTDC_TC_IOC, THOST_FTDC_VC_CV);
      }
      put(o.contingent, Value(std::string(1, THOST_FTDC_CC_Immediately)));
      put(o.force_close, Value(std::string(1, THOST_FTDC_FCC_NotForceClose)));
      // The session is read before the reference moves, so the order_id and the record's
      // FrontID / SessionID always name the same session.
      const Value front = FrontID(), session = SessionID();
      const std::int64_t ref_no = ++OrderRef_;
      const Value ref_text(std::to_string(ref_no));
      put(o.order_ref, ref_text);
      const std::string oid = order_id(front, session, ref_no);
      need_key(kw, o.order_memo);
      put(o.memo, entry::memo_as_sent(kw));
      kw.set(o.order_id, Value(oid));
      kw.set(o.order_ref_key, ref_text);
    } else if (kind == "ReqOrderAction") {
      kw.set(Value("reqfunc"), Value("OrderAction"));
      kw.set(Value("product"), need(kw, "InstrumentID"));
      kw.set(Value("exchange"), need(kw, "ExchangeID"));
      const Value& oidv = need(kw, "order_id");
      if (!oidv.is_str()) throw std::invalid_argument("order_id must be a text: " + repr(oidv));
      std::vector<std::string> parts;
      {
        const std::string& s = oidv.as_str();
        std::size_t b = 0;
        for (;;) {
          std::size_t e = s.find('_', b);
          parts.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
          if (e == std::string::npos) break;
          b = e + 1;
        }
      }
      if (parts.size() != 3)
        throw std::invalid_argument("order_id does not split into front, session and reference: " +
                                    repr(oidv));
      const std::int64_t front = int_of_text(parts[0]);
      const std::int64_t session = int_of_text(parts[1]);
      set("BrokerID", broker);
      set("InvestorID", user);
      set("UserID", user);
      set("ExchangeID", need(kw, "ExchangeID"));
      set("InstrumentID", need(kw, "InstrumentID"));
      set("OrderRef", Value(parts[2]));
      set("FrontID", Value(front));
      set("SessionID", Value(session));
      set("OrderSysID", need(kw, "OrderSysID"));
      const std::int64_t action_ref = ++OrderActionRef_;
      set("OrderActionRef", Value(action_ref));
      set("ActionFlag", Value(std::string(1, THOST_FTDC_AF_Delete)));
      const Value& memo = need(kw, "OrderMemo");
      set("OrderMemo", memo.truthy() ? memo : Value("roruz"));
    } else {
      kw.set(Value("reqfunc"), Value("ReqQry"));
      kw.set(Value("product"), Value(""));
      if (kind == "ReqAuthenticate") {
        set("BrokerID", broker);
        set("UserID", user);
        set("AppID", Value(AppID_));
        set("AuthCode", Value(AuthCode_));
      } else if (kind == "ReqUserLogin") {
        set("BrokerID", broker);
        set("UserID", user);
        set("Password", Value(Password_));
        set("UserProductInfo", Value(""));
      } else if (kind == "ReqUserLogout") {
        set("BrokerID", broker);
        set("UserID", user);
      } else if (kind == "ReqQrySettlementInfo" || kind == "ReqSettlementInfoConfirm" ||
                 kind == "ReqQryTradingAccount") {
        set("BrokerID", broker);
        set("InvestorID", user);
      } else if (kind == "ReqQryInstrument") {
        // all instruments
      } else if (kind == "ReqQryClassifiedInstrument") {
        if (present(kw, "ExchangeID")) set("ExchangeID", need(kw, "ExchangeID"));
        set("TradingType", present(kw, "TradingType") ? need(kw, "TradingType") : Value("0"));
        set("ClassType", present(kw, "ClassType") ? need(kw, "ClassType") : Value("0"));
      } else if (kind == "ReqQryInvestorPositionDetail" || kind == "ReqQryInvestorPosition") {
        set("BrokerID", broker);
        set("InvestorID", user);
        if (given(kw, "InstrumentID")) set("InstrumentID", need(kw, "InstrumentID"));
      } else if (kind == "ReqQryInvestorPositionCombineDetail") {
        set("BrokerID", broker);
        set("InvestorID", user);
        set("CombInstrumentID",
            present(kw, "CombInstrumentID") ? need(kw, "CombInstrumentID") : Value(""));
      } else if (kind == "ReqQryDepthMarketData") {
        if (depth_error) std::rethrow_exception(depth_error);
        set("ProductClass", product_class);
        set("InstrumentID", need(kw, "InstrumentID"));
      } else if (kind == "ReqQryOrder") {
        set("BrokerID", broker);
        set("InvestorID", user);
        if (present(kw, "ExchangeID")) set("ExchangeID", need(kw, "ExchangeID"));
        if (present(kw, "OrderSysID")) set("OrderSysID", need(kw, "OrderSysID"));
      } else if (kind == "ReqQryTrade") {
        set("BrokerID", broker);
        set("InvestorID", user);
        if (present(kw, "InstrumentID")) set("InstrumentID", need(kw, "InstrumentID"));
        if (present(kw, "ExchangeID")) set("ExchangeID", need(kw, "ExchangeID"));
        if (present(kw, "TradeID")) set("TradeID", need(kw, "TradeID"));
      } else if (kind == "ReqQryInstrumentMarginRate") {
        set("BrokerID", broker);
        set("InvestorID", user);
        set("HedgeFlag", Value("1"));
        if (present(kw, "InstrumentID")) set("InstrumentID", need(kw, "InstrumentID"));
      } else if (kind == "ReqQryInstrumentCommissionRate" || kind == "ReqQryOptionInstrCommRate") {
        set("BrokerID", broker);
        set("InvestorID", user);
        if (present(kw, "InstrumentID")) set("InstrumentID", need(kw, "InstrumentID"));
      } else if (kind == "ReqQryBrokerTradingParams") {
        set("BrokerID", broker);
        set("InvestorID", user);
        set("CurrencyID", Value("CNY"));
      } else if (kind == "ReqQryOptionInstrTradeCost") {
        set("BrokerID", broker);
        set("InvestorID", user);
        set("InstrumentID", need(kw, "InstrumentID"));
        set("HedgeFlag", need(kw, "HedgeFlag"));
        set("InputPrice", need(kw, "InputPrice"));
        set("UnderlyingPrice", need(kw, "UnderlyingPrice"));
      }
    }
    // What the rate gate counts.
    const OrderInsertShape& o = order_insert_shape();
    item->charge.reserve(3);  // its three keys at most, in one allocation
    item->charge.set(o.reqfunc, need_key(kw, o.reqfunc));
    if (const Value* p = kw.find(o.product)) item->charge.set(o.product, *p);
    if (const Value* e = kw.find(o.exchange_key)) item->charge.set(o.exchange_key, *e);
    return true;
  });
  if (!queued) return;
  number_and_queue(reqfuncname, ref, std::move(item));
}

void TraderGateway::number_and_queue(std::string_view kind, const RequestRef& ref,
                                     std::shared_ptr<RequestItem> item) {
  const std::int64_t n = ++nRequestID_;
  item->n = n;
  const Value front = FrontID(), session = SessionID();
  ref->with([&](Record& kw) {
    kw.set(number_key(), Value(n));
    kw.set(front_key(), front);
    kw.set(session_key(), session);
  });
  ref->number_.store(n, std::memory_order_release);
  if (kind == "ReqAuthenticate") auth_request_.store(n);
  if (kind == "ReqUserLogin") login_request_.store(n);
  {
    std::lock_guard lk(req_mu_);
    ReqID_[n] = ref;
  }
  // Open the reply slots before the request can be answered.
  if (ref->flag(literal_key<"wait_return">())) {
    if (item->reqfunc == "ReqQry") {
      BackSuccFail_.expect(n);
      if (!ref->flag(literal_key<"no_back">())) ReturnData_.expect(n);
    } else {
      ReturnData_order_.expect(n);
    }
  }
  // Answered at once, holding nothing, where the road cannot send it: the trader is closed
  // (nothing would ever take an order or a cancel), or the link is known to be down. A request of
  // any kind made then would wait for the next connection only to be thrown away there (a query),
  // refused there (an order: its session is gone) or sent under the next login, long after its
  // caller gave up on it (a cancel); so every caller hears at once that it was not sent. The
  // initialisation chain's requests pass: the next link's authentication is built before that
  // link is marked up, and the chain's own answers decide the rest of it.
  // A query too: nothing takes the query road's channel once the trader stops.
  const bool order_road = item->reqfunc != "ReqQry";
  if (stopping_.load()) {
    answer_unsent(*item, "交易接口已停止");
    return;
  }
  if (Disconnected_.load() && !ref->initialisation()) {
    answer_unsent(*item, "连接已断开");
    return;
  }
  if (order_road && send_order_now(*item)) return;  // sent on this thread
  if (!order_road && ref->follow_up()) {
    // Into the merger's lane; the wake only stirs a road asleep on an empty channel.
    const std::string follow_up_kind = item->kind;  // read before the item moves into the call
    query_merger_.hold(follow_up_kind, *ref, std::move(item));
    sendReqQryqueue_->put(road_wake());
    return;
  }
  Value v(Opaque{std::static_pointer_cast<void>(item), "RequestItem", {}});
  if (item->reqfunc == "ReqQry") {
    sendReqQryqueue_->put(std::move(v));
  } else {
    sendReqQryqueue_order_->put(std::move(v));
    // Put behind the stop token of a road that has ended: nobody else will answer it.
    if (order_road_ended_.load()) answer_left_on_order_road();
  }
}

namespace {

bool plain_request(const Value& v) {
  if (!v.is_tuple() && !v.is_list()) return false;
  const List& t = v.as_list();
  return t.size() == 4 && t[0].is_str() && t[1].is_map() && t[2].is_str() && t[3].is_map();
}

}  // namespace

std::shared_ptr<RequestItem> TraderGateway::outer_request_item(const Value& v) {
  Value plain = v;
  if (!plain_request(plain) && read_outer_item_) plain = read_outer_item_(v);
  if (!plain_request(plain)) return nullptr;
  const List& t = plain.as_list();
  const Kind* k = find_kind(t[0].as_str());
  if (!k) return nullptr;
  auto item = std::make_shared<RequestItem>();
  item->kind = k->name;
  item->reqfunc = k->reqfunc;
  item->reqoper = t[2].as_str();
  item->send = k->send;
  item->wipe = k->wipe;
  item->field = k->make();
  const CtpRecordInfo& info = k->info();
  for (const auto& [name, value] : t[1].as_map())
    if (name.is_str() && info.find(name.as_str())) put_member(item->field.get(), info, name.as_str(), value);
  Record kw = t[3].as_map();
  if (!present(kw, "reqfunc")) kw.set(Value("reqfunc"), Value(k->reqfunc));
  if (!present(kw, "product")) kw.set(Value("product"), Value(""));
  item->charge.set(Value("reqfunc"), need(kw, "reqfunc"));
  item->charge.set(Value("product"), need(kw, "product"));
  if (outer_item_send_) item->own_send = outer_item_send_(v);
  auto register_as = [&](std::int64_t n) {
    kw.set(Value("nRequestID"), Value(n));
    item->n = n;
    auto ref = std::make_shared<RequestRecord>(std::move(kw));
    ref->number_.store(n, std::memory_order_release);
    ReqID_[n] = ref;
    item->record = std::move(ref);
  };
  if (policy_.road_numbers_items) {
    // Drawn and registered in one step, which the order entry's numbering cannot split.
    std::scoped_lock lk(numbers_mu_, req_mu_);
    register_as(++nRequestID_);
    if (item->kind == "ReqAuthenticate") auth_request_.store(item->n);
    if (item->kind == "ReqUserLogin") login_request_.store(item->n);
  } else {
    const Value* given_n = kw.find(Value("nRequestID"));
    const std::int64_t n = given_n && given_n->is_int() ? given_n->as_int() : ++nRequestID_;
    std::lock_guard lk(req_mu_);
    register_as(n);
  }
  return item;
}

void TraderGateway::finish_request(std::int64_t n) {
  // Each finished request pushes out the oldest one once the window is full; its answers are
  // forgotten outside the lock.
  std::optional<std::int64_t> evicted;
  {
    std::lock_guard lk(req_mu_);
    finished_.push_back(n);
    if (finished_.size() > kFinishedWindow) {
      evicted = finished_.front();
      ReqID_.erase(*evicted);
      finished_.pop_front();
    }
  }
  if (!evicted) return;
  BackSuccFail_.forget(*evicted);
  ReturnData_.forget(*evicted);
  ReturnData_order_.forget(*evicted);
}

RequestRef TraderGateway::ReqID(std::int64_t n) const {
  std::lock_guard lk(req_mu_);
  auto it = ReqID_.find(n);
  return it == ReqID_.end() ? nullptr : it->second;
}

std::vector<std::int64_t> TraderGateway::ReqID_numbers() const {
  std::lock_guard lk(req_mu_);
  std::vector<std::int64_t> out;
  out.reserve(ReqID_.size());
  for (const auto& [n, r] : ReqID_) out.push_back(n);
  return out;
}

std::vector<std::int64_t> TraderGateway::nRequestID_req() const {
  std::lock_guard lk(req_mu_);
  return {nRequestID_req_.begin(), nRequestID_req_.end()};
}

bool TraderGateway::local_req(std::int64_t n, std::string_view req) const {
  std::lock_guard lk(req_mu_);
  if (!ReqID_.count(n)) return false;
  if (req == "req") return !nRequestID_req_.empty() && nRequestID_req_.back() == n;
  if (req == "order") return !nRequestID_order_.empty() && nRequestID_order_.back() == n;
  return false;
}

void TraderGateway::ReqExecOrderInsert() {
  CThostFtdcInputExecOrderField f{};
  ctp_set_text(f.BrokerID, BrokerID_);
  ctp_set_text(f.InvestorID, UserID_);
  ctp_set_text(f.ExecOrderRef, "");
  f.OffsetFlag = THOST_FTDC_OF_Close;
  f.HedgeFlag = THOST_FTDC_HF_Speculation;
  f.ActionType = THOST_FTDC_ACTP_Exec;
  f.PositionDirection = THOST_FTDC_PD_Long;
  f.ReservePositionFlag = THOST_FTDC_EOPF_UnReserve;
  f.CloseFlag = THOST_FTDC_EOCF_AutoClose;
  (void)f;  // dropped: the exercise request has no sender
}

// ------------------------------------------------------------------ waited replies

std::optional<Value> TraderGateway::wait_outcome(const RequestRef& kw, Clock::time_point deadline) {
  const std::int64_t n = kw ? kw->number() : 0;
  if (n == 0) return std::nullopt;
  // Every request ends with an outcome (sent and answered, refused, wait failed, drained, or the
  // trader stopping), so this wait is bounded by the road itself, and by the caller's deadline.
  return BackSuccFail_.take(n, deadline);
}

std::optional<Value> TraderGateway::wait_answer(const RequestRef& kw, std::chrono::nanoseconds timeout) {
  const std::int64_t n = kw ? kw->number() : 0;
  if (n == 0) return std::nullopt;
  return ReturnData_.take(n, Clock::now() + timeout);
}

std::optional<Value> TraderGateway::wait_order_reply(const RequestRef& kw,
                                                     std::chrono::nanoseconds timeout) {
  const std::int64_t n = kw ? kw->number() : 0;
  if (n == 0) return std::nullopt;
  return ReturnData_order_.take(n, Clock::now() + timeout);
}

void TraderGateway::put_return_data(std::int64_t n, Value answer) { ReturnData_.post(n, std::move(answer)); }

void TraderGateway::put_completion(const Value& nRequestID, const Value& bIsLast, const Value& pRspInfo) {
  // The last packet ends the answer at once, before the query road hears of it: a packet under
  // the same number handled after this one is not taken.
  if (bIsLast.truthy() && nRequestID.is_int())
    if (RequestRef r = ReqID(nRequestID.as_int())) r->mark_answer_ended();
  RoadOne_->put(Value(Record{{"nRequestID", nRequestID}, {"bIsLast", bIsLast}, {"pRspInfo", pRspInfo}}));
}

}  // namespace fg
