// The market-data API over the loopback wire.
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ctp/api_shells.hpp"
#include "platform/ctp/ctp_md_api.hpp"
#include "platform/ctp/link.hpp"

namespace {

using fgwire::Frame;
using fgwire::Msg;

class MdApiImpl final : public CThostFtdcMdApi, private fgwire::ClientLink::Handler {
 public:
  explicit MdApiImpl(const char* flow_path) : flow_path_(flow_path ? flow_path : "") {}

  void Release() override {
    if (released_.exchange(true)) return;
    link_.stop();
    spi_.store(nullptr);
    fgctp::keep_released_shell(this, [](void* p) { delete static_cast<MdApiImpl*>(p); });
  }
  void Init() override {
    if (!released_.load()) link_.start();
  }
  int Join() override { return link_.join(); }
  const char* GetTradingDay() override {
    std::lock_guard<std::mutex> lk(mu_);
    return trading_day_;
  }
  void RegisterFront(char* address) override {
    if (address) link_.add_front(address);
  }
  void RegisterSpi(CThostFtdcMdSpi* spi) override {
    if (!released_.load()) spi_.store(spi);
  }
  int SubscribeMarketData(char* ids[], int n) override { return send_ids(Msg::SubscribeMarketData, ids, n); }
  int UnSubscribeMarketData(char* ids[], int n) override { return send_ids(Msg::UnSubscribeMarketData, ids, n); }
  int ReqUserLogin(CThostFtdcReqUserLoginField* p, int id) override {
    if (!p) return -1;
    return link_.send_request(Msg::MdReqUserLogin, id, p, sizeof *p);
  }

 private:
  // The ids travel as one record each. An id that does not fit a record refuses the whole call
  // (nothing is cut short); so does an empty list.
  int send_ids(Msg type, char* ids[], int n) {
    if (!ids || n <= 0) return -1;
    std::vector<CThostFtdcSpecificInstrumentField> recs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (!ids[i] || !ctp_set_text(recs[i].InstrumentID, ids[i])) return -1;
    }
    return link_.send_request(type, 0, recs.data(), recs.size() * sizeof(CThostFtdcSpecificInstrumentField));
  }

  void on_connected() override {
    guarded([](CThostFtdcMdSpi* s) { s->OnFrontConnected(); });
  }
  void on_disconnected(int reason) override {
    guarded([reason](CThostFtdcMdSpi* s) { s->OnFrontDisconnected(reason); });
  }
  void on_heartbeat_warning(int lapse) override {
    guarded([lapse](CThostFtdcMdSpi* s) { s->OnHeartBeatWarning(lapse); });
  }
  void on_frame(const Frame& f) override;

  template <class Fn>
  void guarded(Fn&& fn) {
    CThostFtdcMdSpi* spi = spi_.load();
    if (!spi || link_.stopping()) return;
    try {
      fn(spi);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "market-data callback failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "market-data callback failed\n");
    }
  }

  std::string flow_path_;
  fgwire::ClientLink link_{this};
  std::atomic<CThostFtdcMdSpi*> spi_{nullptr};
  std::atomic<bool> released_{false};
  std::mutex mu_;
  char trading_day_[FG_CTP_DATE] = {};
};

void MdApiImpl::on_frame(const Frame& f) {
  CThostFtdcRspInfoField info_copy{};
  CThostFtdcRspInfoField* info = nullptr;
  if (f.info) {
    info_copy = *f.info;
    info = &info_copy;
  }
  switch (f.type) {
    case Msg::MdOnRspUserLogin: {
      CThostFtdcRspUserLoginField r;
      const bool has = fgwire::body_as(f, r);
      if (has && (!info || info->ErrorID == 0)) {
        std::lock_guard<std::mutex> lk(mu_);
        ctp_set_text(trading_day_, ctp_text(r.TradingDay));
      }
      guarded([&](CThostFtdcMdSpi* s) { s->OnRspUserLogin(has ? &r : nullptr, info, f.request_id, f.last); });
      break;
    }
    case Msg::MdOnRspSubMarketData:
    case Msg::MdOnRspUnSubMarketData: {
      CThostFtdcSpecificInstrumentField r;
      const bool has = fgwire::body_as(f, r);
      const bool sub = f.type == Msg::MdOnRspSubMarketData;
      guarded([&](CThostFtdcMdSpi* s) {
        if (sub)
          s->OnRspSubMarketData(has ? &r : nullptr, info, f.request_id, f.last);
        else
          s->OnRspUnSubMarketData(has ? &r : nullptr, info, f.request_id, f.last);
      });
      break;
    }
    case Msg::MdOnRtnDepthMarketData: {
      CThostFtdcDepthMarketDataField r;
      if (!fgwire::body_as(f, r)) break;
      guarded([&](CThostFtdcMdSpi* s) { s->OnRtnDepthMarketData(&r); });
      break;
    }
    case Msg::OnRspError:
      guarded([&](CThostFtdcMdSpi* s) { s->OnRspError(info, f.request_id, f.last); });
      break;
    default:
      break;
  }
}

}  // namespace

CThostFtdcMdApi* CThostFtdcMdApi::CreateFtdcMdApi(const char* pszFlowPath, const bool, const bool, const bool) {
  return new MdApiImpl(pszFlowPath);
}

const char* CThostFtdcMdApi::GetApiVersion() { return "futgate loopback market-data API 1.0"; }
