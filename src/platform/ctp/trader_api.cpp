// The trading API over the loopback wire.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/ctp/ctp_trader_api.hpp"
#include "platform/ctp/linked_api.hpp"

namespace {

using fgwire::Frame;
using fgwire::Msg;

// Trading side of LinkedApi: each request of the list becomes a frame of its own kind on link_,
// the login also carries where the private topic is to resume, and on_frame maps incoming frames
// to CThostFtdcTraderSpi callbacks on the link thread.
class TraderApiImpl final : public fgctp::LinkedApi<CThostFtdcTraderApi, CThostFtdcTraderSpi> {
 public:
  explicit TraderApiImpl(const char* flow_path) : LinkedApi(flow_path, "trader") {}

  void GetFrontInfo(CThostFtdcFrontInfoField* p) override {
    if (!p) return;
    // mu_ is held because on_hello writes the frequencies from the link thread.
    std::lock_guard<std::mutex> lk(mu_);
    *p = front_info_;
  }
  void RegisterFront(char* address) override {
    if (!address) return;
    link_.add_front(address);
    std::lock_guard<std::mutex> lk(mu_);
    // Only the first registered address is kept as FrontAddr; later ones only join the link's list
    // of fronts.
    if (!front_info_.FrontAddr[0]) ctp_set_text(front_info_.FrontAddr, address);
  }
  // The private mode is read when the login is sent, so it must be set before ReqUserLogin to take
  // effect.
  void SubscribePrivateTopic(THOST_TE_RESUME_TYPE mode) override { private_mode_.store(mode); }
  void SubscribePublicTopic(THOST_TE_RESUME_TYPE mode) override { public_mode_.store(mode); }

  // Every request of the list goes out as the message of its name.
#define FG_TRADER_REQ(NAME, REC, PNAME) \
  int NAME(REC* p, int id) override { return p ? send(Msg::NAME, id, p) : -1; }
  // Expands to one method per request of the list; a null record returns -1 and sends nothing.
  FG_TRADER_REQUESTS(FG_TRADER_REQ)
#undef FG_TRADER_REQ

 private:
  template <class R>
  int send(Msg kind, int id, const R* p) {
    // The whole record goes as the body, with no aux values.
    return link_.send_request(kind, id, p, sizeof *p);
  }
  // For a login record this non-template overload wins over the template, so every login names the
  // private mode in aux and the last private sequence seen in aux2, telling the front where the
  // earlier link left off.
  int send(Msg kind, int id, const CThostFtdcReqUserLoginField* p) {
    // The login carries how the private topic is to be resumed, and from where.
    return link_.send_request(kind, id, p, sizeof *p, private_mode_.load(), last_private_seq_.load());
  }

  // ClientLink::Handler, on the link thread.
  void on_hello(int pkg, int qry) override {
    std::lock_guard<std::mutex> lk(mu_);
    front_info_.FTDPkgFreq = pkg;
    front_info_.QryFreq = qry;
  }
  void on_frame(const Frame& f) override;

  // Both modes start as THOST_TERT_QUICK until a Subscribe call changes them.
  std::atomic<int> private_mode_{THOST_TERT_QUICK};
  std::atomic<int> public_mode_{THOST_TERT_QUICK};
  // Highest place in the private topic seen so far; it only ever rises.
  std::atomic<int> last_private_seq_{0};
  // Guarded by mu_: written by RegisterFront and on_hello, copied out by GetFrontInfo.
  CThostFtdcFrontInfoField front_info_{};
};

void TraderApiImpl::on_frame(const Frame& f) {
  CThostFtdcRspInfoField info_copy{};
  CThostFtdcRspInfoField* info = info_of(f, info_copy);
  // Private returns carry their place in the private topic.
  if (f.aux > 0 && static_cast<std::uint16_t>(f.type) > static_cast<std::uint16_t>(Msg::TraderReturnsBegin) &&
      static_cast<std::uint16_t>(f.type) < static_cast<std::uint16_t>(Msg::TraderReturnsEnd)) {
    // Raises last_private_seq_ to f.aux unless it is already higher: with 40 seen, 42 stores 42
    // and a later 41 changes nothing; a failed compare_exchange reloads seen and tries again.
    int seen = last_private_seq_.load();
    while (f.aux > seen && !last_private_seq_.compare_exchange_weak(seen, f.aux)) {
    }
  }
  // Answers still call back when the body is missing, with a null record; plain returns without a
  // whole record are dropped; error returns pass a null record along with the error record.
  switch (f.type) {
    case Msg::OnRspUserLogin:
      // A good login also sets the trading day that GetTradingDay reports.
      answer_login(f, info);
      break;
#define FG_TRADER_ANSWER(name, rec)                                                            \
  case Msg::name: {                                                                            \
    rec r;                                                                                     \
    const bool has = fgwire::body_as(f, r);                                                    \
    guarded([&](CThostFtdcTraderSpi* s) { s->name(has ? &r : nullptr, info, f.request_id, f.last); }); \
    break;                                                                                     \
  }
      FG_TRADER_ANSWER(OnRspAuthenticate, CThostFtdcRspAuthenticateField)
      FG_TRADER_ANSWER(OnRspQrySettlementInfo, CThostFtdcSettlementInfoField)
      FG_TRADER_ANSWER(OnRspSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField)
      FG_TRADER_ANSWER(OnRspQryInvestorPosition, CThostFtdcInvestorPositionField)
      FG_TRADER_ANSWER(OnRspQryInvestorPositionDetail, CThostFtdcInvestorPositionDetailField)
      FG_TRADER_ANSWER(OnRspQryInvestorPositionCombineDetail, CThostFtdcInvestorPositionCombineDetailField)
      FG_TRADER_ANSWER(OnRspQryInstrument, CThostFtdcInstrumentField)
      FG_TRADER_ANSWER(OnRspQryTradingAccount, CThostFtdcTradingAccountField)
      FG_TRADER_ANSWER(OnRspQryOrder, CThostFtdcOrderField)
      FG_TRADER_ANSWER(OnRspQryTrade, CThostFtdcTradeField)
      FG_TRADER_ANSWER(OnRspOrderInsert, CThostFtdcInputOrderField)
      FG_TRADER_ANSWER(OnRspOrderAction, CThostFtdcInputOrderActionField)
      FG_TRADER_ANSWER(OnRspQryInstrumentMarginRate, CThostFtdcInstrumentMarginRateField)
      FG_TRADER_ANSWER(OnRspQryInstrumentCommissionRate, CThostFtdcInstrumentCommissionRateField)
      FG_TRADER_ANSWER(OnRspQryDepthMarketData, CThostFtdcDepthMarketDataField)
      FG_TRADER_ANSWER(OnRspQryBrokerTradingParams, CThostFtdcBrokerTradingParamsField)
      FG_TRADER_ANSWER(OnRspQryOptionInstrTradeCost, CThostFtdcOptionInstrTradeCostField)
      FG_TRADER_ANSWER(OnRspQryOptionInstrCommRate, CThostFtdcOptionInstrCommRateField)
      FG_TRADER_ANSWER(OnRspQryInvestorProductGroupMargin, CThostFtdcInvestorProductGroupMarginField)
      FG_TRADER_ANSWER(OnRspQryExchangeMarginRate, CThostFtdcExchangeMarginRateField)
      FG_TRADER_ANSWER(OnRspQryMaxOrderVolume, CThostFtdcQryMaxOrderVolumeField)
      FG_TRADER_ANSWER(OnRspQryClassifiedInstrument, CThostFtdcInstrumentField)
      FG_TRADER_ANSWER(OnRspUserLogout, CThostFtdcUserLogoutField)
#undef FG_TRADER_ANSWER
#define FG_TRADER_RETURN(name, rec)                                       \
  case Msg::name: {                                                       \
    rec r;                                                                \
    if (!fgwire::body_as(f, r)) break;                                    \
    guarded([&](CThostFtdcTraderSpi* s) { s->name(&r); });                \
    break;                                                                \
  }
      FG_TRADER_RETURN(OnRtnOrder, CThostFtdcOrderField)
      FG_TRADER_RETURN(OnRtnTrade, CThostFtdcTradeField)
      FG_TRADER_RETURN(OnRtnTradingNotice, CThostFtdcTradingNoticeInfoField)
      FG_TRADER_RETURN(OnRtnExecOrder, CThostFtdcExecOrderField)
      FG_TRADER_RETURN(OnRtnBulletin, CThostFtdcBulletinField)
      FG_TRADER_RETURN(OnRtnInstrumentStatus, CThostFtdcInstrumentStatusField)
#undef FG_TRADER_RETURN
#define FG_TRADER_ERR_RETURN(name, rec)                                   \
  case Msg::name: {                                                       \
    rec r;                                                                \
    const bool has = fgwire::body_as(f, r);                               \
    guarded([&](CThostFtdcTraderSpi* s) { s->name(has ? &r : nullptr, info); }); \
    break;                                                                \
  }
      FG_TRADER_ERR_RETURN(OnErrRtnOrderInsert, CThostFtdcInputOrderField)
      FG_TRADER_ERR_RETURN(OnErrRtnOrderAction, CThostFtdcOrderActionField)
      FG_TRADER_ERR_RETURN(OnErrRtnQuoteAction, CThostFtdcQuoteActionField)
#undef FG_TRADER_ERR_RETURN
    case Msg::OnRspError:
      // The error record may be null when the frame carries none.
      guarded([&](CThostFtdcTraderSpi* s) { s->OnRspError(info, f.request_id, f.last); });
      break;
    default:
      break;  // not for a trading API
  }
}

}  // namespace

// The flag is ignored; each call makes a new instance, ended by Release.
CThostFtdcTraderApi* CThostFtdcTraderApi::CreateFtdcTraderApi(const char* pszFlowPath, const bool) {
  return new TraderApiImpl(pszFlowPath);
}

const char* CThostFtdcTraderApi::GetApiVersion() { return "futgate loopback trading API 1.0"; }
