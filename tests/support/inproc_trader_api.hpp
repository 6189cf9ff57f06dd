// An in-process trading API for tests and benchmarks of the trader: no network, no thread of its
// own. Init reports the connection at once (on the caller's thread, unless `connect_on_init` is
// false); authentication, login and the account query are answered at once from within the
// request call, every other query with an empty last answer, unless its kind is silenced or
// scripted to answer with an error; orders and cancels are only recorded. Every request call is recorded with its time and its field as a dict.
//
// Header only: a test double of the test-support target, not part of the library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "frame/record_dicts.hpp"
#include "platform/ctp/ctp_trader_api.hpp"

namespace fg {

class InprocTraderApi final : public CThostFtdcTraderApi {
 public:
  using Clock = std::chrono::steady_clock;

  struct Call {
    std::string kind;
    int n = 0;
    Clock::time_point at;
    Record field;  // upper-case members
  };

  struct Options {
    bool connect_on_init = true;
    int front_id = 1;
    int session_id = 1234567;
    std::string max_order_ref = "10";
    std::string trading_day = "20261214";
    int ftd_pkg_freq = 6;
    int qry_freq = 2;
    int auth_error = 0;   // non-zero: authentication refused with this ErrorID
    int login_error = 0;  // non-zero: login refused with this ErrorID
    bool record_fields = true;  // false: calls keep no field dict (benchmarks)
    // true: as a front does, a query before the login of the current connection is refused
    // ("not logged in") instead of answered.
    bool refuse_before_login = false;
    // Called within the authentication request, before its answer (tests queue requests here to
    // land between authentication and login).
    std::function<void()> on_authenticate;
    // The answers of the order and trade queries (empty: one empty last answer).
    std::vector<CThostFtdcOrderField> orders;
    std::vector<CThostFtdcTradeField> trades;
    // The answer of the position-detail query (empty: one empty last answer).
    std::vector<CThostFtdcInvestorPositionDetailField> details;
  };

  InprocTraderApi() = default;
  explicit InprocTraderApi(Options o) : o_(std::move(o)) {}
  ~InprocTraderApi() = default;

  Options& options() { return o_; }
  // Queries of these kinds are never answered.
  void silence(const std::string& kind) {
    std::lock_guard lk(mu_);
    silent_.insert(kind);
  }
  // Queries of `kind` are answered again.
  void unsilence(const std::string& kind) {
    std::lock_guard lk(mu_);
    silent_.erase(kind);
  }
  // Every answer of `kind` (a query, the authentication or the login) carries this error.
  void answer_error(const std::string& kind, int error_id, const std::string& msg) {
    std::lock_guard lk(mu_);
    errors_[kind] = {error_id, msg};
  }
  // Answers of `kind` are no longer scripted with an error.
  void clear_error(const std::string& kind) {
    std::lock_guard lk(mu_);
    errors_.erase(kind);
  }
  // The next `count` calls of `kind` return `code` without being sent.
  void refuse(const std::string& kind, int code, int count) {
    std::lock_guard lk(mu_);
    refusals_[kind] = {code, count};
  }
  // Called for every order insert (benchmarks time the road with it).
  std::function<void(const CThostFtdcInputOrderField&, int)> on_order_insert;
  std::function<void(const CThostFtdcInputOrderActionField&, int)> on_order_action;

  // ---- front events, driven by the test
  void connect() {
    logged_in_ = false;
    if (spi_) spi_->OnFrontConnected();
  }
  void disconnect(int reason) {
    logged_in_ = false;
    if (spi_) spi_->OnFrontDisconnected(reason);
  }
  CThostFtdcTraderSpi* spi() const { return spi_; }

  // ---- observation
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<Call> calls_of(const std::string& kind) const {
    std::lock_guard lk(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_)
      if (c.kind == kind) out.push_back(c);
    return out;
  }
  std::size_t count(const std::string& kind) const {
    std::lock_guard lk(mu_);
    std::size_t k = 0;
    for (const Call& c : calls_) k += c.kind == kind;
    return k;
  }
  // Waits until `kind` was called at least `n` times.
  bool wait_calls(const std::string& kind, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      std::size_t k = 0;
      for (const Call& c : calls_) k += c.kind == kind;
      return k >= n;
    });
  }
  bool released() const {
    std::lock_guard lk(mu_);
    return released_;
  }
  // What the trader's API factory was asked with (noted by the factory that hands this API out).
  void made_for(const std::string& flow_path, std::optional<bool> production_mode) {
    std::lock_guard lk(mu_);
    flow_path_ = flow_path;
    production_mode_ = production_mode;
  }
  std::string flow_path() const {
    std::lock_guard lk(mu_);
    return flow_path_;
  }
  std::optional<bool> production_mode() const {
    std::lock_guard lk(mu_);
    return production_mode_;
  }

  // ---- CThostFtdcTraderApi
  void Release() override {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  void Init() override {
    if (o_.connect_on_init) connect();
  }
  int Join() override { return 0; }
  const char* GetTradingDay() override { return day_.c_str(); }
  void GetFrontInfo(CThostFtdcFrontInfoField* f) override {
    f->FTDPkgFreq = o_.ftd_pkg_freq;
    f->QryFreq = o_.qry_freq;
  }
  void RegisterFront(char* addr) override { front_ = addr ? addr : ""; }
  void RegisterSpi(CThostFtdcTraderSpi* spi) override { spi_ = spi; }
  void SubscribePrivateTopic(THOST_TE_RESUME_TYPE) override {}
  void SubscribePublicTopic(THOST_TE_RESUME_TYPE) override {}
  const std::string& front() const { return front_; }

  int ReqAuthenticate(CThostFtdcReqAuthenticateField* f, int n) override {
    if (int r = record("ReqAuthenticate", f, n)) return r;
    if (o_.on_authenticate) o_.on_authenticate();
    CThostFtdcRspAuthenticateField rsp{};
    std::memcpy(rsp.BrokerID, f->BrokerID, sizeof rsp.BrokerID);
    std::memcpy(rsp.UserID, f->UserID, sizeof rsp.UserID);
    CThostFtdcRspInfoField err{};
    err.ErrorID = o_.auth_error;
    ctp_set_text(err.ErrorMsg, "CTP:认证失败");
    CThostFtdcRspInfoField scripted{};
    if (scripted_error("ReqAuthenticate", scripted)) {
      spi_->OnRspAuthenticate(&rsp, &scripted, n, true);
      return 0;
    }
    spi_->OnRspAuthenticate(&rsp, o_.auth_error ? &err : nullptr, n, true);
    return 0;
  }
  int ReqUserLogin(CThostFtdcReqUserLoginField* f, int n) override {
    if (int r = record("ReqUserLogin", f, n)) return r;
    CThostFtdcRspUserLoginField rsp{};
    rsp.FrontID = o_.front_id;
    rsp.SessionID = o_.session_id;
    ctp_set_text(rsp.MaxOrderRef, o_.max_order_ref);
    ctp_set_text(rsp.TradingDay, o_.trading_day);
    CThostFtdcRspInfoField err{};
    err.ErrorID = o_.login_error;
    ctp_set_text(err.ErrorMsg, "CTP:不合法的登录");
    CThostFtdcRspInfoField scripted{};
    if (scripted_error("ReqUserLogin", scripted)) {
      spi_->OnRspUserLogin(&rsp, &scripted, n, true);
      return 0;
    }
    if (!o_.login_error) day_ = o_.trading_day;
    if (!o_.login_error) logged_in_ = true;
    spi_->OnRspUserLogin(&rsp, o_.login_error ? &err : nullptr, n, true);
    return 0;
  }

  // A logout ends the session; the link stays (an in-process API has none to close).
  int ReqUserLogout(CThostFtdcUserLogoutField* f, int n) override {
    if (int r = record("ReqUserLogout", f, n)) return r;
    CThostFtdcUserLogoutField rsp = *f;
    logged_in_ = false;
    spi_->OnRspUserLogout(&rsp, nullptr, n, true);
    return 0;
  }

#define FG_INPROC_QUERY(Method, Field, Callback)                              \
  int Method(Field* f, int n) override {                                      \
    if (int r = record(#Method, f, n)) return r;                              \
    if (is_silent(#Method)) return 0;                                         \
    CThostFtdcRspInfoField err{};                                             \
    const bool refused = scripted_error(#Method, err) || not_logged_in(err);  \
    spi_->Callback(nullptr, refused ? &err : nullptr, n, true);               \
    return 0;                                                                 \
  }
  FG_INPROC_QUERY(ReqQrySettlementInfo, CThostFtdcQrySettlementInfoField, OnRspQrySettlementInfo)
  FG_INPROC_QUERY(ReqSettlementInfoConfirm, CThostFtdcSettlementInfoConfirmField, OnRspSettlementInfoConfirm)
  FG_INPROC_QUERY(ReqQryInstrument, CThostFtdcQryInstrumentField, OnRspQryInstrument)
  FG_INPROC_QUERY(ReqQryClassifiedInstrument, CThostFtdcQryClassifiedInstrumentField, OnRspQryClassifiedInstrument)
  FG_INPROC_QUERY(ReqQryInvestorPosition, CThostFtdcQryInvestorPositionField, OnRspQryInvestorPosition)
  FG_INPROC_QUERY(ReqQryInvestorPositionCombineDetail, CThostFtdcQryInvestorPositionCombineDetailField,
                  OnRspQryInvestorPositionCombineDetail)
  FG_INPROC_QUERY(ReqQryDepthMarketData, CThostFtdcQryDepthMarketDataField, OnRspQryDepthMarketData)
  FG_INPROC_QUERY(ReqQryInstrumentMarginRate, CThostFtdcQryInstrumentMarginRateField, OnRspQryInstrumentMarginRate)
  FG_INPROC_QUERY(ReqQryInstrumentCommissionRate, CThostFtdcQryInstrumentCommissionRateField,
                  OnRspQryInstrumentCommissionRate)
  FG_INPROC_QUERY(ReqQryBrokerTradingParams, CThostFtdcQryBrokerTradingParamsField, OnRspQryBrokerTradingParams)
  FG_INPROC_QUERY(ReqQryOptionInstrTradeCost, CThostFtdcQryOptionInstrTradeCostField, OnRspQryOptionInstrTradeCost)
  FG_INPROC_QUERY(ReqQryOptionInstrCommRate, CThostFtdcQryOptionInstrCommRateField, OnRspQryOptionInstrCommRate)
  FG_INPROC_QUERY(ReqQryMaxOrderVolume, CThostFtdcQryMaxOrderVolumeField, OnRspQryMaxOrderVolume)
  FG_INPROC_QUERY(ReqQryExchangeMarginRate, CThostFtdcQryExchangeMarginRateField, OnRspQryExchangeMarginRate)
  FG_INPROC_QUERY(ReqQryInvestorProductGroupMargin, CThostFtdcQryInvestorProductGroupMarginField,
                  OnRspQryInvestorProductGroupMargin)
#undef FG_INPROC_QUERY

  // The order and trade queries answer the scripted books, one record a packet.
  int ReqQryOrder(CThostFtdcQryOrderField* f, int n) override {
    if (int r = record("ReqQryOrder", f, n)) return r;
    return answer_book("ReqQryOrder", o_.orders, n,
                       [this](CThostFtdcOrderField* o, CThostFtdcRspInfoField* e, int k, bool last) {
                         spi_->OnRspQryOrder(o, e, k, last);
                       });
  }
  int ReqQryInvestorPositionDetail(CThostFtdcQryInvestorPositionDetailField* f, int n) override {
    if (int r = record("ReqQryInvestorPositionDetail", f, n)) return r;
    return answer_book("ReqQryInvestorPositionDetail", o_.details, n,
                       [this](CThostFtdcInvestorPositionDetailField* d, CThostFtdcRspInfoField* e, int k, bool last) {
                         spi_->OnRspQryInvestorPositionDetail(d, e, k, last);
                       });
  }
  int ReqQryTrade(CThostFtdcQryTradeField* f, int n) override {
    if (int r = record("ReqQryTrade", f, n)) return r;
    return answer_book("ReqQryTrade", o_.trades, n,
                       [this](CThostFtdcTradeField* t, CThostFtdcRspInfoField* e, int k, bool last) {
                         spi_->OnRspQryTrade(t, e, k, last);
                       });
  }

  // The account query is answered with a zeroed account of the investor (as a front does).
  int ReqQryTradingAccount(CThostFtdcQryTradingAccountField* f, int n) override {
    if (int r = record("ReqQryTradingAccount", f, n)) return r;
    if (is_silent("ReqQryTradingAccount")) return 0;
    CThostFtdcRspInfoField err{};
    if (scripted_error("ReqQryTradingAccount", err) || not_logged_in(err)) {
      spi_->OnRspQryTradingAccount(nullptr, &err, n, true);
      return 0;
    }
    CThostFtdcTradingAccountField acc{};
    std::memcpy(acc.BrokerID, f->BrokerID, sizeof acc.BrokerID);
    ctp_set_text(acc.AccountID, ctp_text(f->InvestorID));
    ctp_set_text(acc.CurrencyID, "CNY");
    ctp_set_text(acc.TradingDay, o_.trading_day);
    spi_->OnRspQryTradingAccount(&acc, nullptr, n, true);
    return 0;
  }

  int ReqOrderInsert(CThostFtdcInputOrderField* f, int n) override {
    if (on_order_insert) on_order_insert(*f, n);
    return record("ReqOrderInsert", f, n);
  }
  int ReqOrderAction(CThostFtdcInputOrderActionField* f, int n) override {
    if (on_order_action) on_order_action(*f, n);
    return record("ReqOrderAction", f, n);
  }

 private:
  template <class R, class Answer>
  int answer_book(const char* kind, std::vector<R>& rows, int n, Answer answer) {
    if (is_silent(kind)) return 0;
    CThostFtdcRspInfoField err{};
    if (scripted_error(kind, err) || not_logged_in(err) || rows.empty()) {
      answer(nullptr, err.ErrorID ? &err : nullptr, n, true);
      return 0;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) answer(&rows[i], nullptr, n, i + 1 == rows.size());
    return 0;
  }
  template <class F>
  int record(const char* kind, const F* f, int n) {
    Call c{kind, n, Clock::now(), {}};
    if (o_.record_fields && f) c.field = ctp_record_dict(f, F::record_info());
    int code = 0;
    {
      std::lock_guard lk(mu_);
      auto it = refusals_.find(kind);
      if (it != refusals_.end() && it->second.second != 0) {
        code = it->second.first;
        if (it->second.second > 0) --it->second.second;
      }
      if (code == 0) calls_.push_back(std::move(c));
    }
    cv_.notify_all();
    return code;
  }
  bool scripted_error(const std::string& kind, CThostFtdcRspInfoField& err) const {
    std::lock_guard lk(mu_);
    auto it = errors_.find(kind);
    if (it == errors_.end()) return false;
    err.ErrorID = it->second.first;
    ctp_set_text(err.ErrorMsg, it->second.second);
    return true;
  }
  bool not_logged_in(CThostFtdcRspInfoField& err) const {
    if (!o_.refuse_before_login || logged_in_) return false;
    err.ErrorID = 3;
    ctp_set_text(err.ErrorMsg, "CTP:还没有登录");
    return true;
  }
  bool is_silent(const std::string& kind) const {
    std::lock_guard lk(mu_);
    return silent_.count(kind) != 0;
  }

  Options o_;
  CThostFtdcTraderSpi* spi_ = nullptr;
  std::string front_;
  std::string day_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::set<std::string> silent_;
  std::map<std::string, std::pair<int, int>> refusals_;
  std::map<std::string, std::pair<int, std::string>> errors_;
  bool released_ = false;
  std::string flow_path_;
  std::optional<bool> production_mode_;
  std::atomic<bool> logged_in_{false};
};

}  // namespace fg
