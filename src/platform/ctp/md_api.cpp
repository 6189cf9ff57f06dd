// The market-data API over the loopback wire.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/ctp/ctp_md_api.hpp"
#include "platform/ctp/linked_api.hpp"

namespace {

using fgwire::Frame;
using fgwire::Msg;

// Market-data side of LinkedApi: calls from the caller's thread become requests on link_, and
// on_frame, run on the link thread, turns each incoming frame into its CThostFtdcMdSpi callback
// through guarded.
class MdApiImpl final : public fgctp::LinkedApi<CThostFtdcMdApi, CThostFtdcMdSpi> {
 public:
  explicit MdApiImpl(const char* flow_path) : LinkedApi(flow_path, "market-data") {}

  void RegisterFront(char* address) override {
    // A null address is ignored; each other one joins the fronts the link thread tries in turn.
    if (address) link_.add_front(address);
  }
  int SubscribeMarketData(char* ids[], int n) override { return send_ids(Msg::SubscribeMarketData, ids, n); }
  int UnSubscribeMarketData(char* ids[], int n) override { return send_ids(Msg::UnSubscribeMarketData, ids, n); }
  int ReqUserLogin(CThostFtdcReqUserLoginField* p, int id) override {
    if (!p) return -1;
    // The login record goes out whole as the body; the result is send_request's: 0 sent, -1 not
    // connected or the write failed, -2/-3 refused by a flow-control order.
    return link_.send_request(Msg::MdReqUserLogin, id, p, sizeof *p);
  }

 private:
  // The ids travel as one record each, at most kIdsPerFrame to a frame, all frames of the call
  // in one write. An id that does not fit a record refuses the whole call (nothing is cut
  // short); so does an empty list.
  static constexpr int kIdsPerFrame = 500;
  int send_ids(Msg type, char* ids[], int n) {
    if (!ids || n <= 0) return -1;
    std::vector<CThostFtdcSpecificInstrumentField> recs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Every id is checked before anything is encoded, so one null or too long id sends nothing
      // at all.
      if (!ids[i] || !ctp_set_text(recs[i].InstrumentID, ids[i])) return -1;
    }
    std::string frames;
    // For n = 1200 the loop encodes three frames of 500, 500 and 200 records, each appended to
    // frames.
    for (int at = 0; at < n; at += kIdsPerFrame) {
      const int count = std::min(kIdsPerFrame, n - at);
      fgwire::encode(frames, type, 0, true, nullptr, &recs[static_cast<std::size_t>(at)],
                     static_cast<std::size_t>(count) * sizeof(CThostFtdcSpecificInstrumentField));
    }
    // One call makes one write and one flow-control count, however many frames it holds.
    return link_.send_encoded(type, frames);
  }

  void on_frame(const Frame& f) override;
};

void MdApiImpl::on_frame(const Frame& f) {
  CThostFtdcRspInfoField info_copy{};
  CThostFtdcRspInfoField* info = info_of(f, info_copy);
  switch (f.type) {
    case Msg::MdOnRspUserLogin:
      answer_login(f, info);
      break;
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
      // A depth frame without a whole record is dropped, with no callback.
      if (!fgwire::body_as(f, r)) break;
      guarded([&](CThostFtdcMdSpi* s) { s->OnRtnDepthMarketData(&r); });
      break;
    }
    case Msg::OnRspError:
      guarded([&](CThostFtdcMdSpi* s) { s->OnRspError(info, f.request_id, f.last); });
      break;
    // Frames of any other kind are not for this API and are ignored.
    default:
      break;
  }
}

}  // namespace

// The three flags are ignored; each call makes a new instance, which the caller ends with Release.
CThostFtdcMdApi* CThostFtdcMdApi::CreateFtdcMdApi(const char* pszFlowPath, const bool, const bool, const bool) {
  return new MdApiImpl(pszFlowPath);
}

const char* CThostFtdcMdApi::GetApiVersion() { return "futgate loopback market-data API 1.0"; }
