// The trader's callbacks: every answer, error and return of the native API becomes one response
// item on one of three channels; four callbacks print a line; the rest do nothing. Nothing here
// takes a lock, touches a book, logs or sends a request.
#include "trader/responses/callbacks.hpp"

#include <cstring>

#include "core/textforms.hpp"
#include "frame/record_dicts.hpp"
#include "trader/common/console_writer.hpp"
#include "trader/session/callback_relay.hpp"
#include "trader/session/trader_gateway.hpp"

namespace fg {

// Picks the channel for a callback's item. Order and action error returns and OnRtnOrder always go
// to the order channel. The insert and action answers, and OnRtnInstrumentStatus, go to the
// dispatcher only when the policy flag is set; otherwise the answers go to the order channel and
// the status goes to the response channel. OnRtnTrade goes to the trade channel, and every other
// name to the response channel. For example, "OnRspOrderInsert" with the flag false gives Order.
ResponseRoute response_route(std::string_view reqfunc, bool order_answers_to_dispatcher) noexcept {
  if (reqfunc == "OnRtnOrder" || reqfunc == "OnErrRtnOrderAction" || reqfunc == "OnErrRtnOrderInsert")
    return ResponseRoute::Order;
  if (reqfunc == "OnRspOrderInsert" || reqfunc == "OnRspOrderAction")
    return order_answers_to_dispatcher ? ResponseRoute::Response : ResponseRoute::Order;
  if (reqfunc == "OnRtnInstrumentStatus" && order_answers_to_dispatcher) return ResponseRoute::Order;
  if (reqfunc == "OnRtnTrade") return ResponseRoute::Trade;
  return ResponseRoute::Response;
}

// Turns the native pointers into values. The record becomes a dict only when both the struct and
// its layout are given, otherwise None. The error info is handled the same way. A missing request
// id or last flag (returns carry neither) becomes None, so every item holds all six keys.
void TraderGateway::to_dict(const void* rsp, const CtpRecordInfo* rsp_info,
                            const CThostFtdcRspInfoField* prspinfo, std::optional<int> nRequestID,
                            std::optional<bool> bIsLast, std::string_view reqfunc, Record kw) {
  to_dict(rsp && rsp_info ? Value(ctp_record_dict(rsp, *rsp_info)) : Value(),
          prspinfo ? Value(ctp_record_dict(prspinfo, CThostFtdcRspInfoField::record_info())) : Value(),
          nRequestID ? Value(*nRequestID) : Value(), bIsLast ? Value(*bIsLast) : Value(), reqfunc, std::move(kw));
}

namespace {

// The keys of a response item, interned once, in the order the item holds them.
const KeyLayout& item_layout() {
  // The order here is the order in which to_dict appends, so index 2 is nRequestID; the arrival
  // check below reads it by that position.
  static const KeyLayout layout({"rsp", "pRspInfo", "nRequestID", "bIsLast", "reqfunc", "kw"});
  return layout;
}

}  // namespace

void TraderGateway::to_dict(Value rsp, Value pRspInfo, Value nRequestID, Value bIsLast, std::string_view reqfunc,
                            Record kw) {
  const KeyLayout& keys = item_layout();
  Record item;
  item.reserve(keys.size());
  item.stamp(keys);
  // Appended strictly in layout order, keys 0 to 5, so the item's positions match the stamped
  // layout and value_at(2) is the request id.
  item.append_new(keys.key(0), std::move(rsp));
  item.append_new(keys.key(1), std::move(pRspInfo));
  item.append_new(keys.key(2), std::move(nRequestID));
  item.append_new(keys.key(3), std::move(bIsLast));
  item.append_new(keys.key(4), Value(reqfunc));
  item.append_new(keys.key(5), Value(std::move(kw)));
  // The response channel is the default; the switch replaces it only for the Order and Trade
  // routes.
  ThreadChan* chan = sendOnRspqueue_.get();
  switch (response_route(reqfunc, policy_.order_answers_to_dispatcher)) {
    case ResponseRoute::Order: chan = OnRtnOrderqueue_.get(); break;
    case ResponseRoute::Trade:
      // The trade's arrival is counted before the item is put, so the count is already raised when
      // a consumer takes the trade.
      arrivals_.trade_arrived();
      chan = OnRtnTradequeue_.get();
      break;
    case ResponseRoute::Response:
      // Only these five query answers report their request id as arrived, and only when the id is
      // an int. Items whose id is None, and OnRspError, never count.
      if ((reqfunc == "OnRspQryTradingAccount" || reqfunc == "OnRspQryInvestorPositionDetail" ||
           reqfunc == "OnRspQryInvestorPositionCombineDetail" || reqfunc == "OnRspQryInvestorPosition" ||
           reqfunc == "OnRspQryTrade") &&
          item.value_at(2).is_int())
        arrivals_.answer_arrived(item.value_at(2).as_int());
      break;
  }
  // The item is moved into the channel, so nothing of it stays with the gateway.
  chan->put(Value(std::move(item)));
}

// Asks the answer cap whether this packet's record may be used. On the first packet of a request
// that passes the cap, one console line gives the callback, the cap and the request id. Later
// refused packets print nothing more.
bool TraderGateway::take_answer_record(const char* callback, int nRequestID, bool bIsLast) {
  bool first_left_out = false;
  const AnswerCap::Take take = answer_cap_.take(nRequestID, bIsLast, &first_left_out);
  if (first_left_out)
    console_write_line(now_str() + " -" + callback + "应答超过" + std::to_string(kAnswerRecordsAtMost) +
                       "条记录,其余记录未采用,请求编号:" + std::to_string(nRequestID));
  // Only Take::Record counts as taken; any other outcome makes the caller drop the record.
  return take == AnswerCap::Take::Record;
}

bool TraderGateway::callback_relayed(std::string_view name) const {
  // False when no relay is installed; otherwise the relay decides by the callback's name.
  return relay_ && static_cast<const TraderCallbackRelay&>(*relay_).relays(name);
}

// ------------------------------------------------------------------ forwarding callbacks

namespace {

// {reqfunc, reqoper} on keys interned once.
Record kw_of(const char* reqfunc, const char* reqoper) {
  // A two-key layout shared by every forwarding callback's kw, so each call only stamps it and
  // appends two values.
  static const KeyLayout layout({"reqfunc", "reqoper"});
  Record kw;
  kw.reserve(layout.size());
  kw.stamp(layout);
  kw.append_new(layout.key(0), Value(reqfunc));
  kw.append_new(layout.key(1), Value(reqoper));
  return kw;
}

}  // namespace

// Body of every answer callback. A record the cap refuses drops a non-last packet entirely. A
// refused last packet is still forwarded, with its record cleared, so the consumer still sees
// bIsLast and the error info. A null record is forwarded as it comes. Any exception is handed to
// report_failure and none leaves the callback.
#define FG_ANSWER(Callback, Field, reqfunc, reqoper)                                                 \
  void TraderGateway::Callback(Field* rec, CThostFtdcRspInfoField* pRspInfo, int nRequestID,         \
                               bool bIsLast) {                                                       \
    try {                                                                                            \
      if (rec && !take_answer_record(#Callback, nRequestID, bIsLast)) {                             \
        if (!bIsLast) return;                                                                        \
        rec = nullptr;                                                                               \
      }                                                                                              \
      to_dict(rec, &Field::record_info(), pRspInfo, nRequestID, bIsLast, #Callback,                  \
              kw_of(reqfunc, reqoper));                                                              \
    } catch (...) {                                                                                  \
      report_failure(#Callback);                                                                     \
    }                                                                                                \
  }

// Each line names the callback, its native struct, the request family and the operation label that
// travel in kw. OnRspQryClassifiedInstrument reuses the instrument struct of OnRspQryInstrument.
FG_ANSWER(OnRspAuthenticate, CThostFtdcRspAuthenticateField, "ReqQry", "请求身份认证")
FG_ANSWER(OnRspUserLogin, CThostFtdcRspUserLoginField, "ReqQry", "请求账户登录")
FG_ANSWER(OnRspUserLogout, CThostFtdcUserLogoutField, "ReqQry", "请求账户登出")
FG_ANSWER(OnRspQrySettlementInfo, CThostFtdcSettlementInfoField, "ReqQry", "请求查询结算单")
FG_ANSWER(OnRspSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField, "ReqQry", "请求确认结算单")
FG_ANSWER(OnRspQryInvestorPosition, CThostFtdcInvestorPositionField, "ReqQry", "查询持仓汇总")
FG_ANSWER(OnRspQryInvestorPositionDetail, CThostFtdcInvestorPositionDetailField, "ReqQry", "查询持仓明细")
FG_ANSWER(OnRspQryInvestorPositionCombineDetail, CThostFtdcInvestorPositionCombineDetailField, "ReqQry",
          "查询组合合约持仓明细")
FG_ANSWER(OnRspQryInstrument, CThostFtdcInstrumentField, "ReqQry", "查询合约属性")
FG_ANSWER(OnRspQryTradingAccount, CThostFtdcTradingAccountField, "ReqQry", "查询账户资金")
FG_ANSWER(OnRspQryOrder, CThostFtdcOrderField, "ReqQry", "查询委托单")
FG_ANSWER(OnRspQryTrade, CThostFtdcTradeField, "ReqQry", "查询成交单")
FG_ANSWER(OnRspOrderInsert, CThostFtdcInputOrderField, "OrderInsert", "报单")
FG_ANSWER(OnRspOrderAction, CThostFtdcInputOrderActionField, "OrderAction", "撤单")
FG_ANSWER(OnRspQryInstrumentMarginRate, CThostFtdcInstrumentMarginRateField, "ReqQry", "查询合约保证金率")
FG_ANSWER(OnRspQryInstrumentCommissionRate, CThostFtdcInstrumentCommissionRateField, "ReqQry", "查询合约手续费")
FG_ANSWER(OnRspQryDepthMarketData, CThostFtdcDepthMarketDataField, "ReqQry", "查询行情快照")
FG_ANSWER(OnRspQryBrokerTradingParams, CThostFtdcBrokerTradingParamsField, "ReqQry", "查询经纪公司交易参数")
FG_ANSWER(OnRspQryOptionInstrTradeCost, CThostFtdcOptionInstrTradeCostField, "ReqQry", "查询期权保证金")
FG_ANSWER(OnRspQryOptionInstrCommRate, CThostFtdcOptionInstrCommRateField, "ReqQry", "查询期权手续费")
FG_ANSWER(OnRspQryClassifiedInstrument, CThostFtdcInstrumentField, "ReqQry", "查询分类合约")

#undef FG_ANSWER

void TraderGateway::OnErrRtnOrderInsert(CThostFtdcInputOrderField* rec, CThostFtdcRspInfoField* pRspInfo) {
  try {
    // Error returns carry no request id or last flag, so both go out as None; response_route
    // always sends this name to the order channel.
    to_dict(rec, &CThostFtdcInputOrderField::record_info(), pRspInfo, std::nullopt, std::nullopt,
            "OnErrRtnOrderInsert", kw_of("OrderInsert", "报单"));
  } catch (...) {
    report_failure("OnErrRtnOrderInsert");
  }
}

void TraderGateway::OnErrRtnOrderAction(CThostFtdcOrderActionField* rec, CThostFtdcRspInfoField* pRspInfo) {
  try {
    // Like the insert error return, but with the action struct and the OrderAction family.
    to_dict(rec, &CThostFtdcOrderActionField::record_info(), pRspInfo, std::nullopt, std::nullopt,
            "OnErrRtnOrderAction", kw_of("OrderAction", "撤单"));
  } catch (...) {
    report_failure("OnErrRtnOrderAction");
  }
}

void TraderGateway::OnRtnOrder(CThostFtdcOrderField* rec) {
  try {
    // Order returns have no error info, so pRspInfo is passed as null and becomes None.
    to_dict(rec, &CThostFtdcOrderField::record_info(), nullptr, std::nullopt, std::nullopt, "OnRtnOrder",
            kw_of("OrderInsert", "委托单回报"));
  } catch (...) {
    report_failure("OnRtnOrder");
  }
}

void TraderGateway::OnRtnTrade(CThostFtdcTradeField* rec) {
  try {
    // The trade's dict has room for the two keys its booking adds (the session and the trade
    // id): a booked trade is kept all day, and its record is never copied to grow.
    constexpr std::size_t kBookedKeys = 2;
    // Builds the dict here rather than through the pointer overload so that it reserves room for
    // kBookedKeys. Error info, id and last flag are all None for a trade return.
    to_dict(rec ? Value(ctp_record_dict(rec, CThostFtdcTradeField::record_info(), kBookedKeys)) : Value(), Value(),
            Value(), Value(), "OnRtnTrade", kw_of("OrderInsert", "成交单回报"));
  } catch (...) {
    report_failure("OnRtnTrade");
  }
}

void TraderGateway::OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
  try {
    // No record comes with a general error, so rsp is None and only the error info, id and last
    // flag are filled.
    to_dict(nullptr, nullptr, pRspInfo, nRequestID, bIsLast, "OnRspError", kw_of("ReqQry", "操作"));
  } catch (...) {
    report_failure("OnRspError");
  }
}

// ------------------------------------------------------------------ informational callbacks

void TraderGateway::OnHeartBeatWarning(int) {}

void TraderGateway::OnRtnTradingNotice(CThostFtdcTradingNoticeInfoField* rec) {
  // A null notice prints nothing.
  if (!rec) return;
  console_write_line("发送时间: " + std::string(ctp_text(rec->SendTime)) + " 消息正文: " +
               std::string(ctp_text(rec->FieldContent)));
}

void TraderGateway::OnErrRtnQuoteAction(CThostFtdcQuoteActionField*, CThostFtdcRspInfoField* pRspInfo) {
  // Only the error message is printed; the quote action record is ignored.
  if (!pRspInfo) return;
  console_write_line(ctp_text(pRspInfo->ErrorMsg));
}

void TraderGateway::OnRspQryInvestorProductGroupMargin(CThostFtdcInvestorProductGroupMarginField* rec,
                                                        CThostFtdcRspInfoField*, int, bool) {
  Record shown;
  // Copies every member whose name does not begin with '_' into the shown record. A null record
  // prints the repr of an empty record.
  if (rec) {
    const CtpRecordInfo& info = CThostFtdcInvestorProductGroupMarginField::record_info();
    for (std::uint32_t i = 0; i < info.count; ++i)
      if (info.members[i].name[0] != '_')
        shown.append_new(Value(info.members[i].name), member_value(rec, info.members[i]));
  }
  console_write_line(repr(Value(std::move(shown))));
}

// These four callbacks accept their data and ignore it.
void TraderGateway::OnRspQryExchangeMarginRate(CThostFtdcExchangeMarginRateField*, CThostFtdcRspInfoField*,
                                               int, bool) {}
void TraderGateway::OnRtnExecOrder(CThostFtdcExecOrderField*) {}
void TraderGateway::OnRtnBulletin(CThostFtdcBulletinField*) {}
void TraderGateway::OnRtnInstrumentStatus(CThostFtdcInstrumentStatusField*) {}

void TraderGateway::OnRspQryMaxOrderVolume(CThostFtdcQryMaxOrderVolumeField* rec, CThostFtdcRspInfoField*,
                                           int, bool) {
  // A null answer prints nothing; otherwise the instrument and its MaxVolume are printed.
  if (!rec) return;
  console_write_line("合约代码 " + std::string(ctp_text(rec->InstrumentID)) + " 最大允许报单数量 " +
               std::to_string(rec->MaxVolume));
}

}  // namespace fg
